// The non-volatile memory of a simulated device: stored values in a small
// text file, one "INDEXsubSUB=HEX BYTES" line per value, written
// atomically (temporary file and rename).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "sim/model/ObjectDictionary.h"

namespace simdev {

using StoredValues = std::map<std::pair<uint16_t, uint8_t>, Bytes>;

class ParameterStore {
public:
    explicit ParameterStore(std::string path) : m_path(std::move(path)) {}
    const std::string& path() const { return m_path; }
    // A missing file is an empty store. Unreadable lines are skipped.
    StoredValues load() const;
    bool save(const StoredValues& values, std::string& error) const;

private:
    std::string m_path;
};

} // namespace simdev
