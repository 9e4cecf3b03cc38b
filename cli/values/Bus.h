// The bus options of the one-shot commands as text: which CAN adapter
// (the value the CAN port library reads as [GTALSIM] Driver from
// DUZUVA.INI), the bit rates of the bit-rate dialog, NMT commands.
//
//   sim                        the simulated PEAK adapter on the virtual bus
//                              (TAMSEL_CANHUB)
//   socketcan:IFACE            a Linux CAN interface (can0, vcan0)
//   socketcand:HOST:PORT/BUS   a socketcand gateway (or tamsel-canhub)
//   NAME | PATH                an adapter library of the library folder
//                              by name (PCAN_USB, nexdrvms, softcan, ...)
//                              or path
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace values {

struct CanAdapter {
    enum class Kind { Simulated, SocketCan, Socketcand, Library } kind = Kind::Simulated;
    std::string value; // interface, gateway or library as written
};

std::optional<CanAdapter> parseCanAdapter(std::string_view text, std::string* error);
// The [GTALSIM] Driver value for the adapter; library names are taken
// from libDir.
std::string driverValue(const CanAdapter& adapter, const std::string& libDir);

// The bit rates of the bit-rate dialog in kbit/s and their index (8 is
// 1000 kbit/s, 0 is 10 kbit/s).
std::optional<uint8_t> bitRateIndex(uint32_t kbitPerSecond);
std::optional<uint32_t> bitRateOf(uint8_t index);

// NMT commands by the names of the command line: start, stop,
// pre-operational, reset, reset-communication.
std::optional<uint8_t> nmtCommand(std::string_view name);
const char* nmtName(uint8_t command);
// A node's NMT state as its heartbeat tells it (0 boot-up, 4 stopped, 5
// operational, 127 pre-operational) by name; nullptr for any other number,
// -1 (unknown) among them.
const char* nmtStateName(int state);

} // namespace values
