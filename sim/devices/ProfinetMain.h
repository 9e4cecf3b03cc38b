// tamsel-simdrive --profinet IFACE: the simulated PROFIdrive drive as a
// PROFINET station on a network interface (DCP, its own IP, record
// access over DCE/RPC).
#pragma once
#include <string>
#include <vector>

namespace simdev {

// The arguments after the program's name; the exit code.
int runProfinet(const std::vector<std::string>& args);

} // namespace simdev
