// tamsel-simdrive --profidrive: the simulated PROFIdrive drive behind the
// serial frame format, on a serial device or a pseudo-terminal of its own.
#pragma once
#include <string>
#include <vector>

namespace simdev {

// The arguments after the program's name; the exit code.
int runProfidrive(const std::vector<std::string>& args);

} // namespace simdev
