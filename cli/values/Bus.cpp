/*
 * Reads the --can text into a CanAdapter and turns it back into the driver value, and maps bit
 * rates and NMT command names to their numbers. parseCanAdapter tries its forms in a fixed order:
 * "sim", the "socketcan:" and "socketcand:" prefixes, an absolute path, then a plain name.
 * driverValue expects an adapter that parseCanAdapter produced.
 */
#include "cli/values/Bus.h"

#include <array>
#include <charconv>

namespace values {
namespace {

// A rate's position here is the index bitRateIndex returns: 125 is 4, 1000 is 8.
constexpr std::array<uint32_t, 9> kRates = {10, 20, 50, 100, 125, 250, 500, 800, 1000};

struct NmtName {
    const char* name;
    uint8_t command;
};
// Both directions scan this table; a byte it does not list, such as 0, has no name.
constexpr NmtName kNmt[] = {
    {"start", 1}, {"stop", 2}, {"pre-operational", 128}, {"reset", 129}, {"reset-communication", 130},
};

// Only ASCII letters, digits, '_', '-' and '.' pass, so text with a slash or a colon is not taken
// as a library name.
bool plainName(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return false;
    return true;
}

} // namespace

std::optional<CanAdapter> parseCanAdapter(std::string_view text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<CanAdapter> {
        if (error)
            *error = "--can " + std::string(text) + ": " + why;
        return std::nullopt;
    };
    CanAdapter a;
    if (text == "sim") {
        a.kind = CanAdapter::Kind::Simulated;
        return a;
    }
    // rfind with position 0 matches only at the start, making this a prefix test.
    if (text.rfind("socketcan:", 0) == 0) {
        a.kind = CanAdapter::Kind::SocketCan;
        a.value = std::string(text.substr(10));
        // An interface name has at most 15 characters (IFNAMSIZ).
        if (!plainName(a.value) || a.value.size() > 15)
            return fail("write socketcan:IFACE with the interface's name (can0, vcan0)");
        return a;
    }
    if (text.rfind("socketcand:", 0) == 0) {
        a.kind = CanAdapter::Kind::Socketcand;
        a.value = std::string(text.substr(11));
        const size_t slash = a.value.find('/');
        const size_t colon = a.value.rfind(':', slash);
        if (slash == std::string::npos || colon == std::string::npos || colon == 0 || slash + 1 >= a.value.size())
            return fail("write socketcand:HOST:PORT/BUS (127.0.0.1:29536/can0)");
        const std::string port = a.value.substr(colon + 1, slash - colon - 1);
        unsigned n = 0;
        // The port must be wholly decimal and from 1 to 65535; "0" and "70000" are refused.
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
        if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535)
            return fail("\"" + port + "\" is no port number");
        return a;
    }
    // An absolute path is kept as written, without checking its characters.
    if (!text.empty() && text[0] == '/') {
        a.kind = CanAdapter::Kind::Library;
        a.value = std::string(text);
        return a;
    }
    if (plainName(text)) {
        a.kind = CanAdapter::Kind::Library;
        a.value = std::string(text);
        return a;
    }
    return fail("write sim, socketcan:IFACE, socketcand:HOST:PORT/BUS or an adapter library's name");
}

std::string driverValue(const CanAdapter& adapter, const std::string& libDir) {
    // With an empty libDir, library names stay relative instead of gaining a leading '/'.
    const std::string folder = libDir.empty() ? std::string() : libDir + "/";
    switch (adapter.kind) {
    case CanAdapter::Kind::Simulated:
        return folder + "PCAN_USB.so";
    case CanAdapter::Kind::SocketCan:
        return "socketcan:" + adapter.value;
    case CanAdapter::Kind::Socketcand:
        return "socketcand:" + adapter.value;
    case CanAdapter::Kind::Library:
        break;
    }
    // A Library value from parseCanAdapter is never empty, so its first character can be read.
    // ".so" is added only when missing: "PCAN_USB" becomes libDir + "/PCAN_USB.so", "softcan.so"
    // is unchanged.
    if (adapter.value[0] == '/')
        return adapter.value;
    const bool hasSuffix = adapter.value.size() > 3 && adapter.value.compare(adapter.value.size() - 3, 3, ".so") == 0;
    return folder + adapter.value + (hasSuffix ? "" : ".so");
}

// Only an exact rate matches: 250 gives 2, 300 gives nothing.
std::optional<uint8_t> bitRateIndex(uint32_t kbitPerSecond) {
    for (size_t i = 0; i < kRates.size(); ++i)
        if (kRates[i] == kbitPerSecond)
            return static_cast<uint8_t>(i);
    return std::nullopt;
}

// Index 9 or more gives nothing.
std::optional<uint32_t> bitRateOf(uint8_t index) {
    if (index >= kRates.size())
        return std::nullopt;
    return kRates[index];
}

std::optional<uint8_t> nmtCommand(std::string_view name) {
    for (const NmtName& n : kNmt)
        if (name == n.name)
            return n.command;
    return std::nullopt;
}

const char* nmtName(uint8_t command) {
    for (const NmtName& n : kNmt)
        if (command == n.command)
            return n.name;
    return "";
}

// Unlike nmtName, which returns "", an unlisted state gives nullptr, so callers must check before
// printing.
const char* nmtStateName(int state) {
    switch (state) {
    case 0:
        return "boot-up";
    case 4:
        return "stopped";
    case 5:
        return "operational";
    case 127:
        return "pre-operational";
    default:
        return nullptr;
    }
}

} // namespace values
