/*
 * Routes each incoming frame to DCP and the IP stack, and hands UDP datagrams for the RPC port to
 * the RPC server, whose calls end in PnIo::handle. Every answer goes into m_out, kept sorted by
 * due time, and leaves through takeDue, while nextDueMs tells the caller when to come back.
 * command runs control-file lines on the silence switch, the PNIO and RPC knobs or the drive.
 */
#include "sim/model/PnDevice.h"

#include <algorithm>
#include <sstream>

namespace simpn {

namespace {
constexpr uint16_t kRpcPort = 34964;
}

PnDevice::PnDevice(PnStation& station, simpd::PdDrive& drive, uint32_t bootTime)
    : m_station(station), m_drive(drive), m_link(drive), m_dcp(station), m_ip(station), m_io(station, drive),
      m_rpc([this](uint16_t opnum, const Bytes& body, bool le) { return m_io.handle(opnum, body, le, m_nowMs); },
            bootTime) {}

void PnDevice::queue(Bytes frame, uint64_t dueMs) {
    // The running order number breaks ties between frames due at the same time.
    Out o{dueMs, m_order++, std::move(frame)};
    // Kept in the order they fall due; equal times keep their order.
    auto at = std::upper_bound(m_out.begin(), m_out.end(), o, [](const Out& a, const Out& b) {
        return a.dueMs < b.dueMs || (a.dueMs == b.dueMs && a.order < b.order);
    });
    m_out.insert(at, std::move(o));
}

void PnDevice::receive(const Bytes& frame, uint64_t nowMs, bool checksumPending) {
    // While silent, frames are dropped before any layer sees them, so nothing is counted or
    // logged.
    if (m_silent)
        return;
    for (TimedFrame& t : m_dcp.receive(frame, nowMs))
        queue(std::move(t.frame), t.dueMs);
    PnIp::Received r = m_ip.receive(frame, checksumPending);
    for (Bytes& reply : r.replies)
        queue(std::move(reply), nowMs);
    // Datagrams for other ports get no answer.
    if (r.datagram && r.datagram->localPort == kRpcPort) {
        m_nowMs = nowMs;
        for (TimedDatagram& t : m_rpc.receive(*r.datagram, nowMs))
            queue(m_ip.udpFrame(t.datagram), t.dueMs);
    }
}

std::vector<Bytes> PnDevice::takeDue(uint64_t nowMs) {
    std::vector<Bytes> due;
    // The front is always the earliest due frame, so the loop stops at the first one not yet due.
    while (!m_out.empty() && m_out.front().dueMs <= nowMs) {
        due.push_back(std::move(m_out.front().frame));
        m_out.pop_front();
    }
    return due;
}

std::optional<uint64_t> PnDevice::nextDueMs() const {
    if (m_out.empty())
        return std::nullopt;
    return m_out.front().dueMs;
}

std::vector<std::string> PnDevice::takeLog() {
    std::vector<std::string> out;
    out.swap(m_log);
    // Lines come grouped by source (device, DCP, RPC, IO, drive), not in time order across
    // sources.
    for (std::string& l : m_dcp.takeLog())
        out.push_back(std::move(l));
    for (std::string& l : m_rpc.takeLog())
        out.push_back(std::move(l));
    for (std::string& l : m_io.takeLog())
        out.push_back(std::move(l));
    for (std::string& l : m_drive.takeLog())
        out.push_back(std::move(l));
    return out;
}

bool PnDevice::command(const std::string& line, std::string& error, std::string* reply) {
    std::istringstream in(line);
    std::string word, arg;
    // Blank lines and lines starting with # are accepted and do nothing.
    if (!(in >> word) || word[0] == '#')
        return true;
    std::vector<std::string> args;
    for (std::string a; in >> a;)
        args.push_back(a);
    if (!args.empty())
        arg = args[0];
    if (word == "silent") {
        if (arg.empty() || arg == "on")
            m_silent = true;
        else if (arg == "off")
            m_silent = false;
        else {
            error = "silent: expected on or off, got '" + arg + "'";
            return false;
        }
        // Turning silence on also discards frames already queued.
        if (m_silent)
            m_out.clear();
        return true;
    }
    if (word == "normal") {
        m_silent = false;
        m_io.knobs() = IoKnobs{};
        // "normal" resets the RPC knobs but keeps the fragment size.
        const size_t fragment = m_rpc.knobs().fragmentBytes;
        m_rpc.knobs() = RpcKnobs{};
        m_rpc.knobs().fragmentBytes = fragment;
        return true;
    }
    static const char* const kPnKnobs[] = {"rpc-silent",      "late",          "pnio-error",   "not-ready",
                                           "no-local-access", "drop-fragment", "fragment-size"};
    for (const char* k : kPnKnobs)
        if (word == k)
            return applyPnKnob(m_io.knobs(), m_rpc.knobs(), word, args, error);
    // Drive commands get the whole line, including the command word.
    if (word == "set" || word == "get" || word.rfind("firmware-reject", 0) == 0)
        return simpd::runCommand(m_drive, m_link, line, error, reply);
    error = "unknown command: " + word;
    return false;
}

} // namespace simpn
