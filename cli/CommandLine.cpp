#include "cli/CommandLine.h"

#include <algorithm>
#include <array>

#include "cli/values/Address.h"

namespace cli {
namespace {

constexpr std::array<const char*, 9> kCommands = {"scan", "info",  "read", "write", "dump",
                                                  "load", "watch", "nmt",  "lss"};
constexpr std::array<uint32_t, 7> kSerialSpeeds = {2400, 4800, 9600, 19200, 38400, 57600, 115200};

bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "-12" and "-0x10" are values, not options.
bool looksNegative(const std::string& s) { return s.size() > 1 && s[0] == '-' && s[1] >= '0' && s[1] <= '9'; }

bool fail(std::string* error, const std::string& why) {
    if (error)
        *error = why;
    return false;
}

bool takesNode(const std::string& command) { return command != "scan" && command != "lss"; }

// VENDOR:PRODUCT:REVISION:SERIAL, "new" or a node id.
std::optional<LssTarget> parseLssTarget(const std::string& text, std::string* error) {
    LssTarget t;
    if (text == "new") {
        t.kind = LssTarget::Kind::New;
        return t;
    }
    if (text.find(':') == std::string::npos) {
        auto node = allDigits(text) ? values::parseCount(text, 127) : std::nullopt;
        if (!node || *node < 1) {
            fail(error,
                 "\"" + text + "\" is no LSS device: VENDOR:PRODUCT:REVISION:SERIAL, new, or a node id from 1 to 127");
            return std::nullopt;
        }
        t.kind = LssTarget::Kind::Node;
        t.node = static_cast<int>(*node);
        return t;
    }
    auto identity = values::parseLssIdentity(text, error);
    if (!identity)
        return std::nullopt;
    t.identity = *identity;
    return t;
}

} // namespace

bool isOneShotCommand(const std::string& word) {
    return std::find(kCommands.begin(), kCommands.end(), word) != kCommands.end();
}

bool isOneShotLine(const std::vector<std::string>& args) {
    static const std::array<const char*, 11> kValued = {"--can",      "--bitrate", "--serial", "--baud",
                                                        "--profibus", "--address", "--eds",    "--xml",
                                                        "--dcf",      "--period",  "--count"};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (std::find(kValued.begin(), kValued.end(), a) != kValued.end()) {
            ++i;
            continue;
        }
        if (!a.empty() && a[0] == '-')
            continue;
        return isOneShotCommand(a);
    }
    return false;
}

const char* oneShotUsage() {
    return "       tamsel-cli scan                        the slaves on the bus\n"
           "       tamsel-cli info  NODE                  identity, versions, state\n"
           "       tamsel-cli read  NODE OBJECT...        values (0x6083, 0x1018:4, P930.2, a name)\n"
           "       tamsel-cli write NODE OBJECT VALUE     a value, parsed by the object's type\n"
           "       tamsel-cli dump  NODE [--xml FILE | --dcf FILE]\n"
           "       tamsel-cli load  NODE FILE             a directory file (XML, DCF, JSON of dump)\n"
           "       tamsel-cli watch NODE OBJECT... [--period MS] [--count N]\n"
           "       tamsel-cli nmt   NODE start|stop|pre-operational|reset|reset-communication\n"
           "       tamsel-cli lss   scan                  the devices without a node id (Fastscan)\n"
           "       tamsel-cli lss   set-node DEVICE NODE [--store]   set-bitrate DEVICE KBIT [--store]\n"
           "       tamsel-cli lss   store DEVICE | inquire DEVICE\n"
           "            DEVICE: VENDOR:PRODUCT:REVISION:SERIAL, new (the one device without a\n"
           "            node id), or a node id (its identity from the bus scan); a CAN port only\n"
           "\n"
           "  bus:  --can sim|socketcan:IFACE|socketcand:HOST:PORT/BUS|ADAPTER [--bitrate KBIT]\n"
           "        --card [--bitrate KBIT]   --serial DEVICE [--baud BPS]   --profibus 2|3 [--address N]\n"
           "        (default: the bus interface of the last run, else CANopen over the CAN port)\n"
           "  --node-known  the node is taken as present, no scan (CANopen); --eds FILE its data sheet\n"
           "  --json        one JSON document (watch: one per line)\n"
           "  exit: 0 done, 1 the device refused or failed, 2 usage or bad input (nothing sent),\n"
           "        3 no bus or no device, 130 interrupted\n";
}

namespace {

bool parseLss(OneShot& s, const std::vector<std::string>& words, std::string* error) {
    static const char* kServices = "lss takes scan, set-node DEVICE NODE, set-bitrate DEVICE KBIT, store DEVICE "
                                   "or inquire DEVICE";
    if (words.empty())
        return fail(error, kServices);
    s.lss = words[0];
    const size_t arguments = s.lss == "scan" ? 1 : (s.lss == "set-node" || s.lss == "set-bitrate") ? 3 : 2;
    if ((s.lss != "scan" && s.lss != "set-node" && s.lss != "set-bitrate" && s.lss != "store" && s.lss != "inquire") ||
        words.size() != arguments)
        return fail(error, kServices);
    if (arguments == 1)
        return true;
    s.lssTarget = parseLssTarget(words[1], error);
    if (!s.lssTarget)
        return false;
    if (s.lss == "set-node") {
        auto node = allDigits(words[2]) ? values::parseCount(words[2], 127) : std::nullopt;
        if (!node || *node < 1)
            return fail(error, "lss set-node: \"" + words[2] + "\" is no node id (1 to 127)");
        s.lssValue = *node;
    } else if (s.lss == "set-bitrate") {
        auto kbit = allDigits(words[2]) ? values::parseCount(words[2], 1000000) : std::nullopt;
        if (kbit && *kbit == 100)
            return fail(error, "lss set-bitrate 100: 100 kbit/s has no index in the bit timing table of LSS");
        if (!kbit || !values::bitRateIndex(*kbit))
            return fail(error, "lss set-bitrate " + words[2] +
                                   ": the bit rates are 1000, 800, 500, 250, 125, 50, 20 and 10 kbit/s");
        s.lssValue = *kbit;
    }
    return true;
}

} // namespace

std::optional<OneShot> parseOneShot(const std::vector<std::string>& args, std::string* error) {
    OneShot s;
    std::vector<std::string> positional;
    int busChoices = 0;
    std::optional<int> address;
    bool endOfOptions = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        if (endOfOptions || a.empty() || a[0] != '-' || looksNegative(a)) {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            endOfOptions = true;
            continue;
        }
        std::optional<std::string> inlineValue;
        if (const size_t eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
            inlineValue = a.substr(eq + 1);
            a = a.substr(0, eq);
        }
        auto value = [&](std::string& out) {
            if (inlineValue) {
                out = *inlineValue;
                return true;
            }
            if (i + 1 >= args.size())
                return fail(error, a + " needs a value");
            out = args[++i];
            return true;
        };
        auto number = [&](uint32_t max, uint32_t& out) {
            std::string text;
            if (!value(text))
                return false;
            auto n = values::parseCount(text, max);
            if (!n)
                return fail(error, a + " " + text + ": not a number from 0 to " + std::to_string(max));
            out = *n;
            return true;
        };
        auto flagOnly = [&]() { return !inlineValue || fail(error, a + " takes no value"); };
        std::string text;
        uint32_t n = 0;
        if (a == "--json") {
            if (!flagOnly())
                return std::nullopt;
            s.json = true;
        } else if (a == "--node-known") {
            if (!flagOnly())
                return std::nullopt;
            s.nodeKnown = true;
        } else if (a == "--fast-scan") {
            // The one-shot commands scan the fast way anyway.
            if (!flagOnly())
                return std::nullopt;
        } else if (a == "--store") {
            if (!flagOnly())
                return std::nullopt;
            s.store = true;
        } else if (a == "--bus-log") {
            if (!flagOnly())
                return std::nullopt;
            s.busLog = true;
        } else if (a == "--card") {
            if (!flagOnly())
                return std::nullopt;
            s.bus = BusChoice::Card;
            ++busChoices;
        } else if (a == "--can") {
            if (!value(text))
                return std::nullopt;
            auto adapter = values::parseCanAdapter(text, error);
            if (!adapter)
                return std::nullopt;
            s.can = *adapter;
            s.bus = BusChoice::Can;
            ++busChoices;
        } else if (a == "--bitrate") {
            if (!number(1000000, n))
                return std::nullopt;
            if (!values::bitRateIndex(n)) {
                fail(error, "--bitrate " + std::to_string(n) +
                                ": the bit rates are 1000, 800, 500, 250, 125, 100, 50, 20 and 10 kbit/s");
                return std::nullopt;
            }
            s.bitrate = n;
        } else if (a == "--serial") {
            if (!value(s.serial))
                return std::nullopt;
            if (s.serial.empty()) {
                fail(error, "--serial needs a device");
                return std::nullopt;
            }
            s.bus = BusChoice::Serial;
            ++busChoices;
        } else if (a == "--baud") {
            if (!number(10000000, n))
                return std::nullopt;
            if (std::find(kSerialSpeeds.begin(), kSerialSpeeds.end(), n) == kSerialSpeeds.end()) {
                fail(error, "--baud " + std::to_string(n) +
                                ": the speeds are 2400, 4800, 9600, 19200, 38400, 57600 and 115200 bit/s");
                return std::nullopt;
            }
            s.baud = n;
        } else if (a == "--profibus") {
            if (!number(9, n))
                return std::nullopt;
            if (n != 2 && n != 3) {
                fail(error, "--profibus " + std::to_string(n) +
                                ": 2 (Hilscher master class 1) or 3 (Hilscher master class 2)");
                return std::nullopt;
            }
            s.profibus = static_cast<int>(n);
            s.bus = BusChoice::Profibus;
            ++busChoices;
        } else if (a == "--address") {
            if (!number(125, n))
                return std::nullopt;
            address = static_cast<int>(n);
        } else if (a == "--eds" || a == "--xml" || a == "--dcf") {
            std::string& target = a == "--eds" ? s.eds : a == "--xml" ? s.xml : s.dcf;
            if (!value(target))
                return std::nullopt;
            if (target.empty()) {
                fail(error, a + " needs a file");
                return std::nullopt;
            }
        } else if (a == "--period") {
            if (!number(3600000, n))
                return std::nullopt;
            if (n < 10) {
                fail(error, "--period " + std::to_string(n) + ": at least 10 ms");
                return std::nullopt;
            }
            s.periodMs = n;
        } else if (a == "--count") {
            if (!number(0x7FFFFFFF, n))
                return std::nullopt;
            if (n == 0) {
                fail(error, "--count 0: at least one line");
                return std::nullopt;
            }
            s.count = n;
        } else {
            fail(error, "unknown option " + a);
            return std::nullopt;
        }
    }
    if (positional.empty() || !isOneShotCommand(positional.front())) {
        fail(error, "no command");
        return std::nullopt;
    }
    s.command = positional.front();
    positional.erase(positional.begin());
    if (busChoices > 1) {
        fail(error, "choose one bus: --can, --card, --serial or --profibus");
        return std::nullopt;
    }
    // The first word after the command is the node when it is a number:
    // an object is never a bare number.
    if (takesNode(s.command) && !positional.empty() && allDigits(positional.front())) {
        auto node = values::parseCount(positional.front(), 255);
        if (!node) {
            fail(error, "\"" + positional.front() + "\" is no node");
            return std::nullopt;
        }
        s.node = static_cast<int>(*node);
        positional.erase(positional.begin());
    }
    if (address) {
        if (s.bus != BusChoice::Profibus) {
            fail(error, "--address is the slave's address on PROFIBUS (with --profibus 2|3)");
            return std::nullopt;
        }
        if (s.node && *s.node != *address) {
            fail(error,
                 "the node " + std::to_string(*s.node) + " and --address " + std::to_string(*address) + " differ");
            return std::nullopt;
        }
        s.node = address;
    }
    auto words = [&](size_t min, size_t max, const char* what) {
        if (positional.size() < min || positional.size() > max)
            return fail(error, s.command + " takes " + what);
        return true;
    };
    bool ok = true;
    if (s.command == "scan") {
        ok = words(0, 0, "no node and no object");
    } else if (s.command == "info" || s.command == "dump") {
        ok = words(0, 0, "only the node");
    } else if (s.command == "read" || s.command == "watch") {
        ok = words(1, 64, "the node and one or more objects");
        s.objects = positional;
    } else if (s.command == "write") {
        ok = words(2, 2, "the node, one object and its value");
        if (ok) {
            s.objects = {positional[0]};
            s.value = positional[1];
        }
    } else if (s.command == "load") {
        ok = words(1, 1, "the node and one file");
        if (ok)
            s.file = positional[0];
    } else if (s.command == "nmt") {
        ok = words(1, 1, "the node and start, stop, pre-operational, reset or reset-communication");
        if (ok && !values::nmtCommand(positional[0]))
            ok = fail(error, "nmt " + positional[0] + ": start, stop, pre-operational, reset or reset-communication");
        if (ok)
            s.nmt = positional[0];
    } else if (s.command == "lss") {
        ok = parseLss(s, positional, error);
    }
    if (!ok)
        return std::nullopt;
    if (s.store && s.lss != "set-node" && s.lss != "set-bitrate") {
        fail(error, "--store is for lss set-node and lss set-bitrate");
        return std::nullopt;
    }
    for (const std::string& object : s.objects) {
        std::string why;
        if (!values::parseAddress(object, &why)) {
            fail(error, why);
            return std::nullopt;
        }
    }
    if ((!s.xml.empty() || !s.dcf.empty()) && s.command != "dump") {
        fail(error, "--xml and --dcf are for dump");
        return std::nullopt;
    }
    if (!s.xml.empty() && !s.dcf.empty()) {
        fail(error, "dump writes one file: --xml or --dcf");
        return std::nullopt;
    }
    if ((s.periodMs || s.count) && s.command != "watch") {
        fail(error, "--period and --count are for watch");
        return std::nullopt;
    }
    return s;
}

std::optional<int> settleBus(OneShot& s, int remembered, std::string* error) {
    // The layer setting services have one way to the bus, the CAN port
    // of the software master, whichever bus the last run used.
    if (s.command == "lss") {
        if (s.bus == BusChoice::Remembered)
            s.bus = BusChoice::Can;
        if (s.bus != BusChoice::Can) {
            fail(error, "lss runs on a CAN port (--can), not on the master card, a serial link or PROFIBUS");
            return std::nullopt;
        }
        if (s.nodeKnown || !s.eds.empty()) {
            fail(error, std::string(s.nodeKnown ? "--node-known" : "--eds") + " is not for lss");
            return std::nullopt;
        }
    }
    if (s.bus == BusChoice::Remembered) {
        switch (remembered) {
        case 8:
            s.bus = BusChoice::Card;
            break;
        case 9:
            s.bus = BusChoice::Serial;
            break;
        case 2:
        case 3:
            s.bus = BusChoice::Profibus;
            s.profibus = remembered;
            break;
        default:
            s.bus = BusChoice::Can;
            break;
        }
    }
    auto refuse = [&](const std::string& why) -> std::optional<int> {
        fail(error, why);
        return std::nullopt;
    };
    const bool canopen = s.bus == BusChoice::Can || s.bus == BusChoice::Card;
    if (s.bitrate && !canopen)
        return refuse("--bitrate is the bit rate of a CAN bus (--can or --card)");
    if (s.baud && s.bus != BusChoice::Serial)
        return refuse("--baud is the speed of the serial link (--serial)");
    if (!canopen && (s.nodeKnown || !s.eds.empty() || !s.dcf.empty() || s.command == "nmt"))
        return refuse(std::string(s.command == "nmt" ? "nmt"
                                  : s.nodeKnown      ? "--node-known"
                                  : !s.eds.empty()   ? "--eds"
                                                     : "--dcf") +
                      " is for a CANopen node (--can or --card)");
    if (s.busLog && s.bus != BusChoice::Can)
        return refuse("--bus-log records the frames of a CAN port (--can)");
    if (s.command != "scan" && s.command != "lss") {
        if (s.bus == BusChoice::Serial) {
            if (s.node)
                return refuse("the serial link reaches one drive: no node");
        } else if (!s.node) {
            return refuse(s.command + " needs the node");
        } else if (canopen && (*s.node < 1 || *s.node > 127)) {
            return refuse("node " + std::to_string(*s.node) + ": a CANopen node id is 1 to 127");
        } else if (s.bus == BusChoice::Profibus && *s.node > 125) {
            return refuse("address " + std::to_string(*s.node) + ": a PROFIBUS address is 0 to 125");
        }
    }
    switch (s.bus) {
    case BusChoice::Card:
        return 8;
    case BusChoice::Serial:
        return 9;
    case BusChoice::Profibus:
        return s.profibus;
    default:
        return 7;
    }
}

} // namespace cli
