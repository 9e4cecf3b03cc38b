/*
 * Maps a Driver value to an unopened port: the text before the first colon picks the back-end
 * class, and the caller opens it with the text after.
 */
#include "candriver/linux/LinuxCanPort.h"

#include "candriver/socketcan/SocketCanPort.h"
#include "candriver/socketcand/SocketcandPort.h"

namespace tamsel::candriver {

bool splitLinuxCanDriver(const std::string& driver, std::string& kind, std::string& address) {
    size_t colon = driver.find(':');
    if (colon == std::string::npos)
        return false;
    std::string k = driver.substr(0, colon);
    if (k != "socketcan" && k != "socketcand")
        return false;
    kind = k;
    address = driver.substr(colon + 1);
    return true;
}

std::unique_ptr<LinuxCanPort> createLinuxCanPort(const std::string& driver, std::string* error) {
    std::string kind, address;
    if (!splitLinuxCanDriver(driver, kind, address)) {
        if (error)
            *error = "\"" + driver + "\" is neither socketcan:IFACE nor socketcand:HOST:PORT/BUS";
        return nullptr;
    }
    if (kind == "socketcan")
        return std::make_unique<SocketCanPort>();
    return std::make_unique<SocketcandPort>();
}

} // namespace tamsel::candriver
