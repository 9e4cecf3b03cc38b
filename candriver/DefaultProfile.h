// The profile an installation starts with: the port-driver-compatible
// family selects the simulated PEAK USB adapter (on the hub named by
// TAMSEL_CANHUB, default 127.0.0.1:29536/can0), so that the CANopen bus
// interface runs out of the box.
#pragma once
#include <string>

namespace gtal {

// Writes DUZUVA.INI in the Windows folder: [GTALSIM] Driver = libDir +
// "/PCAN_USB.so" (the bare name when libDir is empty), always; Baudrate
// 125, [DEBUG] Print 0 and [PCANLightDongle] MsgType only where the file
// has no value yet. False when the file cannot be written.
bool WriteDefaultProfile(const std::string& libDir);

} // namespace gtal
