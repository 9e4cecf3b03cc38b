/*
 * Keeps stored parameters in one text file: lines of the form index, 'sub', subindex, '=', then
 * hex bytes, plus optional lss-node-id and lss-bit-rate lines. load and loadLss each parse the
 * whole file and skip lines they do not recognise. save and saveLss both go through write,
 * rereading the other kind of entry first so that neither wipes out the other's lines.
 */
#include "sim/model/ParameterStore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace simdev {

StoredValues ParameterStore::load() const {
    StoredValues out;
    // A missing or unreadable file yields an empty result.
    std::ifstream in(m_path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        unsigned index = 0, sub = 0;
        int used = 0;
        // E.g. "6081sub00=E8 03" gives index 0x6081, sub 0, bytes E8 03; %n is not counted in the
        // return value, and used stays 0 when '=' is never reached.
        if (std::sscanf(line.c_str(), "%4xsub%2x=%n", &index, &sub, &used) != 2 || used == 0)
            continue;
        Bytes value;
        std::istringstream bytes(line.substr(static_cast<size_t>(used)));
        std::string hex;
        bool ok = true;
        while (bytes >> hex) {
            char* end = nullptr;
            unsigned long b = std::strtoul(hex.c_str(), &end, 16);
            // Every token must be whole hex no larger than FF; one bad token drops the whole line,
            // while nothing after '=' stores an empty value.
            if (*end != '\0' || b > 0xFF) {
                ok = false;
                break;
            }
            value.push_back(static_cast<uint8_t>(b));
        }
        if (ok)
            out[{static_cast<uint16_t>(index), static_cast<uint8_t>(sub)}] = value;
    }
    return out;
}

StoredLss ParameterStore::loadLss() const {
    StoredLss out;
    std::ifstream in(m_path);
    std::string line;
    while (std::getline(in, line)) {
        unsigned v = 0;
        char end = 0;
        // A trailing %c match makes sscanf return 2, so any text after the number rejects the
        // line; the last valid line of each kind wins.
        if (std::sscanf(line.c_str(), "lss-node-id=%u%c", &v, &end) == 1 && ((v >= 1 && v <= 127) || v == 255))
            out.nodeId = static_cast<uint8_t>(v);
        else if (std::sscanf(line.c_str(), "lss-bit-rate=%u%c", &v, &end) == 1 && v > 0)
            out.kbit = v;
    }
    return out;
}

bool ParameterStore::save(const StoredValues& values, std::string& error) const {
    return write(values, loadLss(), error);
}

bool ParameterStore::saveLss(const StoredLss& lss, std::string& error) const { return write(load(), lss, error); }

bool ParameterStore::write(const StoredValues& values, const StoredLss& lss, std::string& error) const {
    // Written to a temporary file and renamed over the target, so the file holds either the old or
    // the new content in full.
    const std::string tmp = m_path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) {
            error = "cannot write " + tmp + ": " + std::strerror(errno);
            return false;
        }
        out << "# stored parameters of a simulated drive\n";
        char head[16];
        for (const auto& [key, value] : values) {
            // Same layout load parses; 16 bytes holds the 10 characters plus the terminator.
            std::snprintf(head, sizeof head, "%04Xsub%02X=", key.first, key.second);
            out << head;
            for (size_t i = 0; i < value.size(); ++i) {
                char b[4];
                std::snprintf(b, sizeof b, i ? " %02X" : "%02X", value[i]);
                out << b;
            }
            out << '\n';
        }
        if (lss.nodeId)
            out << "lss-node-id=" << static_cast<unsigned>(*lss.nodeId) << '\n';
        if (lss.kbit)
            out << "lss-bit-rate=" << *lss.kbit << '\n';
        out.flush();
        // Checked after flush so that a failed buffered write is reported.
        if (!out) {
            error = "cannot write " + tmp;
            return false;
        }
    }
    if (std::rename(tmp.c_str(), m_path.c_str()) != 0) {
        error = "cannot replace " + m_path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace simdev
