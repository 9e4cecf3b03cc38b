#include "sim/devices/ProfidriveMain.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "sim/devices/OptionParser.h"
#include "sim/devices/SimSignals.h"
#include "sim/model/ControlFile.h"
#include "sim/model/FaultKnobs.h"
#include "sim/model/PdLink.h"

namespace simdev {

namespace {

const char* kIntro = "Usage: tamsel-simdrive --profidrive (--serial PATH | --pty) [options]\n"
                     "\n"
                     "A simulated PROFIdrive drive behind the serial frame format (SYN SYN STX,\n"
                     "escaped body with a 32-bit packet number and a CRC-16, ETX; an ACK for every\n"
                     "data frame). It answers parameter requests (request ids 0x01 read, 0x02\n"
                     "change; attributes value, description, number of elements) for its\n"
                     "parameters: P980 lists them.\n"
                     "\n";

const char* kOutro = "Run time: lines appended to the control file are carried out once each,\n"
                     "within 100 ms or at once on SIGUSR1, and each one done is told on stderr\n"
                     "(\"tamsel-simdrive: done: LINE\"):\n"
                     "  drop-ack|drop-response|bad-crc|plus|one-write|wrong-ack|garbage [COUNT],\n"
                     "  late MS [COUNT] | late off, silent [on|off], normal (all knobs off)\n"
                     "  set PNU[:SUB] VALUE               change a value as the drive itself would\n"
                     "                                    (e.g. set 968 0x0237, set 947:0 800)\n"
                     "  get PNU[:SUB]                     tell the value the drive holds\n"
                     "                                    (\"done: get 500 = 0x6B576251\")\n"
                     "  firmware-reject 101|102 [N]       refuse the next N firmware packets (P880)\n"
                     "  firmware-reject-trailer 101|102 [N]  refuse the next N firmware trailers\n"
                     "SIGINT or SIGTERM end the program.\n"
                     "\n"
                     "Negative answers carry the PROFIdrive error numbers: 0 no such parameter,\n"
                     "1 read-only, 2 outside the limits, 3 subindex, 4 no array, 5 wrong type,\n"
                     "6 reset only (P947), 7 description, 11 control priority (P967 while P928\n"
                     "names the other master), 15 no text, 17 operating state (P930 or P970 while\n"
                     "P968 says operation enabled), 20 invalid value, 21 response too long,\n"
                     "22 invalid address or number of elements, 23 write format, 24 number of\n"
                     "values against number of elements, 101 and 102 firmware packet CRC and\n"
                     "sequence.\n"
                     "\n"
                     "On start the program prints one line,\n"
                     "\"tamsel-simdrive: PROFIdrive drive on DEVICE at BPS bit/s: ready\".\n";

// What the command line sets.
struct Settings {
    std::string serial, store, control;
    bool pty = false, trace = false, paced = true;
    unsigned baud = 115200;
    uint8_t masterClass = 2;
    size_t parameters = 0;
    bool everyType = false;
    simpd::LinkKnobs knobs;
};

OptionParser profidriveOptions(Settings& s) {
    using Takes = Option::Takes;
    using Value = std::optional<std::string>;
    // A fault knob of the link in the control file's words.
    auto applyKnob = [&s](const char* name, const std::vector<std::string>& words) {
        std::string error;
        return simpd::applyLinkKnob(s.knobs, name, words, error) ? std::string() : error;
    };
    auto knob = [applyKnob](const char* name) {
        return [applyKnob, name](const Value& v) {
            return applyKnob(name, v ? std::vector<std::string>{*v} : std::vector<std::string>{});
        };
    };
    // "--late=MS,COUNT" is "late MS COUNT".
    auto late = [applyKnob](const Value& v) {
        const size_t comma = v->find(',');
        if (comma == std::string::npos)
            return applyKnob("late", {*v});
        return applyKnob("late", {v->substr(0, comma), v->substr(comma + 1)});
    };
    auto counted = [&knob](const char* name, const char* help) {
        return Option{std::string("--") + name, Takes::InlineValue, "[=COUNT]", help, "", knob(name)};
    };
    // Names the CANopen drive takes: a clearer refusal than "unknown argument".
    auto canopenOnly = [](const char* name) {
        return Option{name,
                      Takes::Nothing,
                      "",
                      "",
                      "",
                      [name](const Value&) {
                          return std::string(name) + " belongs to the CANopen drive, not to --profidrive"; }};
    };
    std::vector<OptionGroup> groups = {
        {"",
         {
             {"--profidrive", Takes::Nothing, "", "run as the PROFIdrive drive", "",
              [](const Value&) { return std::string(); }},
             {"--serial", Takes::Value, " PATH",
              "serve this serial device (raw 8N1, no flow control,\n"
              "opened exclusively)",
              "--serial needs a device path",
              [&s](const Value& v) {
                  s.serial = *v;
                  return s.serial.empty() ? std::string("--serial needs a device path") : std::string();
              }},
             {"--pty", Takes::Nothing, "",
              "create a pseudo-terminal pair and serve its master end;\n"
              "the ready line names the device to open",
              "", setFlag(s.pty)},
             {"--baud", Takes::Value, " BPS",
              "2400, 4800, 9600, 19200, 38400, 57600 or 115200\n"
              "(default 115200). Bytes are paced at this speed in both\n"
              "directions, 10 bit times a byte, also on a\n"
              "pseudo-terminal, which ignores speeds",
              "--baud needs a value",
              [&s](const Value& v) {
                  return takeOneOf("--baud", *v, {2400, 4800, 9600, 19200, 38400, 57600, 115200},
                                   [&s](unsigned n) { s.baud = n; });
              }},
             {"--no-pace", Takes::Nothing, "",
              "bytes go out as fast as the port takes them (tests\n"
              "that need no line timing)",
              "", setFlag(s.paced, false)},
             {"--store", Takes::Value, " FILE",
              "where P971 = 1 keeps the values (default\n"
              "$XDG_STATE_HOME/tamsel/simdrive-profidrive.stored);\n"
              "P970 = 0 or 1 loads the factory values",
              "--store needs a file", assign(s.store)},
             {"--parameters", Takes::Value, " N",
              "grow the drive to N parameters (plain ones from\n"
              "PNU 1000 on; benchmarks of larger drives)",
              "--parameters needs a number",
              [&s](const Value& v) {
                  return takeNumber("--parameters", *v, 1, 5000, "1 to 5000",
                                    [&s](uint64_t n) { s.parameters = static_cast<size_t>(n); });
              }},
             {"--every-type", Takes::Nothing, "",
              "add a parameter of every data type of the directory\n"
              "files (PNU 700 on; round trips of saved directories)",
              "", setFlag(s.everyType)},
             {"--master-class", Takes::Value, " 1|2",
              "the master class whose control words P967 takes while\n"
              "P928 names it (default 2, as the serial master is);\n"
              "P928 names it at power-on (\"set 928 1\" hands control\n"
              "to the other master)",
              "--master-class: expected 1 or 2",
              [&s](const Value& v) {
                  if (*v != "1" && *v != "2")
                      return std::string("--master-class: expected 1 or 2");
                  s.masterClass = static_cast<uint8_t>((*v)[0] - '0');
                  return std::string();
              }},
             {"--control", Takes::Value, " FILE", "control file for run-time commands (below)",
              "--control needs a file", assign(s.control)},
             {"--trace", Takes::Nothing, "", "print every exchange on stderr", "", setFlag(s.trace)},
         }},
        {"Fault knobs of the link; COUNT is on (every exchange, also when left out),\n"
         "off, or a number of the next exchanges:",
         {
             counted("drop-ack", "no ACK for the request"),
             counted("drop-response", "no response (a repeated request gets it)"),
             counted("bad-crc", "the response carries a wrong CRC"),
             {"--late", Takes::Value, "=MS[,COUNT]",
              "the response leaves MS milliseconds late (e.g. 4500,\n"
              "past the other side's 4 s)",
              "--late needs milliseconds", late},
             counted("plus", "\"+++\" (hang up) goes out instead of the response"),
             counted("one-write", "ACK and response leave in one write"),
             counted("wrong-ack", "the ACK names the next packet number, not the request's"),
             counted("garbage", "bytes without STX go before every frame"),
             {"--silent", Takes::InlineValue, "", "send nothing at all", "", knob("silent")},
         },
         28},
        {"",
         {canopenOnly("--canopen"), canopenOnly("--node"), canopenOnly("--eds"), canopenOnly("--hub"),
          canopenOnly("--bitrate")},
         24,
         false},
    };
    return OptionParser(kIntro, std::move(groups), kOutro);
}

uint64_t nowNs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

speed_t speedCode(unsigned bps) {
    switch (bps) {
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    default:
        return B115200;
    }
}

bool makeRaw(int fd, unsigned bps, bool setSpeed, std::string& error) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        error = std::string("tcgetattr: ") + std::strerror(errno);
        return false;
    }
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD | CS8;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (setSpeed) {
        ::cfsetispeed(&t, speedCode(bps));
        ::cfsetospeed(&t, speedCode(bps));
    }
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        error = std::string("tcsetattr: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::string defaultStorePath() {
    std::string dir;
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s)
        dir = s;
    else if (const char* h = std::getenv("HOME"); h && *h)
        dir = std::string(h) + "/.local/state";
    else
        dir = "/tmp";
    dir += "/tamsel";
    ::mkdir(dir.c_str(), 0755); // may exist; a failed store says so later
    return dir + "/simdrive-profidrive.stored";
}

std::string hexDump(const simpd::Bytes& b) {
    std::string s;
    char x[4];
    for (uint8_t c : b) {
        std::snprintf(x, sizeof x, " %02X", c);
        s += x;
    }
    return s;
}

} // namespace

int runProfidrive(const std::vector<std::string>& args) {
    Settings s;
    if (auto exit = profidriveOptions(s).apply(args))
        return *exit;
    if (s.pty == !s.serial.empty())
        return usageError("--profidrive needs exactly one of --serial PATH and --pty");
    if (s.store.empty())
        s.store = defaultStorePath();
    const std::string& serial = s.serial;
    const std::string& control = s.control;
    const bool pty = s.pty;
    const bool trace = s.trace;
    const unsigned baud = s.baud;

    std::string error;
    int fd = -1, slaveFd = -1;
    std::string device = serial;
    if (pty) {
        fd = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) {
            std::fprintf(stderr, "tamsel-simdrive: cannot create a pseudo-terminal: %s\n", std::strerror(errno));
            return 1;
        }
        const char* name = ::ptsname(fd);
        device = name ? name : "";
        // The far end is held open here too: raw from the start (no echo of
        // what arrives before the other side sets its modes), and the master
        // end neither hangs up nor fails reads while nobody has it open.
        slaveFd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
        if (slaveFd < 0 || !makeRaw(slaveFd, baud, false, error)) {
            std::fprintf(stderr, "tamsel-simdrive: cannot set up %s: %s\n", device.c_str(),
                         error.empty() ? std::strerror(errno) : error.c_str());
            return 1;
        }
    } else {
        fd = ::open(serial.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            std::fprintf(stderr, "tamsel-simdrive: cannot open %s: %s\n", serial.c_str(), std::strerror(errno));
            return 1;
        }
        if (::ioctl(fd, TIOCEXCL) != 0)
            std::fprintf(stderr, "tamsel-simdrive: %s: no exclusive use: %s\n", serial.c_str(), std::strerror(errno));
        if (!makeRaw(fd, baud, true, error)) {
            std::fprintf(stderr, "tamsel-simdrive: cannot set up %s: %s\n", serial.c_str(), error.c_str());
            return 1;
        }
        ::tcflush(fd, TCIOFLUSH);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    simpd::PdDrive drive(s.store, s.masterClass);
    drive.growTo(s.parameters);
    if (s.everyType)
        drive.addEveryType();
    simpd::PdLink link(drive);
    link.knobs() = s.knobs;
    simpd::LinePacer rx(s.paced ? baud : 0), tx(s.paced ? baud : 0);

    watchSignals();

    std::printf("tamsel-simdrive: PROFIdrive drive on %s at %u bit/s: ready\n", device.c_str(), baud);
    std::fflush(stdout);

    ControlFile controlFile(control);
    uint64_t lastControl = nowNs();
    simpd::Bytes unwritten; // what the port did not take yet
    const uint64_t start = nowNs();
    auto us = [&](uint64_t ns) { return (ns - start) / 1000; };
    while (!stopRequested()) {
        uint64_t t = nowNs();
        // Sleep until the next byte is through, the next answer is due, the
        // control file is looked at, or something arrives.
        uint64_t wake = t + 100'000'000ull;
        if (auto n = rx.nextNs())
            wake = std::min(wake, *n);
        if (auto n = tx.nextNs())
            wake = std::min(wake, *n);
        if (auto n = link.nextDueUs())
            wake = std::min(wake, start + *n * 1000);
        const uint64_t wait = wake > t ? wake - t : 0;
        timespec ts{static_cast<time_t>(wait / 1'000'000'000ull), static_cast<long>(wait % 1'000'000'000ull)};
        pollfd p{fd, static_cast<short>(POLLIN | (unwritten.empty() ? 0 : POLLOUT)), 0};
        const int ready = ::ppoll(&p, 1, &ts, nullptr);
        t = nowNs();
        if (ready > 0 && (p.revents & POLLIN)) {
            uint8_t buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0)
                rx.push(simpd::Bytes(buf, buf + n), t);
        }
        if (ready > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) {
            std::fprintf(stderr, "tamsel-simdrive: %s hung up\n", device.c_str());
            return 1;
        }
        for (const simpd::Bytes& chunk : rx.take(t)) {
            if (trace)
                std::fprintf(stderr, "rx%s\n", hexDump(chunk).c_str());
            link.receive(chunk, us(t));
        }
        for (simpd::PdLink::Write& w : link.takeDue(us(t)))
            tx.push(w.bytes, t, w.whole);
        for (const simpd::Bytes& chunk : tx.take(t)) {
            if (trace)
                std::fprintf(stderr, "tx%s\n", hexDump(chunk).c_str());
            unwritten.insert(unwritten.end(), chunk.begin(), chunk.end());
            // A chunk that must leave whole is written whole when nothing
            // waits before it.
        }
        while (!unwritten.empty()) {
            const ssize_t n = ::write(fd, unwritten.data(), unwritten.size());
            if (n > 0) {
                unwritten.erase(unwritten.begin(), unwritten.begin() + n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN) {
                std::fprintf(stderr, "tamsel-simdrive: write to %s: %s\n", device.c_str(), std::strerror(errno));
                unwritten.clear();
            }
            break;
        }
        for (const std::string& line : link.takeLog()) {
            if (trace || line.rfind("store", 0) == 0 || line.rfind("parameters stored", 0) == 0 ||
                line.rfind("firmware", 0) == 0)
                std::fprintf(stderr, "tamsel-simdrive: %s\n", line.c_str());
        }
        if (!control.empty() && (takeControlRequest() || t - lastControl >= 100'000'000ull)) {
            lastControl = t;
            for (const std::string& line : controlFile.newLines()) {
                std::string reply;
                if (!simpd::runCommand(drive, link, line, error, &reply))
                    std::fprintf(stderr, "tamsel-simdrive: %s: %s\n", control.c_str(), error.c_str());
                else if (!reply.empty())
                    std::fprintf(stderr, "tamsel-simdrive: done: %s = %s\n", line.c_str(), reply.c_str());
                else if (!line.empty() && line[0] != '#')
                    std::fprintf(stderr, "tamsel-simdrive: done: %s\n", line.c_str());
            }
        }
    }
    if (slaveFd >= 0)
        ::close(slaveFd);
    ::close(fd);
    return 0;
}

} // namespace simdev
