#include "support/Capture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/bus/ChildProcess.h"
#include "support/Netns.h"

namespace testenv {

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep))
        out.push_back(item);
    if (!text.empty() && text.back() == sep)
        out.emplace_back();
    return out;
}

std::vector<std::string> tsharkLines(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"tshark"};
    argv.insert(argv.end(), args.begin(), args.end());
    tamsel::hub::ChildProcess child;
    if (!child.start(argv))
        return {};
    std::vector<std::string> lines;
    while (auto line = child.readLine(60000))
        lines.push_back(*line);
    child.wait(10000);
    return lines;
}

} // namespace

bool TsharkPresent() { return ::access("/usr/bin/tshark", X_OK) == 0; }

std::string Capture::start(const VethPair& pair, bool inA, const std::string& interfaceName, const std::string& file) {
    stop();
    m_file = file;
    m_frames = 0;
    // The socket belongs to the namespace its maker's thread is in: this
    // thread goes over for the making and comes back.
    const std::string ns = "/var/run/netns/" + (inA ? pair.nsA() : pair.nsB());
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    std::string why;
    if (home < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0) {
        why = "cannot enter " + ns + ": " + std::strerror(errno);
    } else {
        m_fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        const unsigned index = ::if_nametoindex(interfaceName.c_str());
        if (m_fd < 0 || index == 0) {
            why = "packet socket on " + interfaceName + ": " + std::strerror(errno);
        } else {
            // Room for a burst of fragments while the recorder is not scheduled.
            const int size = 8 << 20;
            if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
                ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            sockaddr_ll addr{};
            addr.sll_family = AF_PACKET;
            addr.sll_protocol = htons(ETH_P_ALL);
            addr.sll_ifindex = static_cast<int>(index);
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                why = "bind to " + interfaceName + ": " + std::strerror(errno);
        }
        if (::setns(home, CLONE_NEWNET) != 0 && why.empty())
            why = std::string("cannot come back to the test's namespace: ") + std::strerror(errno);
    }
    if (home >= 0)
        ::close(home);
    if (there >= 0)
        ::close(there);
    if (why.empty()) {
        m_out = std::fopen(file.c_str(), "wb");
        if (!m_out)
            why = file + ": " + std::strerror(errno);
    }
    if (!why.empty()) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return why;
    }
    // The classic pcap header: nanosecond time stamps, Ethernet.
    const uint32_t magic = 0xA1B23C4D, zone = 0, accuracy = 0, snapLength = 65535, linkType = 1;
    const uint16_t major = 2, minor = 4;
    std::fwrite(&magic, 4, 1, m_out);
    std::fwrite(&major, 2, 1, m_out);
    std::fwrite(&minor, 2, 1, m_out);
    std::fwrite(&zone, 4, 1, m_out);
    std::fwrite(&accuracy, 4, 1, m_out);
    std::fwrite(&snapLength, 4, 1, m_out);
    std::fwrite(&linkType, 4, 1, m_out);
    m_stop = false;
    m_thread = std::thread([this] { record(); });
    return {};
}

bool Capture::takeOne() {
    uint8_t frame[65536];
    const ssize_t n = ::recv(m_fd, frame, sizeof frame, MSG_DONTWAIT);
    if (n <= 0)
        return false;
    timespec at{};
    ::clock_gettime(CLOCK_REALTIME, &at);
    const uint32_t record[4] = {static_cast<uint32_t>(at.tv_sec), static_cast<uint32_t>(at.tv_nsec),
                                static_cast<uint32_t>(n), static_cast<uint32_t>(n)};
    std::fwrite(record, sizeof record, 1, m_out);
    std::fwrite(frame, 1, static_cast<size_t>(n), m_out);
    ++m_frames;
    return true;
}

void Capture::record() {
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0)
            while (takeOne()) {
            }
    }
}

void Capture::stop() {
    if (!m_thread.joinable())
        return;
    m_stop = true;
    m_thread.join();
    // What came in since the thread's last look: a frame the test saw
    // passed the socket's tap before the test could see it.
    while (takeOne()) {
    }
    tpacket_stats stats{};
    socklen_t length = sizeof stats;
    const bool counted = ::getsockopt(m_fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0;
    m_log = std::to_string(m_frames) + " frames recorded";
    if (counted && stats.tp_drops > 0)
        m_log += ", " + std::to_string(stats.tp_drops) + " dropped by the kernel";
    ::close(m_fd);
    m_fd = -1;
    std::fclose(m_out);
    m_out = nullptr;
}

// DCE/RPC over UDP is found by a heuristic. WireGuard's would take any
// datagram that starts with a byte 4 (as every RPC version 4 PDU does)
// for its transport data first. And a dissector registered for a UDP port
// in the ephemeral range (elasticsearch on 54328 and some thirty others)
// takes the datagrams of a client that happened to get that port, unless
// the heuristics are asked first.
namespace {
const std::vector<std::string> kRpcOverUdp{"--disable-heuristic", "wg", "-o", "udp.try_heuristic_first:TRUE"};
} // namespace

std::vector<std::vector<std::string>> TsharkFields(const std::string& file, const std::string& filter,
                                                   const std::vector<std::string>& fields) {
    std::vector<std::string> args{"-r", file};
    args.insert(args.end(), kRpcOverUdp.begin(), kRpcOverUdp.end());
    args.insert(args.end(), {"-T", "fields", "-E", "separator=|", "-E", "aggregator=,"});
    if (!filter.empty()) {
        args.push_back("-Y");
        args.push_back(filter);
    }
    for (const std::string& f : fields) {
        args.push_back("-e");
        args.push_back(f);
    }
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : tsharkLines(args)) {
        // tshark's own remarks (running as root) are not rows.
        if (line.rfind("Running as user", 0) == 0)
            continue;
        std::vector<std::string> row = split(line, '|');
        row.resize(fields.size());
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> TsharkRawValues(const std::string& file, const std::string& filter, const std::string& field) {
    // The JSON form with -x puts "field_raw": [ "hex", position, ... ].
    const std::vector<std::string> lines = tsharkLines([&] {
        std::vector<std::string> args{"-r", file};
        args.insert(args.end(), kRpcOverUdp.begin(), kRpcOverUdp.end());
        args.insert(args.end(), {"-Y", filter, "-T", "json", "-x"});
        return args;
    }());
    const std::string key = "\"" + field + "_raw\": [";
    std::vector<std::string> values;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].find(key) == std::string::npos)
            continue;
        const std::string& next = lines[i + 1];
        const size_t open = next.find('"'), close = next.rfind('"');
        if (open != std::string::npos && close > open)
            values.push_back(next.substr(open + 1, close - open - 1));
    }
    return values;
}

std::vector<std::string> TsharkProblems(const std::string& file, const std::vector<std::string>& allowedStacks) {
    std::vector<std::string> problems;
    const auto rows = TsharkFields(
        file, "", {"frame.number", "frame.protocols", "_ws.malformed", "_ws.expert.severity", "_ws.expert.message"});
    if (rows.empty())
        problems.push_back("no frame at all in " + file);
    for (const auto& row : rows) {
        const std::string& stack = row[1];
        bool allowed = false;
        for (const std::string& a : allowedStacks)
            if (stack.rfind(a, 0) == 0)
                allowed = true;
        std::string why;
        if (!allowed)
            why = "not an allowed protocol";
        else if (!row[2].empty() || stack.find("_ws.malformed") != std::string::npos)
            why = "malformed";
        else
            for (const std::string& severity : split(row[3], ','))
                // Expert severities: 0x00800000 error, 0x00600000 warning.
                if (!severity.empty() && std::stoul(severity, nullptr, 0) >= 0x00600000)
                    why = "expert: " + row[4];
        if (!why.empty())
            problems.push_back("frame " + row[0] + ": " + stack + ": " + why);
    }
    return problems;
}

} // namespace testenv
