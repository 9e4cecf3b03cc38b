// The LSS slave of a simulated device (CiA 305): its state (waiting or
// configuration), its active and pending node id and bit rate, and every
// service a master may ask of it: switch state global and selective,
// configure node-ID and bit timing, activate bit timing, store
// configuration, inquire identity and node-ID, identify remote slave,
// identify non-configured remote slave and the Fastscan.
//
// Requests come on 0x7E5, answers go on 0x7E4. The slave holds no
// identity of its own: the device passes its identity object with each
// request, and acts on what the slave reports back (a node id that became
// active, a bit rate to switch to, a configuration to store).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "sim/model/Frame.h"

namespace simdev {

inline constexpr uint32_t kLssRequestId = 0x7E5;
inline constexpr uint32_t kLssAnswerId = 0x7E4;
inline constexpr uint8_t kUnconfiguredNode = 255;

// The four values of the identity object (0x1018 subindices 1-4).
struct LssAddress {
    uint32_t vendor = 0, product = 0, revision = 0, serial = 0;
    uint32_t at(int part) const { return part == 0 ? vendor : part == 1 ? product : part == 2 ? revision : serial; }
};

// kbit/s of an index of table 0 of the bit timings (0 = 1000 ... 8 = 10);
// 0 for the reserved index 5 and beyond the table.
unsigned lssTableKbit(uint8_t index);

class LssSlave {
public:
    enum class State { Waiting, Configuration };

    // What a request asks of the device beyond the answer.
    struct Result {
        std::optional<Frame> answer;
        // The pending node id became the active one (an unconfigured
        // device switched back to waiting): the device resets its
        // communication with it.
        bool nodeIdActivated = false;
        // Activate bit timing: switch to pendingKbit() after this many
        // milliseconds, and send nothing for as long again.
        std::optional<uint16_t> switchDelayMs;
    };

    // Keeps the pending node id and bit rate: 0 stored, 1 store not
    // supported, 2 storage media access error.
    using Store = std::function<uint8_t(uint8_t nodeId, unsigned kbit)>;

    LssSlave(uint8_t nodeId, unsigned kbit) : m_active(nodeId), m_pending(nodeId), m_kbit(kbit), m_pendingKbit(kbit) {}

    void setStore(Store store) { m_store = std::move(store); }
    Result receive(const Frame& request, const LssAddress& identity);

    State state() const { return m_state; }
    uint8_t activeNodeId() const { return m_active; }
    uint8_t pendingNodeId() const { return m_pending; }
    unsigned kbit() const { return m_kbit; }
    unsigned pendingKbit() const { return m_pendingKbit; }
    // An unconfigured device (node id 255, active and pending) answers
    // the Fastscan and identify non-configured remote slave.
    bool unconfigured() const { return m_active == kUnconfiguredNode && m_pending == kUnconfiguredNode; }
    // The pending node id becomes the active one (NMT reset communication
    // of a configured device); the bit rate switch has taken place.
    void activatePendingNodeId() { m_active = m_pending; }
    void bitRateSwitched() { m_kbit = m_pendingKbit; }

private:
    Frame answer(std::initializer_list<uint8_t> bytes) const;
    Frame value(uint8_t cs, uint32_t v) const;

    State m_state = State::Waiting;
    uint8_t m_active, m_pending;
    unsigned m_kbit, m_pendingKbit;
    Store m_store;
    // Switch state selective: how many parts of the sequence matched so
    // far (0-4), identify remote slave likewise (0-6).
    int m_selective = 0;
    int m_identify = 0;
    uint32_t m_identifyLow = 0;
    // Fastscan: the part of the identity compared next.
    uint8_t m_lssPos = 0;
};

} // namespace simdev
