// What the serial settings dialog offers: the serial devices present and
// the speeds of the serial link, and how a remembered port is read. Qt-free.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace serialports {

// The speeds in bit/s, in the order the dialog lists them.
const std::vector<uint32_t>& Speeds();

// The serial devices below root ("/" on a real system): /dev/ttyS*,
// /dev/ttyUSB*, /dev/ttyACM* and /dev/serial/by-id/*, each group sorted
// naturally (ttyS2 before ttyS10), as paths under "/".
std::vector<std::string> PresentPorts(const std::string& root = "/");

// The device path of a remembered port: "COMn" names /dev/ttyS(n-1);
// anything else is a path of its own and is kept.
std::string PathOfRemembered(const std::string& remembered);

} // namespace serialports
