// tamsel-simdrive: a simulated drive on the virtual CAN bus, or with
// --profidrive a simulated PROFIdrive drive on a serial line.
#include <algorithm>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus/HubClient.h"
#include "sim/model/CanopenSlave.h"
#include "sim/model/Cia402Drive.h"
#include "sim/model/ControlFile.h"
#include "sim/devices/OptionParser.h"
#include "sim/devices/ProfidriveMain.h"
#include "sim/devices/ProfinetMain.h"
#include "sim/devices/SimSignals.h"

namespace {

// Describes the CANopen mode; the PROFIdrive and PROFINET modes have help of their own, reached
// through their dispatch in main.
const char* kIntro = "Usage: tamsel-simdrive --canopen (--node N | --lss-unconfigured) [options]\n"
                     "       tamsel-simdrive --profidrive (--serial PATH | --pty) [options]\n"
                     "                        (a PROFIdrive drive on a serial line: see\n"
                     "                        tamsel-simdrive --profidrive --help)\n"
                     "       tamsel-simdrive --profinet IFACE [options]\n"
                     "                        (the same drive as a PROFINET station: see\n"
                     "                        tamsel-simdrive --help --profinet)\n"
                     "\n"
                     "A simulated CANopen (CiA 301/402) drive on the virtual CAN bus.\n"
                     "\n";

// Handed to OptionParser after the option groups; lists the words that runCommand takes from the
// control file at run time.
const char* kOutro = "Run time: lines appended to the control file are carried out once each,\n"
                     "within 100 ms or at once on SIGUSR1:\n"
                     "  late MS | late off, silent [on|off], abort INDEX[:SUB][=CODE] | abort off,\n"
                     "  wrong-toggle [guard|sdo|off], short-frames [on|off], duplicate [on|off],\n"
                     "  no-block [on|off], lost-segment [N|off], bad-crc [on|off],\n"
                     "  wrong-blksize [on|off],\n"
                     "  normal                          all knobs off\n"
                     "  emcy CODE [REG [B0 .. B4]]      send an emergency message\n"
                     "  set INDEX[:SUB] VALUE           change a value as the drive itself would\n"
                     "  fault CODE                      the drive goes to fault, with that emergency\n"
                     "                                  (a moving drive brakes first; a rising fault\n"
                     "                                  reset bit 7 of 0x6040 leaves the fault)\n"
                     "  mode-change slow|refuse|normal, transition MS\n"
                     "SIGUSR2 switches silence on and off. SIGINT or SIGTERM end the program.\n"
                     "\n"
                     "Store and restore follow CiA 301: 0x1010 and 0x1011 take the signatures\n"
                     "\"save\" and \"load\" (subindex 1 all, 2 communication 0x1000-0x1FFF,\n"
                     "3 application 0x6000-0x9FFF, 4 manufacturer 0x2000-0x5FFF); restored\n"
                     "defaults take effect at the next reset node (reset communication for\n"
                     "subindex 2).\n"
                     "\n"
                     "A data sheet with 0x6040 and 0x6041 gets a CiA 402 drive behind them: the\n"
                     "device control state machine, modes 1 (profile position: a trapezoid from\n"
                     "0x6081, 0x6083 and 0x6084 within the software limits 0x607D, set-point\n"
                     "handshake, relative moves) and 3 (profile velocity, 0x60FF), halt, the\n"
                     "reference position written to 0x6064, actual velocity, current and\n"
                     "temperatures (0x2E02) that follow the motion, faults with 0x603F.\n"
                     "\n"
                     "The drive is an LSS slave (CiA 305): a master may give it a node id and a\n"
                     "bit rate, which it keeps in its store when told to store and boots with\n"
                     "(they win over --node and --bitrate). Without a node id (node 255) it\n"
                     "sends nothing but LSS answers and answers the Fastscan.\n"
                     "\n"
                     "On start the program prints one line, \"tamsel-simdrive: node N ... ready\",\n"
                     "after its boot-up message is on the bus.\n";

// What the command line sets.
struct Settings {
    // canopen must be set by --canopen for this mode to run; lssUnconfigured excludes --node.
    bool canopen = false, trace = false, lssUnconfigured = false;
    // 0 means no --node was given; main turns --lss-unconfigured into kUnconfiguredNode here.
    int node = 0;
    // Set only by --serial-number; when present it replaces the data sheet's default of 0x1018:4
    // before power-on.
    std::optional<uint32_t> serialNumber;
    std::string eds, store, control, hubText;
    // In kbit/s, as on the command line; the hub is given bit/s, so 500 becomes 500000.
    unsigned bitrate = 1000;
    // Set only by --heartbeat; when present it replaces the default of 0x1017 before power-on.
    std::optional<unsigned> heartbeat;
    simdev::FaultKnobs knobs;
    // transitionMs is preset to 20 in main before parsing, so --transition overrides it.
    simdev::Cia402Options driveOptions;
};

// Each handler returns an empty string for success or the error text and writes through references
// into s, which must outlive the parser's apply call, as settings does in main.
simdev::OptionParser canopenOptions(Settings& s) {
    using simdev::Option;
    using Takes = Option::Takes;
    using Value = std::optional<std::string>;
    // A fault knob in the control file's words, the value its argument.
    auto knob = [&s](const char* name) {
        // An InlineValue option given without "=" reaches applyKnob with an empty value.
        return [&s, name](const Value& v) {
            std::string error;
            return simdev::applyKnob(s.knobs, name, v.value_or(""), error) ? std::string() : error;
        };
    };
    std::vector<simdev::OptionGroup> groups = {
        {"",
         {
             {"--canopen", Takes::Nothing, "", "run as a CANopen slave", "", simdev::setFlag(s.canopen)},
             {"--node", Takes::Value, " N", "node id, 1-127", "--node needs a value",
              [&s](const Value& v) {
                  // Only 1 to 127 are accepted.
                  return simdev::takeNumber("--node", *v, 1, 127, "1-127",
                                            [&s](uint64_t n) { s.node = static_cast<int>(n); });
              }},
             {"--lss-unconfigured", Takes::Nothing, "",
              "start without a node id (255) until an LSS master gives\n"
              "one (instead of --node)",
              "", simdev::setFlag(s.lssUnconfigured)},
             {"--serial-number", Takes::Value, " N",
              "serial number of the identity object (0x1018:4), so\n"
              "that drives of one data sheet differ for LSS",
              "--serial-number needs a value",
              [&s](const Value& v) {
                  // The range is that of uint32_t, so the cast keeps every accepted value.
                  return simdev::takeNumber("--serial-number", *v, 0, 0xFFFFFFFF, "0-0xFFFFFFFF",
                                            [&s](uint64_t n) { s.serialNumber = static_cast<uint32_t>(n); });
              }},
             {"--eds", Takes::Value, " FILE",
              "electronic data sheet the object dictionary and its\n"
              "default values come from (default: the VPD-480 drive\n"
              "that ships with the simulator)",
              "--eds needs a file", simdev::assign(s.eds)},
             {"--bitrate", Takes::Value, " KBIT",
              "10, 20, 50, 100, 125, 250, 500, 800 or 1000 (default\n"
              "1000); only clients at the same rate hear each other",
              "--bitrate needs a value",
              [&s](const Value& v) {
                  // Only the nine listed rates are accepted; anything else is an error from
                  // takeOneOf.
                  return simdev::takeOneOf("--bitrate", *v, {10, 20, 50, 100, 125, 250, 500, 800, 1000},
                                           [&s](unsigned n) { s.bitrate = n; });
              }},
             {"--hub", Takes::Value, " HOST:PORT/BUS",
              "the virtual bus (default: TAMSEL_CANHUB, else\n"
              "127.0.0.1:29536/can0)",
              "--hub needs HOST:PORT/BUS", simdev::assign(s.hubText)},
             {"--store", Takes::Value, " FILE",
              "where store (0x1010) keeps values (default: beside the\n"
              "data sheet, NAME.nodeN.stored)",
              "--store needs a file", simdev::assign(s.store)},
             {"--heartbeat", Takes::Value, " MS",
              "producer heartbeat time at power-on (0x1017)\n"
              "(a data sheet without 0x100C or 0x100D gives a drive\n"
              "that does not answer node guarding, e.g. the\n"
              "VPD-480-heartbeat.eds beside the default one)",
              "--heartbeat needs milliseconds",
              [&s](const Value& v) {
                  // Capped at 0xFFFF because the value is written into 0x1017 as two little-endian
                  // bytes.
                  return simdev::takeNumber("--heartbeat", *v, 0, 0xFFFF, "0-65535",
                                            [&s](uint64_t n) { s.heartbeat = static_cast<unsigned>(n); });
              }},
             {"--control", Takes::Value, " FILE", "control file for run-time commands (below)",
              "--control needs a file", simdev::assign(s.control)},
             {"--trace", Takes::Nothing, "", "print every frame sent and received on stderr", "",
              simdev::setFlag(s.trace)},
         }},
        {"Fault knobs (also accepted at run time, see below):",
         {
             {"--late", Takes::Value, " MS", "SDO and guarding answers leave MS milliseconds late",
              "--late needs a value", knob("late")},
             {"--silent", Takes::InlineValue, "", "send nothing at all (the node looks dead)", "", knob("silent")},
             {"--abort", Takes::Value, " INDEX[:SUB][=CODE]",
              "abort every SDO access to that object (all its\n"
              "subindices unless SUB is given) with CODE (default\n"
              "0x08000000)",
              "--abort needs a value", knob("abort")},
             {"--wrong-toggle", Takes::InlineValue, "[=guard|sdo]",
              "guarding answers and/or SDO upload segments repeat\n"
              "the toggle bit instead of alternating it (default both)",
              "", knob("wrong-toggle")},
             {"--short-frames", Takes::InlineValue, "", "SDO answers carry 4 data bytes instead of 8", "",
              knob("short-frames")},
             {"--duplicate", Takes::InlineValue, "", "every SDO answer is sent twice", "", knob("duplicate")},
             {"--no-block", Takes::InlineValue, "",
              "refuse SDO block transfer (abort 0x05040001), as a\n"
              "drive without it",
              "", knob("no-block")},
             {"--lost-segment", Takes::InlineValue, "[=N]",
              "the Nth segment of each SDO block transfer is lost\n"
              "once (default 5; never one that ends a sub-block)",
              "", knob("lost-segment")},
             {"--bad-crc", Takes::InlineValue, "",
              "the drive's CRC of SDO block transfers is wrong (sent\n"
              "with an upload, checked against in a download)",
              "", knob("bad-crc")},
             {"--wrong-blksize", Takes::InlineValue, "",
              "SDO block downloads are offered block size 0, block\n"
              "uploads get one segment more per sub-block than asked",
              "", knob("wrong-blksize")},
         }},
        {"Drive knobs (also at run time):",
         {
             {"--transition", Takes::Value, " MS",
              "time the power stage takes for each state change\n"
              "(default 20)",
              "--transition needs milliseconds",
              [&s](const Value& v) {
                  // From 0 to 60000 ms per state change of the power stage.
                  return simdev::takeNumber("--transition", *v, 0, 60000, "0-60000", [&s](uint64_t n) {
                      s.driveOptions.transitionMs = static_cast<uint32_t>(n);
                  });
              }},
             {"--mode-change", Takes::Value, " slow|refuse",
              "0x6061 follows a new 0x6060 only after 1.5 s, or a\n"
              "write of another mode is refused (abort 0x08000022)",
              "--mode-change needs slow or refuse",
              [&s](const Value& v) {
                  // slow and refuse set different fields; giving the option twice, once with each,
                  // sets both.
                  if (*v == "slow")
                      s.driveOptions.modeChangeMs = simdev::Cia402Drive::kSlowModeChangeMs;
                  else if (*v == "refuse")
                      s.driveOptions.refuseModeChange = true;
                  else
                      return "--mode-change: expected slow or refuse, got '" + *v + "'";
                  return std::string();
              }},
             {"--no-ramps", Takes::Nothing, "", "moves jump to the profile velocity and stop dead", "",
              simdev::setFlag(s.driveOptions.ramps, false)},
         }},
    };
    return simdev::OptionParser(kIntro, std::move(groups), kOutro);
}

// Steady-clock milliseconds cut to 32 bits, so the value wraps about every 49.7 days (2^32 ms).
// Differences taken as uint32_t, as in the control-file check, stay right across the wrap.
uint32_t nowMs() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The extended flag travels in the id; the mask keeps 29 or 11 id bits accordingly. A dlc above 8
// is clamped to 8, and all eight data bytes are copied whatever the dlc.
simdev::Frame fromMessage(const CanMessage& m) {
    simdev::Frame f;
    f.extended = (m.id & CANMSG_EXTENDED_FLAG) != 0;
    f.id = m.id & (f.extended ? CANMSG_EXT_ID_MASK : CANMSG_STD_ID_MASK);
    f.rtr = m.rtr != 0;
    f.dlc = static_cast<uint8_t>(m.dlc > 8 ? 8 : m.dlc);
    std::memcpy(f.data.data(), m.data, 8);
    return f;
}

// The reverse of fromMessage: the flag is put back into the id, and dlc and all eight data bytes
// go over as they are.
CanMessage toMessage(const simdev::Frame& f) {
    CanMessage m{};
    m.id = f.id | (f.extended ? CANMSG_EXTENDED_FLAG : 0);
    m.rtr = f.rtr ? 1 : 0;
    m.dlc = f.dlc;
    std::memcpy(m.data, f.data.data(), 8);
    return m;
}

// The built-in data sheet: where the source tree has it, else where an
// installed tree keeps it (share/tamsel/eds beside the program's bin/).
std::string defaultEdsPath() {
    // A build-time path. If it is readable it wins, so a run from the source tree uses the tree's
    // data sheet.
    const std::string built = TAMSEL_SIMDRIVE_DEFAULT_EDS;
    if (::access(built.c_str(), R_OK) == 0)
        return built;
    // readlink does not terminate the string, so only the n bytes it reports are used.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return built;
    std::string dir(self, static_cast<size_t>(n));
    // Cuts the file name: "/opt/t/bin/tamsel-simdrive" becomes "/opt/t/bin", giving
    // "/opt/t/bin/../share/tamsel/eds/" followed by the built path's file name, since the substr
    // keeps its leading slash.
    dir.erase(dir.find_last_of('/'));
    const std::string installed = dir + "/../share/tamsel/eds" + built.substr(built.find_last_of('/'));
    return ::access(installed.c_str(), R_OK) == 0 ? installed : built;
}

// Drops an extension only when the dot lies after the last slash: "/x/VPD-480.eds" with node 5
// gives "/x/VPD-480.node5.stored", while "/a.b/drive" keeps its name whole.
std::string defaultStorePath(const std::string& eds, int node) {
    std::string base = eds;
    size_t slash = base.find_last_of('/');
    size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        base.erase(dot);
    return base + ".node" + std::to_string(node) + ".stored";
}

} // namespace

// --profidrive anywhere on the line wins over --profinet, and either one gets the whole argument
// list, its own flag included. Only without both does the CANopen option set apply.
int main(int argc, char** argv) {
    using simdev::usageError;
    Settings settings;
    // The default is found before parsing so that --eds can replace it.
    settings.eds = defaultEdsPath();
    settings.driveOptions.transitionMs = 20;

    std::vector<std::string> args(argv + 1, argv + argc);
    if (std::find(args.begin(), args.end(), "--profidrive") != args.end())
        return simdev::runProfidrive(args);
    if (std::find(args.begin(), args.end(), "--profinet") != args.end())
        return simdev::runProfinet(args);
    if (auto exit = canopenOptions(settings).apply(args))
        return *exit;
    if (!settings.canopen)
        return usageError("say --canopen or --profidrive");
    // Checked before the conversion below, which would otherwise hide a --node given together with
    // --lss-unconfigured.
    if (settings.node != 0 && settings.lssUnconfigured)
        return usageError("--node and --lss-unconfigured exclude each other");
    // After this, node is nonzero in both cases, so the next check catches only a line with
    // neither option.
    if (settings.lssUnconfigured)
        settings.node = simdev::kUnconfiguredNode;
    if (settings.node == 0)
        return usageError("--node or --lss-unconfigured is required");
    // The default file name uses the command-line node, not one stored by LSS. The store holds
    // that LSS node id, so the name must not depend on it.
    if (settings.store.empty())
        settings.store = defaultStorePath(settings.eds, settings.node);
    // What the layer setting services stored wins over the command line,
    // as a device's non-volatile memory wins over its factory settings.
    const simdev::StoredLss lss = simdev::ParameterStore(settings.store).loadLss();
    const bool trace = settings.trace;
    // A node id or bit rate in the store beats --node and --bitrate, so a drive configured over
    // LSS boots with them.
    const int node = lss.nodeId.value_or(static_cast<uint8_t>(settings.node));
    const unsigned bitrate = lss.kbit.value_or(settings.bitrate);
    const std::string& eds = settings.eds;
    const std::string& store = settings.store;
    const std::string& control = settings.control;

    std::string error;
    // The dictionary is built for the node id in use, which may differ from --node.
    auto loaded = simdev::loadEdsFile(eds, static_cast<uint8_t>(node), error);
    if (!loaded) {
        std::fprintf(stderr, "tamsel-simdrive: %s\n", error.c_str());
        return 1;
    }
    // Data-sheet warnings are printed and the run goes on.
    for (const std::string& w : loaded->warnings)
        std::fprintf(stderr, "tamsel-simdrive: %s: %s\n", eds.c_str(), w.c_str());
    // Copied before loaded is moved into the slave.
    const std::string product = loaded->identity.productName;
    simdev::CanopenSlave slave(static_cast<uint8_t>(node), std::move(*loaded), store);
    slave.knobs() = settings.knobs;
    slave.setBitRate(bitrate);
    // Lets the slave rebuild its dictionary from the same data sheet for another node id n; a load
    // error yields nullopt and its text is dropped. The path is captured by value, so the loader
    // does not hang on settings.
    slave.setDictionaryLoader([eds](uint8_t n) -> std::optional<simdev::ObjectDictionary> {
        std::string ignored;
        auto again = simdev::loadEdsFile(eds, n, ignored);
        if (!again)
            return std::nullopt;
        return std::move(again->od);
    });
    // A data sheet with the drive profile's control objects gets the drive
    // behind them.
    std::unique_ptr<simdev::Cia402Drive> drive;
    if (slave.od().find(0x6040, 0) && slave.od().find(0x6041, 0)) {
        // drive is declared after slave and so is destroyed first; the slave is handed only the
        // raw pointer.
        drive = std::make_unique<simdev::Cia402Drive>(slave, settings.driveOptions);
        slave.setApplication(drive.get());
    }

    // The environment gives the default address; --hub replaces it and a malformed one is a usage
    // error.
    tamsel::hub::HubAddress address = tamsel::hub::HubAddress::fromEnvironment();
    if (!settings.hubText.empty() && !tamsel::hub::HubAddress::parse(settings.hubText, address, &error))
        return usageError("--hub: " + error);
    tamsel::hub::HubClient hub;
    if (!hub.connect(address)) {
        std::fprintf(stderr, "tamsel-simdrive: cannot join the bus %s: %s\n", address.toString().c_str(),
                     hub.lastError().c_str());
        return 1;
    }
    // A bit rate the hub refuses is reported but does not stop the program.
    if (!hub.setBitrate(bitrate * 1000))
        std::fprintf(stderr, "tamsel-simdrive: the bus did not take the bit rate %u kbit/s: %s\n", bitrate,
                     hub.lastError().c_str());
    hub.setName("simdrive-" + std::to_string(node));

    simdev::watchSignals(true);

    // Sends every frame the slave has due at t and then prints its whole log; the log is printed
    // even without --trace.
    auto sendDue = [&](uint32_t t) {
        for (const simdev::Frame& f : slave.takeDue(t)) {
            if (trace)
                std::fprintf(stderr, "tx %s\n", f.toString().c_str());
            if (!hub.send(toMessage(f)))
                std::fprintf(stderr, "tamsel-simdrive: send failed: %s\n", hub.lastError().c_str());
        }
        for (const std::string& line : slave.takeLog())
            std::fprintf(stderr, "tamsel-simdrive: %s\n", line.c_str());
    };

    // The defaults are patched before powerOn so that power-on takes them up.
    if (settings.heartbeat) {
        // The power-on value of 0x1017, as if the data sheet said so; a
        // stored value still wins.
        if (simdev::SubObject* s = slave.od().find(0x1017, 0))
            s->defaultValue = simdev::leBytes(*settings.heartbeat, 2);
        else
            std::fprintf(stderr, "tamsel-simdrive: %s has no object 0x1017, --heartbeat ignored\n", eds.c_str());
    }
    if (settings.serialNumber) {
        // The serial number goes in as four little-endian bytes, the width of 0x1018:4.
        if (simdev::SubObject* s = slave.od().find(0x1018, 4))
            s->defaultValue = simdev::leBytes(*settings.serialNumber, 4);
        else
            std::fprintf(stderr, "tamsel-simdrive: %s has no object 0x1018:4, --serial-number ignored\n", eds.c_str());
    }
    uint32_t t = nowMs();
    // powerOn and the first sendDue come before the ready line, so the boot-up message is on the
    // bus when a waiting script reads it.
    slave.powerOn(t);
    sendDue(t);
    std::printf("tamsel-simdrive: node %d (%s) on %s at %u kbit/s, store %s: ready\n", node, product.c_str(),
                address.toString().c_str(), bitrate, store.c_str());
    std::fflush(stdout);

    simdev::ControlFile controlFile(control);
    uint32_t lastControl = t;
    while (!simdev::stopRequested()) {
        t = nowMs();
        CanMessage m;
        // Waits for a frame at most until the slave's next timed event, so tick runs on time even
        // on a quiet bus.
        if (hub.receive(m, slave.msUntilNextEvent(t))) {
            simdev::Frame f = fromMessage(m);
            if (trace)
                std::fprintf(stderr, "rx %s\n", f.toString().c_str());
            // The time is read again after the wait so the frame is stamped with when it actually
            // arrived.
            slave.receive(f, nowMs());
        }
        t = nowMs();
        // Advances the slave's timers to t; a bit-rate switch it has scheduled is then picked up
        // and handed to the hub.
        slave.tick(t);
        // An activated bit rate: the drive leaves the bus at the old rate
        // and joins it at the new one.
        if (auto kbit = slave.takeBitRateSwitch(t))
            if (!hub.setBitrate(*kbit * 1000))
                std::fprintf(stderr, "tamsel-simdrive: the bus did not take the bit rate %u kbit/s: %s\n", *kbit,
                             hub.lastError().c_str());
        // Each SIGUSR2 flips silence once, on top of whatever --silent or the control file set.
        if (simdev::takeSilenceToggle())
            slave.knobs().silent = !slave.knobs().silent;
        // The control file is read at once on SIGUSR1, otherwise at most every 100 ms; the
        // uint32_t cast keeps the difference right across the clock's wrap.
        if (!control.empty() && (simdev::takeControlRequest() || static_cast<uint32_t>(t - lastControl) >= 100)) {
            lastControl = t;
            for (const std::string& line : controlFile.newLines()) {
                // drive may be null when the data sheet lacks 0x6040 or 0x6041; a failing line
                // prints its error and the rest are still run.
                if (!simdev::runCommand(slave, drive.get(), line, t, error))
                    std::fprintf(stderr, "tamsel-simdrive: %s: %s\n", control.c_str(), error.c_str());
            }
        }
        // Runs after receive, tick and commands, so frames any of them produced leave in the same
        // pass.
        sendDue(t);
        // Losing the hub ends the program with 1; SIGINT or SIGTERM end the loop and the program
        // returns 0.
        if (!hub.isConnected()) {
            std::fprintf(stderr, "tamsel-simdrive: lost the bus %s: %s\n", address.toString().c_str(),
                         hub.lastError().c_str());
            return 1;
        }
    }
    return 0;
}
