// Small helpers shared by the SDO tests: frames written the way the
// standard's tables print them, and a map-backed object dictionary.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "canopen/stack/CanFrame.h"
#include "canopen/stack/SdoAbort.h"
#include "canopen/stack/SdoServer.h"

namespace sdotest {

using canopen::CanFrame;
using Bytes = std::vector<uint8_t>;

// Copies at most the first eight bytes into data, while info receives the full byte count. For
// example, F(0x601, {0x40, 0x00, 0x10, 0x00}) gives identifier 0x601 and info 4.
inline CanFrame F(uint32_t id, Bytes b) {
    CanFrame f;
    f.identifier = id;
    for (size_t i = 0; i < b.size() && i < 8; ++i)
        f.data[i] = b[i];
    f.info = static_cast<uint32_t>(b.size());
    return f;
}

// Prints the identifier as at least three hex digits, then " RTR" for a remote frame, then the
// length in brackets, then each data byte unless the frame is remote. An example is "601 [4] 40 00
// 10 00".
inline std::string Hex(const CanFrame& f) {
    char buf[80];
    int n = snprintf(buf, sizeof buf, "%03X%s [%u]", f.id(), f.remote() ? " RTR" : "", f.length());
    std::string s(buf, static_cast<size_t>(n));
    if (!f.remote())
        for (int i = 0; i < f.length(); ++i) {
            snprintf(buf, sizeof buf, " %02X", f.data[static_cast<size_t>(i)]);
            s += buf;
        }
    return s;
}

// Maps each frame through the single-frame Hex, so tests compare vectors of strings and a failure
// shows readable frames.
inline std::vector<std::string> Hex(const std::vector<CanFrame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames)
        out.push_back(Hex(f));
    return out;
}

// Object dictionary of a few entries; access rights per entry.
class MapDictionary : public canopen::SdoObjectAccess {
public:
    // One dictionary object. It is both readable and writable unless a test clears a flag.
    struct Entry {
        Bytes value;
        bool readable = true;
        bool writable = true;
    };
    // Keyed by (index, subindex), so each subindex is its own entry.
    std::map<std::pair<uint16_t, uint8_t>, Entry> entries;
    // operator[] creates a missing entry as empty, readable and writable, so tests add objects
    // just by assigning through at().
    Entry& at(uint16_t index, uint8_t sub) { return entries[{index, sub}]; }

    // Returns kNoObject for a missing entry and kWriteOnly for an unreadable one. Otherwise it
    // copies the bytes and returns 0.
    uint32_t sdoRead(uint16_t index, uint8_t sub, std::vector<uint8_t>& value) override {
        auto it = entries.find({index, sub});
        if (it == entries.end())
            return canopen::abort_code::kNoObject;
        if (!it->second.readable)
            return canopen::abort_code::kWriteOnly;
        value = it->second.value;
        return 0;
    }
    // The optional size argument is ignored. Only existence and the writable flag decide the
    // result.
    uint32_t sdoCheckWrite(uint16_t index, uint8_t sub, std::optional<uint32_t>) override {
        auto it = entries.find({index, sub});
        if (it == entries.end())
            return canopen::abort_code::kNoObject;
        return it->second.writable ? 0 : canopen::abort_code::kReadOnly;
    }
    // Creates the entry if it is missing and always returns 0. Existence and rights are checked
    // only in sdoCheckWrite.
    uint32_t sdoWrite(uint16_t index, uint8_t sub, const uint8_t* data, uint32_t size) override {
        entries[{index, sub}].value.assign(data, data + size);
        return 0;
    }
};

} // namespace sdotest
