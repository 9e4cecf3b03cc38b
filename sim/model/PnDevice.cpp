#include "sim/model/PnDevice.h"

#include <algorithm>
#include <sstream>

namespace simpn {

PnDevice::PnDevice(PnStation& station) : m_station(station), m_dcp(station), m_ip(station) {}

void PnDevice::queue(Bytes frame, uint64_t dueMs) {
    Out o{dueMs, m_order++, std::move(frame)};
    // Kept in the order they fall due; equal times keep their order.
    auto at = std::upper_bound(m_out.begin(), m_out.end(), o, [](const Out& a, const Out& b) {
        return a.dueMs < b.dueMs || (a.dueMs == b.dueMs && a.order < b.order);
    });
    m_out.insert(at, std::move(o));
}

void PnDevice::receive(const Bytes& frame, uint64_t nowMs) {
    if (m_silent)
        return;
    for (TimedFrame& t : m_dcp.receive(frame, nowMs))
        queue(std::move(t.frame), t.dueMs);
    PnIp::Received r = m_ip.receive(frame);
    for (Bytes& reply : r.replies)
        queue(std::move(reply), nowMs);
}

std::vector<Bytes> PnDevice::takeDue(uint64_t nowMs) {
    std::vector<Bytes> due;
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
    for (std::string& l : m_dcp.takeLog())
        out.push_back(std::move(l));
    return out;
}

bool PnDevice::command(const std::string& line, std::string& error) {
    std::istringstream in(line);
    std::string word, arg;
    if (!(in >> word) || word[0] == '#')
        return true;
    in >> arg;
    if (word == "silent") {
        if (arg.empty() || arg == "on")
            m_silent = true;
        else if (arg == "off")
            m_silent = false;
        else {
            error = "silent: expected on or off, got '" + arg + "'";
            return false;
        }
        if (m_silent)
            m_out.clear();
        return true;
    }
    if (word == "normal") {
        m_silent = false;
        return true;
    }
    error = "unknown command: " + word;
    return false;
}

} // namespace simpn
