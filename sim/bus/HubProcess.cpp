#include "sim/bus/HubProcess.h"

#include <cstdlib>

namespace tamsel::hub {

bool HubProcess::start(const std::string& program, const std::vector<std::string>& args, std::string* error,
                       uint32_t timeoutMs) {
    stop();
    std::vector<std::string> argv{program, "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string why;
    if (!m_child.start(argv, &why)) {
        if (error)
            *error = why;
        return false;
    }
    const auto line = m_child.readLine(timeoutMs);
    // The port is all the hub says that matters here: its output is not
    // read any further.
    m_child.closeOutput();
    const std::string text = line.value_or("");
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str(), &end, 10);
    if (!line || end == text.c_str() || *end != '\0' || port == 0 || port > 65535) {
        if (error)
            *error = "no port from " + program + " (got \"" + text + "\")";
        stop();
        return false;
    }
    m_port = uint16_t(port);
    return true;
}

int HubProcess::stop() {
    if (m_child.pid() <= 0)
        return -1;
    m_port = 0;
    return m_child.stop();
}

std::string HubProcess::address(const std::string& bus) const {
    return "127.0.0.1:" + std::to_string(m_port) + "/" + bus;
}

} // namespace tamsel::hub
