// The non-volatile memory of a simulated device: stored values in a small
// text file, one "INDEXsubSUB=HEX BYTES" line per value, and the node id
// and bit rate the layer setting services stored ("lss-node-id=12",
// "lss-bit-rate=1000"), written atomically (temporary file and rename).
// Storing the one keeps the other.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "sim/model/ObjectDictionary.h"

namespace simdev {

using StoredValues = std::map<std::pair<uint16_t, uint8_t>, Bytes>;

// What the layer setting services stored; nothing where they stored none.
struct StoredLss {
    std::optional<uint8_t> nodeId;
    std::optional<unsigned> kbit;
};

class ParameterStore {
public:
    explicit ParameterStore(std::string path) : m_path(std::move(path)) {}
    const std::string& path() const { return m_path; }
    // A missing file is an empty store. Unreadable lines are skipped.
    StoredValues load() const;
    bool save(const StoredValues& values, std::string& error) const;
    StoredLss loadLss() const;
    bool saveLss(const StoredLss& lss, std::string& error) const;

private:
    bool write(const StoredValues& values, const StoredLss& lss, std::string& error) const;
    std::string m_path;
};

} // namespace simdev
