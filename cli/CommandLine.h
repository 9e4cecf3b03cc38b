// The one-shot command lines of tamsel-cli, parsed and checked before
// anything is loaded (no Qt):
//
//   tamsel-cli scan                          [BUS] [--json]
//   tamsel-cli info  NODE                    [BUS] [--json]
//   tamsel-cli read  NODE OBJECT...          [BUS] [--json]
//   tamsel-cli write NODE OBJECT VALUE       [BUS] [--json]
//   tamsel-cli dump  NODE [--xml FILE | --dcf FILE]
//   tamsel-cli load  NODE FILE
//   tamsel-cli watch NODE OBJECT... [--period MS] [--count N]
//   tamsel-cli nmt   NODE start|stop|pre-operational|reset|reset-communication
//   tamsel-cli lss   scan | set-node DEVICE NODE [--store] |
//                    set-bitrate DEVICE KBIT [--store] | store DEVICE | inquire DEVICE
//
// An LSS DEVICE is VENDOR:PRODUCT:REVISION:SERIAL, `new` (the one device
// without a node id the Fastscan finds) or a configured node's id (its
// identity as the bus scan reports it). LSS runs on a CAN port only.
//
// BUS: --can ADAPTER [--bitrate KBIT] | --card [--bitrate KBIT] |
// --serial DEVICE [--baud BPS] | --profibus 2|3 [--address N]; without
// one, the bus interface the registry remembers (CANopen over the CAN
// port when none). NODE is the node id (1-127) or, on PROFIBUS, the
// slave's address (also --address N); the serial link reaches one drive
// and takes no NODE. --node-known (CANopen) takes the node as present
// without a scan, --eds FILE names its data sheet.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/values/Bus.h"
#include "cli/values/Lss.h"

namespace cli {

enum class BusChoice { Remembered, Can, Card, Serial, Profibus };

// The device an LSS service addresses.
struct LssTarget {
    enum class Kind { Identity, New, Node } kind = Kind::Identity;
    values::LssIdentity identity; // Identity
    int node = 0;                 // Node
};

struct OneShot {
    std::string command;
    std::optional<int> node;          // NODE or --address
    std::vector<std::string> objects; // read, watch; write: the one object
    std::string value;                // write
    std::string file;                 // load
    std::string nmt;                  // nmt: the command's name
    std::string lss;                  // lss: the service (scan, set-node, set-bitrate, store, inquire)
    std::optional<LssTarget> lssTarget;
    std::optional<uint32_t> lssValue; // set-node: the new node id; set-bitrate: kbit/s
    bool store = false;               // lss set-node, set-bitrate: store the configuration as well

    BusChoice bus = BusChoice::Remembered;
    std::optional<values::CanAdapter> can;
    std::optional<uint32_t> bitrate; // kbit/s
    std::string serial;
    std::optional<uint32_t> baud;
    int profibus = 0; // 2 or 3

    bool json = false;
    bool nodeKnown = false;
    bool busLog = false;
    std::string eds;
    std::string xml; // dump --xml
    std::string dcf; // dump --dcf
    std::optional<uint32_t> periodMs;
    std::optional<uint32_t> count;
};

bool isOneShotCommand(const std::string& word);

// Whether a command line is a one-shot command: its first word that is
// neither an option nor an option's value is a command's name.
bool isOneShotLine(const std::vector<std::string>& args);

// Parses the arguments after the program's name; nothing (with the usage
// error) when they are no valid one-shot command line.
std::optional<OneShot> parseOneShot(const std::vector<std::string>& args, std::string* error);

// Settles the bus of a command line that names none by the bus interface
// the registry remembers (7, 8, 9, 2 or 3; anything else is CANopen over
// the CAN port) and checks what depends on the bus: the node, the options
// of one family. The bus interface id, or nothing with the usage error.
std::optional<int> settleBus(OneShot& shot, int rememberedInterface, std::string* error);

// The one-shot part of the usage text.
const char* oneShotUsage();

} // namespace cli
