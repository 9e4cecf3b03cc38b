// Presence check of the PEAK adapter before the stack is started.
#pragma once
#include <string>

namespace canopen {

// Reads the driver library from "DUZUVA.INI" [GTALSIM] Driver, loads it,
// calls its CAN_Init and releases it again. 0 when the adapter answered;
// -1, -2 or -3 with a fatal last error otherwise. A Driver value that
// names a Linux back-end ("socketcan:..." or "socketcand:...") has no
// PEAK library to check: 0, with a trace line.
// libDir: where a bare library name is looked for first.
// language: 0 German, any other value English.
int CheckPcanHardware(const std::string& libDir, unsigned char language);

// The adapter the port library is set to ("DUZUVA.INI" [GTALSIM] Driver,
// at most 200 characters), for messages that name it.
std::string ConfiguredAdapter();

} // namespace canopen
