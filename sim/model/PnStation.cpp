/*
 * Keeps the station's current name and IP suite, its factory values, and the permanent values that
 * are mirrored in a key=value store file. The constructor loads the store over the factory values.
 * setName, setIp and resetToFactory change the current and permanent values, then rewrite the
 * whole store through save.
 */
#include "sim/model/PnStation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace simpn {

std::string formatIp(uint32_t ip) {
    char t[20];
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    return t;
}

bool parseIp(const std::string& text, uint32_t& ip) {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        return false;
    ip = a << 24 | b << 16 | c << 8 | d;
    return true;
}

PnStation::PnStation(Mac mac, std::string name, IpSuite ip, std::string storePath)
    : m_mac(mac), m_name(name), m_ip(ip), m_factoryName(std::move(name)), m_factoryIp(ip),
      m_storePath(std::move(storePath)) {
    if (m_storePath.empty())
        return;
    std::ifstream in(m_storePath);
    // A missing file gives no lines, so the factory values stay; a repeated key overwrites the
    // earlier one.
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        uint32_t v = 0;
        if (key == "name") {
            m_storedName = true;
            m_permanentName = value;
        } else if (key == "ip" && parseIp(value, v)) {
            m_storedIp = true;
            m_permanentIp.ip = v;
        } else if (key == "mask" && parseIp(value, v)) {
            m_permanentIp.mask = v;
        } else if (key == "gateway" && parseIp(value, v)) {
            m_permanentIp.gateway = v;
        }
    }
    if (m_storedName)
        m_name = m_permanentName;
    if (m_storedIp)
        m_ip = m_permanentIp;
}

bool PnStation::save(std::string& error) const {
    if (m_storePath.empty())
        return true;
    std::ostringstream out;
    if (m_storedName)
        out << "name=" << m_permanentName << "\n";
    if (m_storedIp)
        out << "ip=" << formatIp(m_permanentIp.ip) << "\nmask=" << formatIp(m_permanentIp.mask)
            << "\ngateway=" << formatIp(m_permanentIp.gateway) << "\n";
    // The store is written to a side file and then renamed over the old one, so a failed write
    // leaves the previous store in place.
    const std::string temp = m_storePath + ".tmp";
    {
        // Closing this scope closes the file before the rename.
        std::ofstream f(temp, std::ios::trunc);
        f << out.str();
        if (!f.flush()) {
            error = "cannot write " + temp;
            return false;
        }
    }
    if (std::rename(temp.c_str(), m_storePath.c_str()) != 0) {
        error = "cannot replace " + m_storePath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool PnStation::setName(const std::string& name, bool permanent, std::string& error) {
    m_name = name;
    // A temporary name is forgotten at the next start: the store drops
    // its permanent one as well.
    m_storedName = permanent;
    m_permanentName = permanent ? name : std::string();
    return save(error);
}

bool PnStation::setIp(const IpSuite& ip, bool permanent, std::string& error) {
    m_ip = ip;
    m_storedIp = permanent;
    // A temporary set clears the permanent suite, so save writes no ip lines.
    m_permanentIp = permanent ? ip : IpSuite{};
    return save(error);
}

void PnStation::resetToFactory() {
    m_name = m_factoryName;
    m_ip = m_factoryIp;
    m_storedName = m_storedIp = false;
    // A failed save cannot be reported from here.
    std::string ignored;
    save(ignored);
}

} // namespace simpn
