#include "canopen/stack/BusLog.h"

#include <chrono>

namespace canopen {

BusLog::~BusLog() { close(); }

bool BusLog::open(const std::string& path, std::string channel) {
    close();
    m_file = std::fopen(path.c_str(), "w");
    m_channel = std::move(channel);
    return m_file != nullptr;
}

void BusLog::close() {
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
}

std::string BusLog::line(const CanMessage& m, long long seconds, long microseconds, const std::string& channel) {
    char buf[96];
    int n = std::snprintf(buf, sizeof buf, "(%lld.%06ld) %s ", seconds, microseconds, channel.c_str());
    std::string s(buf, static_cast<size_t>(n > 0 ? n : 0));
    if (m.id & CANMSG_EXTENDED_FLAG)
        std::snprintf(buf, sizeof buf, "%08X#", static_cast<unsigned>(m.id & CANMSG_EXT_ID_MASK));
    else
        std::snprintf(buf, sizeof buf, "%03X#", static_cast<unsigned>(m.id & CANMSG_STD_ID_MASK));
    s += buf;
    const unsigned length = (m.dlc & 0xFF) > 8 ? 8 : (m.dlc & 0xFF);
    if (m.rtr & 1) {
        // A remote frame carries no data but asks for a length: the
        // can-utils write it behind the R unless it is 0 ("705#R1").
        s += 'R';
        if (length > 0)
            s += static_cast<char>('0' + length);
        return s;
    }
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", m.data[i]);
        s += buf;
    }
    return s;
}

void BusLog::write(const CanMessage& message) {
    if (!m_file)
        return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    const std::string text =
        line(message, static_cast<long long>(us / 1000000), static_cast<long>(us % 1000000), m_channel);
    std::fputs(text.c_str(), m_file);
    std::fputc('\n', m_file);
    // Complete up to the last frame if the process ends abruptly.
    std::fflush(m_file);
}

std::string BusLog::pathBeside(const std::string& tracePath) {
    const std::string tail = ".log";
    if (tracePath.size() >= tail.size() && tracePath.compare(tracePath.size() - tail.size(), tail.size(), tail) == 0)
        return tracePath.substr(0, tracePath.size() - tail.size()) + ".candump.log";
    return tracePath + ".candump.log";
}

} // namespace canopen
