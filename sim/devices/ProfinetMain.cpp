/*
 * Runs the simulated drive as a PROFINET station on one network interface until SIGINT or SIGTERM.
 * The command line fills a Settings record, which then builds a PnStation (MAC, name, IP, station
 * file), a PdDrive and a PnDevice over both; the device gets the command-line knobs. A raw socket
 * on the interface takes every frame, and the main loop passes each received frame to the device
 * with its time and checksum status. The loop sends whatever frames the device reports due, prints
 * chosen log lines, and carries out new control-file lines. The device decides what to answer and
 * when; the loop only moves bytes and time between it and the socket.
 */
#include "sim/devices/ProfinetMain.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/NetInterfaces.h"
#include "platform/RawEthernet.h"
#include "sim/devices/OptionParser.h"
#include "sim/devices/SimSignals.h"
#include "sim/model/ControlFile.h"
#include "sim/model/PnDevice.h"

namespace simdev {

namespace {

// Handed to OptionParser ahead of the option groups; kOutro is handed after them and documents the
// control-file words that PnDevice::command takes at run time.
const char* kIntro = "Usage: tamsel-simdrive --profinet IFACE [options]\n"
                     "\n"
                     "The simulated PROFIdrive drive as a PROFINET station on a network interface\n"
                     "(a veth end in a network namespace of its own, or a spare Ethernet port):\n"
                     "it answers DCP (Identify, Get, Set of the name of station and the IP\n"
                     "suite), keeps its own IP address on its raw socket (ARP and UDP), and\n"
                     "serves record access over DCE/RPC on UDP port 34964: a supervisor's device\n"
                     "access connection, base mode parameter access (records 0xB02E local and\n"
                     "0xB02F global of slot 1 subslot 1) carrying the PROFIdrive parameter\n"
                     "channel, and I&M0 (0xAFF0). Needs CAP_NET_RAW.\n"
                     "\n";

const char* kOutro = "Run time: lines appended to the control file are carried out once each,\n"
                     "within 100 ms or at once on SIGUSR1, and each one done is told on stderr\n"
                     "(\"tamsel-simdrive: done: LINE\"):\n"
                     "  silent [on|off]    answer nothing at all (DCP, ARP, RPC)\n"
                     "  rpc-silent [on|off], late MS [on|off|N] | late off,\n"
                     "  pnio-error CODE1[:CODE2] [on|off|N], not-ready N | not-ready off,\n"
                     "  no-local-access [on|off], drop-fragment [INDEX] [on|off|N],\n"
                     "  fragment-size BYTES   the fault knobs above, at run time\n"
                     "  set PNU[:SUB] VALUE   change a value as the drive itself would\n"
                     "  get PNU[:SUB]         tell the value the drive holds\n"
                     "  normal             all knobs off\n"
                     "SIGINT or SIGTERM end the program.\n"
                     "\n"
                     "A permanent DCP Set is kept in the station file (--station-store) and\n"
                     "read at the next start; a temporary one is forgotten. On start the\n"
                     "program prints one line, \"tamsel-simdrive: PROFINET station on IFACE\n"
                     "(MAC, name of station, IP): ready\".\n";

// Filled only by the option handlers below; an empty stationStore or store is replaced by a
// stateFile default in runProfinet, and io and rpc are copied into the device once it exists.
struct Settings {
    std::string iface, name, control, stationStore, store;
    simpn::IpSuite ip;
    bool trace = false;
    bool silent = false;
    // The defaults here are the ones the --help text names; --vendor-id and --device-id overwrite
    // them through id16.
    uint16_t vendorId = 0x1A7E, deviceId = 0x0480;
    // Stays 0 unless --parameters is given, which accepts only 1 to 5000; the value goes to growTo
    // unchanged.
    size_t parameters = 0;
    bool everyType = false;
    simpn::IoKnobs io;
    simpn::RpcKnobs rpc;
};

std::string parseSuite(const std::string& text, simpn::IpSuite& ip) {
    const size_t slash = text.find('/');
    uint32_t address = 0;
    if (slash == std::string::npos || !simpn::parseIp(text.substr(0, slash), address))
        return "--ip: expected ADDRESS/PREFIX, got '" + text + "'";
    const std::string prefix = text.substr(slash + 1);
    char* end = nullptr;
    const unsigned long n = std::strtoul(prefix.c_str(), &end, 10);
    if (prefix.empty() || *end != '\0' || n < 1 || n > 30)
        return "--ip: prefix from 1 to 30, got '" + prefix + "'";
    ip.ip = address;
    ip.mask = ~(0xFFFFFFFFu >> n);
    return {};
}

// Each handler gets the option's value, if any, and returns an empty string for success or the
// error text; the handlers write through references into s, so s must outlive the parser's apply
// call, as it does in runProfinet.
OptionParser profinetOptions(Settings& s) {
    using Takes = Option::Takes;
    using Value = std::optional<std::string>;
    // Builds a handler that accepts 0 to 0xFFFF and stores it in the given 16-bit field; name is
    // used only in the error text.
    auto id16 = [](const char* name, uint16_t& target) {
        return [name, &target](const Value& v) {
            return takeNumber(name, *v, 0, 0xFFFF, "0 to 0xFFFF",
                              [&target](uint64_t n) { target = static_cast<uint16_t>(n); });
        };
    };
    // A knob in the control file's words; "--late=MS,COUNT" is "late MS COUNT".
    auto knob = [&s](const char* name) {
        // Splits the value at commas into the words a control-file line would carry, so
        // "--late=500,3" reaches applyPnKnob as "late" with {"500", "3"}. An InlineValue option
        // given without "=" passes no words at all. --silent is not routed here: it stays a
        // Settings flag and becomes the command "silent on" once the device exists.
        return [&s, name](const Value& v) {
            std::vector<std::string> words;
            if (v) {
                std::string rest = *v;
                // Each pass takes the text up to the next comma and erases through it; the
                // remainder after the last comma is pushed below, so "a,,b" gives "a", "" and "b".
                for (size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1))
                    words.push_back(rest.substr(0, comma));
                words.push_back(rest);
            }
            std::string error;
            return simpn::applyPnKnob(s.io, s.rpc, name, words, error) ? std::string() : error;
        };
    };
    std::vector<OptionGroup> groups = {
        {"",
         {
             {"--profinet", Takes::Value, " IFACE", "serve on this network interface", "--profinet needs an interface",
              assign(s.iface)},
             {"--name", Takes::Value, " NAME", "name of station at the factory (default: none)", "--name needs a name",
              assign(s.name)},
             {"--ip", Takes::Value, " ADDRESS/PREFIX", "IP address at the factory (default: none, 0.0.0.0)",
              "--ip needs ADDRESS/PREFIX", [&s](const Value& v) { return parseSuite(*v, s.ip); }},
             {"--gateway", Takes::Value, " ADDRESS", "standard gateway at the factory", "--gateway needs an address",
              [&s](const Value& v) {
                  return simpn::parseIp(*v, s.ip.gateway) ? std::string() : "--gateway: not an address: " + *v;
              }},
             {"--vendor-id", Takes::Value, " N", "the DCP vendor id (default 0x1A7E)", "--vendor-id needs a number",
              id16("--vendor-id", s.vendorId)},
             {"--device-id", Takes::Value, " N", "the DCP device id (default 0x0480)", "--device-id needs a number",
              id16("--device-id", s.deviceId)},
             {"--station-store", Takes::Value, " FILE",
              "where a permanent DCP Set keeps name and IP (default\n"
              "$XDG_STATE_HOME/tamsel/simdrive-profinet.station)",
              "--station-store needs a file", assign(s.stationStore)},
             {"--store", Takes::Value, " FILE",
              "where P971 = 1 keeps the drive's values (default\n"
              "$XDG_STATE_HOME/tamsel/simdrive-profinet.stored)",
              "--store needs a file", assign(s.store)},
             {"--parameters", Takes::Value, " N", "grow the drive to N parameters (benchmarks)",
              "--parameters needs a number",
              [&s](const Value& v) {
                  return takeNumber("--parameters", *v, 1, 5000, "1 to 5000",
                                    [&s](uint64_t n) { s.parameters = static_cast<size_t>(n); });
              }},
             {"--every-type", Takes::Nothing, "", "add a parameter of every data type", "", setFlag(s.everyType)},
             {"--control", Takes::Value, " FILE", "control file for run-time commands (below)",
              "--control needs a file", assign(s.control)},
             {"--trace", Takes::Nothing, "", "print every exchange on stderr", "", setFlag(s.trace)},
         },
         26},
        {"Fault knobs; COUNT is on (every time), off, or a number of the next ones:",
         {
             {"--silent", Takes::Nothing, "", "answer nothing at all", "", setFlag(s.silent)},
             {"--rpc-silent", Takes::Nothing, "", "answer DCP and ARP, but no RPC call", "", knob("rpc-silent")},
             {"--late", Takes::Value, "=MS[,COUNT]",
              "RPC answers leave MS milliseconds late (a repeated\n"
              "request meanwhile gets \"working\"); COUNT default on",
              "--late needs milliseconds", knob("late")},
             {"--pnio-error", Takes::Value, "=C1[:C2][,COUNT]",
              "the parameter records answer with the PNIORW error\n"
              "ErrorCode1 C1, ErrorCode2 C2 (e.g. 0xB6 access\n"
              "denied); COUNT default 1",
              "--pnio-error needs CODE1", knob("pnio-error")},
             {"--not-ready", Takes::Value, "=N",
              "the next N reads of the drive's answer meet a state\n"
              "conflict (the drive is busy)",
              "--not-ready needs a count", knob("not-ready")},
             {"--no-local-access", Takes::Nothing, "", "no record 0xB02E: parameters only through 0xB02F", "",
              knob("no-local-access")},
             {"--drop-fragment", Takes::InlineValue, "[=INDEX,COUNT]",
              "a fragmented answer leaves without its fragment INDEX\n"
              "(default 1) the first time; COUNT default 1",
              "", knob("drop-fragment")},
             {"--fragment-size", Takes::Value, " BYTES", "body bytes of one RPC answer fragment (default 1384)",
              "--fragment-size needs a number", knob("fragment-size")},
         },
         26},
    };
    return OptionParser(kIntro, std::move(groups), kOutro);
}

// Picks $XDG_STATE_HOME, else $HOME/.local/state, else /tmp, an empty variable counting as unset,
// and appends "/tamsel". Only that last directory is created; mkdir's result is ignored, so one
// that already exists is fine.
std::string stateFile(const char* name) {
    std::string dir;
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x)
        dir = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
        dir = std::string(h) + "/.local/state";
    else
        dir = "/tmp";
    dir += "/tamsel";
    ::mkdir(dir.c_str(), 0755);
    return dir + "/" + name;
}

// Steady-clock milliseconds: they never jump with the wall clock. Their 64 bits make the
// subtractions in the main loop free of wraparound.
uint64_t nowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Prints up to max bytes as " XX" each; the four-byte buffer holds the space, two hex digits and
// the terminator. A 70-byte frame gives 64 pairs and then " ...".
std::string hex(const simpn::Bytes& b, size_t max = 64) {
    std::string s;
    char x[4];
    for (size_t i = 0; i < b.size() && i < max; ++i) {
        std::snprintf(x, sizeof x, " %02X", b[i]);
        s += x;
    }
    return b.size() > max ? s + " ..." : s;
}

} // namespace

// Returns the exit code that option parsing asks for (help or a usage error), 1 when the interface
// or its socket cannot be had, and 0 after a stop signal.
int runProfinet(const std::vector<std::string>& args) {
    Settings s;
    if (auto exit = profinetOptions(s).apply(args))
        return *exit;
    if (s.iface.empty())
        return usageError("--profinet needs an interface");
    // The station file path must be known before PnStation is built, since that file can override
    // the factory name and IP given on the command line.
    if (s.stationStore.empty())
        s.stationStore = stateFile("simdrive-profinet.station");

    const std::optional<plat::NetInterface> nic = plat::FindNetInterface(s.iface);
    // The MAC is required because it becomes the station's own address in every frame it answers
    // with.
    if (!nic || !nic->hasMac) {
        std::fprintf(stderr, "tamsel-simdrive: no Ethernet interface named %s\n", s.iface.c_str());
        return 1;
    }
    // Every frame of the interface: DCP, ARP and IPv4 all come to the station.
    plat::RawEthernetResult raw = plat::OpenRawEthernetHere(s.iface, ETH_P_ALL);
    if (raw.fd < 0) {
        std::fprintf(stderr, "tamsel-simdrive: %s%s\n", raw.error.c_str(),
                     raw.denied ? " (the simulated station needs CAP_NET_RAW)" : "");
        return 1;
    }
    const int fd = raw.fd;
    // DCP's Identify goes to a multicast address the interface must take.
    packet_mreq mreq{};
    mreq.mr_ifindex = raw.ifindex;
    mreq.mr_type = PACKET_MR_MULTICAST;
    mreq.mr_alen = 6;
    const uint8_t identify[6] = {0x01, 0x0E, 0xCF, 0x00, 0x00, 0x00};
    std::memcpy(mreq.mr_address, identify, 6);
    // A failure here is reported but the program goes on without the membership.
    if (::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
        std::fprintf(stderr, "tamsel-simdrive: multicast membership: %s\n", std::strerror(errno));
    // Each frame's status tells whether its UDP checksum was left to a
    // network card it never crossed.
    const int one = 1;
    ::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one);

    if (s.store.empty())
        s.store = stateFile("simdrive-profinet.stored");
    // From here on the station's name and IP are the ones it holds, which may come from the
    // station file rather than --name and --ip.
    simpn::PnStation station(nic->mac, s.name, s.ip, s.stationStore);
    station.vendorId = s.vendorId;
    station.deviceId = s.deviceId;
    simpd::PdDrive drive(s.store, 2);
    drive.growTo(s.parameters);
    if (s.everyType)
        drive.addEveryType();
    // The boot time tells a client that the device restarted.
    simpn::PnDevice device(station, drive, static_cast<uint32_t>(::time(nullptr)));
    // The command-line knobs replace the device's after construction; silent lives outside these
    // two knob sets, so it is switched on through the same command the control file uses.
    device.io().knobs() = s.io;
    device.rpc().knobs() = s.rpc;
    std::string error;
    if (s.silent)
        device.command("silent on", error);

    watchSignals();

    // Printed only after the socket, the multicast membership and the device are in place, so a
    // script that waits for this line can start talking at once. The name and IP are read back
    // from the station for that reason.
    std::printf("tamsel-simdrive: PROFINET station on %s (%s, name \"%s\", IP %s): ready\n", s.iface.c_str(),
                plat::FormatMac(nic->mac).c_str(), station.name().c_str(), simpn::formatIp(station.ip().ip).c_str());
    // Stdout into a pipe is fully buffered; without the flush a waiting reader might not see the
    // ready line until much later.
    std::fflush(stdout);

    // With no --control the path is empty and the file is never read, since the check below skips
    // it.
    ControlFile controlFile(s.control);
    uint64_t lastControl = nowMs();
    // The destination address is the same for every send except sll_addr, which each frame fills
    // in from its first six bytes, the Ethernet destination.
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = raw.ifindex;
    to.sll_halen = 6;
    while (!stopRequested()) {
        uint64_t t = nowMs();
        // The poll waits at most 100 ms so the stop flag and the control file are checked often.
        // It waits less when the device has something due: at t = 1000 with a due time of 1030 it
        // sleeps 30 ms, and a due time already past gives a timeout of 0.
        uint64_t wake = t + 100;
        if (auto due = device.nextDueMs())
            wake = std::min(wake, *due);
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(wake > t ? wake - t : 0));
        if (ready > 0 && (p.revents & POLLIN)) {
            // Reads frames until recvmsg yields no more data or fails, so one wakeup empties the
            // queue.
            for (;;) {
                uint8_t buf[2048];
                sockaddr_ll from{};
                iovec iov{buf, sizeof buf};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
                msghdr msg{};
                msg.msg_name = &from;
                msg.msg_namelen = sizeof from;
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                const ssize_t n = ::recvmsg(fd, &msg, 0);
                if (n <= 0)
                    break;
                // ETH_P_ALL also hands back the frames this socket sent; skipping them keeps the
                // station from taking its own answers as requests.
                if (from.sll_pkttype == PACKET_OUTGOING)
                    continue;
                bool checksumPending = false;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                    if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
                        tpacket_auxdata aux{};
                        std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
                        // When no auxiliary data comes with a frame, the flag stays false; the
                        // flag goes to the device so it can treat such a frame's UDP checksum
                        // accordingly.
                        checksumPending = (aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0;
                    }
                const simpn::Bytes frame(buf, buf + n);
                if (s.trace)
                    std::fprintf(stderr, "rx%s\n", hex(frame).c_str());
                // The time is read per frame, not reused from t, so the time taken handling
                // earlier frames in this burst counts.
                device.receive(frame, nowMs(), checksumPending);
            }
        }
        t = nowMs();
        // Frames are taken after receiving, with a fresh time, so answers to what just arrived go
        // out in the same pass when they are due at once.
        for (const simpn::Bytes& frame : device.takeDue(t)) {
            std::memcpy(to.sll_addr, frame.data(), 6);
            if (s.trace)
                std::fprintf(stderr, "tx%s\n", hex(frame).c_str());
            // A failed send is reported and dropped; the loop goes on with the next frame.
            if (::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
                std::fprintf(stderr, "tamsel-simdrive: send on %s: %s\n", s.iface.c_str(), std::strerror(errno));
        }
        // The log is drained every pass. Without --trace only lines starting with these prefixes
        // are printed, and the rest are discarded.
        for (const std::string& line : device.takeLog())
            if (s.trace || line.rfind("dcp: name", 0) == 0 || line.rfind("dcp: ip", 0) == 0 ||
                line.rfind("dcp: reset", 0) == 0 || line.rfind("pnio: ", 0) == 0 || line.rfind("rpc: ", 0) == 0 ||
                line.rfind("store", 0) == 0 || line.rfind("parameters stored", 0) == 0)
                std::fprintf(stderr, "tamsel-simdrive: %s\n", line.c_str());
        // The control file is read on SIGUSR1 at once, otherwise at most every 100 ms.
        if (!s.control.empty() && (takeControlRequest() || t - lastControl >= 100)) {
            lastControl = t;
            for (const std::string& line : controlFile.newLines()) {
                std::string reply;
                // A line that fails prints the device's error; one with a reply prints "LINE =
                // REPLY"; empty lines and lines starting with '#' are carried out without a "done"
                // message.
                if (!device.command(line, error, &reply))
                    std::fprintf(stderr, "tamsel-simdrive: %s: %s\n", s.control.c_str(), error.c_str());
                else if (!reply.empty())
                    std::fprintf(stderr, "tamsel-simdrive: done: %s = %s\n", line.c_str(), reply.c_str());
                else if (!line.empty() && line[0] != '#')
                    std::fprintf(stderr, "tamsel-simdrive: done: %s\n", line.c_str());
            }
        }
    }
    ::close(fd);
    // Reached only after SIGINT or SIGTERM, after the socket is closed.
    return 0;
}

} // namespace simdev
