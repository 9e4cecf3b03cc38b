/*
 * Runs a simulated CANopen slave on top of an object dictionary: incoming frames go to receive(),
 * timers advance in tick(), and every frame the device sends is put in a due-time-ordered queue
 * that takeDue() drains. NMT state, the PDO tables rebuilt from the communication and mapping
 * objects, heartbeat and guarding timers, and the fault knobs are shared across these paths. SDO
 * requests come back into the slave through the SdoTarget methods, where writes to PDO parameters
 * rebuild the PDO tables. Reset node reloads every value before reset communication reloads the
 * communication area and sends boot-up. Callers must call powerOn before the first receive or
 * tick.
 */
#include "sim/model/CanopenSlave.h"

#include <algorithm>
#include <cstdio>

namespace simdev {

namespace {

// Tick differences wrap like the 32-bit millisecond counter they come from.
bool reached(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

// CiA 301 error register bit of an emergency error code's class.
uint8_t errorClassBit(uint16_t code) {
    // The top nibble of the code selects the class, e.g. 0x3210 gives 0x04 (voltage).
    switch (code >> 12) {
    case 0x2:
        return 0x02; // current
    case 0x3:
        return 0x04; // voltage
    case 0x4:
        return 0x08; // temperature
    case 0x8:
        return 0x10; // communication
    case 0xF:
        // 0xFF01 lies in the 0xFFxx range and gives 0x80, while 0xF001 falls back to the generic
        // bit.
        return (code & 0xFF00) == 0xFF00 ? 0x80 : 0x01; // device specific / additional functions
    default:
        return 0x01; // generic
    }
}

// An inclusive range of object indices.
struct Area {
    uint16_t first, last;
};
// The parameter groups of the store and restore subindices: 1 all,
// 2 communication, 3 application (device profile), 4 and above
// manufacturer-specific.
Area areaOf(uint8_t sub) {
    // Any subindex other than 1 to 3, including 0, falls to the manufacturer-specific range.
    switch (sub) {
    case 1:
        return {0x0000, 0xFFFF};
    case 2:
        return {0x1000, 0x1FFF};
    case 3:
        return {0x6000, 0x9FFF};
    default:
        return {0x2000, 0x5FFF};
    }
}

// Covers both communication and mapping parameters, for receive (0x14xx to 0x17xx) and transmit
// (0x18xx to 0x1Bxx) PDOs.
bool isPdoParameter(uint16_t index) { return index >= 0x1400 && index <= 0x1BFF; }

} // namespace

// m_sdo holds a reference to this object as its SdoTarget; m_hasStore is set from the path because
// the ParameterStore cannot answer that itself.
CanopenSlave::CanopenSlave(uint8_t nodeId, LoadedEds eds, std::string storePath)
    : m_nodeId(nodeId), m_od(std::move(eds.od)), m_identity(std::move(eds.identity)), m_store(storePath),
      m_hasStore(!storePath.empty()), m_sdo(*this), m_lss(nodeId, 1000) {
    // Defaults to 1000 kbit/s until the caller picks another rate before powerOn.
    setBitRate(1000);
}

std::vector<std::string> CanopenSlave::takeLog() {
    std::vector<std::string> out;
    // Swapping leaves m_log empty, so each message is handed out once.
    out.swap(m_log);
    return out;
}

// An absent or non-numeric entry yields the fallback, e.g. 0x600 + node id for the SDO receive
// identifier.
uint32_t CanopenSlave::cobId(uint16_t index, uint8_t sub, uint32_t fallback) const {
    auto v = m_od.unsignedValue(index, sub);
    return v ? static_cast<uint32_t>(*v) : fallback;
}

void CanopenSlave::loadValues(uint16_t first, uint16_t last) {
    // Resets to defaults first so that values removed from the store by a restore command revert.
    m_od.resetToDefaults(first, last);
    if (!m_hasStore)
        return;
    // Stored keys outside the range, or naming a subobject the dictionary lacks, are skipped.
    for (const auto& [key, value] : m_store.load()) {
        if (key.first < first || key.first > last)
            continue;
        if (SubObject* s = m_od.find(key.first, key.second))
            s->value = value;
    }
}

void CanopenSlave::powerOn(uint32_t nowMs) {
    m_nowMs = nowMs;
    resetNode(nowMs);
}

void CanopenSlave::resetNode(uint32_t nowMs) {
    // Reloads every area from defaults and the store.
    loadValues(0x0000, 0xFFFF);
    // The error register starts cleared after a reset.
    m_od.setUnsigned(0x1001, 0, 0);
    // The application sees the reloaded values before the communication reset starts PDOs and
    // boot-up.
    if (m_app)
        m_app->reset(nowMs);
    resetCommunication(nowMs);
}

void CanopenSlave::resetCommunication(uint32_t nowMs) {
    // Runs before the reload so that the communication values and identifiers below follow a node
    // id set through LSS.
    applyPendingNodeId();
    // A reset node has loaded every value already; loading the
    // communication area again gives the same values.
    loadValues(0x1000, 0x1FFF);
    // Drops any SDO transfer that was in progress.
    m_sdo.reset();
    m_guardToggle = 0;
    m_lifeGuarding = false;
    m_lifeGuardingLost = false;
    m_nmt = NmtState::BootUp;
    // Reads the reloaded PDO objects; PDOs whose identifier and mapping are unchanged keep their
    // run-time state.
    rebuildPdos(nowMs);
    if (!configured()) {
        // Without a node id the device stays in initialisation: no boot-up,
        // no heartbeat, nothing but the layer setting services.
        m_heartbeatMs = 0;
        return;
    }
    // Boot-up: the identifier of node guarding with one data byte 0.
    queue(Frame::make(0x700u + m_nodeId, {0x00}), nowMs);
    m_nmt = NmtState::PreOperational;
    // A heartbeat time of 0 or a missing 0x1017 disables the heartbeat, and the first one is due
    // one period after boot-up.
    m_heartbeatMs = static_cast<uint32_t>(m_od.unsignedValue(0x1017, 0).value_or(0));
    m_nextHeartbeatMs = nowMs + m_heartbeatMs;
}

void CanopenSlave::enterState(NmtState s, uint32_t nowMs) {
    // Entering the current state again does nothing, so a repeated start command does not re-arm
    // the PDOs.
    if (s == m_nmt)
        return;
    m_nmt = s;
    // An SDO transfer does not survive STOPPED.
    if (s == NmtState::Stopped)
        m_sdo.reset();
    if (s == NmtState::Operational) {
        // Event-driven PDOs go out once on entering, then on change.
        for (Pdo& p : m_tpdos) {
            p.lastSent.reset();
            p.syncCount = 0;
            p.eventDue = false;
            // Clearing lastSent makes tick() send each event-driven PDO once on entering.
            p.nextEventMs = nowMs + p.eventMs;
        }
        for (Pdo& p : m_rpdos) {
            // Data received before the state change is not applied at the next SYNC.
            p.held.reset();
            p.syncCount = 0;
        }
    }
}

void CanopenSlave::queue(const Frame& f, uint32_t dueMs) {
    // Keep the queue ordered by due time; equal times keep their order.
    auto it = m_out.end();
    // Walks back past entries due strictly later, compared wrap-aware: queuing 20 into due times
    // [10, 20, 30] lands between the 20 and the 30.
    while (it != m_out.begin() && static_cast<int32_t>(std::prev(it)->dueMs - dueMs) > 0)
        --it;
    m_out.insert(it, Outgoing{f, dueMs});
}

std::vector<Frame> CanopenSlave::takeDue(uint32_t nowMs) {
    std::vector<Frame> out;
    // Around a bit rate switch the device holds back what it would send.
    if (m_quiet && !reached(nowMs, m_quietUntilMs))
        return out;
    m_quiet = false;
    while (!m_out.empty() && reached(nowMs, m_out.front().dueMs)) {
        // With the silent knob, due frames are still removed, so they are lost rather than
        // delayed.
        if (!m_knobs.silent)
            out.push_back(m_out.front().frame);
        m_out.pop_front();
    }
    return out;
}

uint32_t CanopenSlave::msUntilNextEvent(uint32_t nowMs) const {
    // An overdue frame, heartbeat or bit rate switch gives 0, so the caller runs again at once.
    uint32_t wait = 10; // PDO timers, life guarding and SDO timeouts are checked this often
    if (!m_out.empty()) {
        int32_t d = static_cast<int32_t>(m_out.front().dueMs - nowMs);
        wait = std::min<uint32_t>(wait, d > 0 ? static_cast<uint32_t>(d) : 0);
    }
    if (m_heartbeatMs) {
        int32_t d = static_cast<int32_t>(m_nextHeartbeatMs - nowMs);
        wait = std::min<uint32_t>(wait, d > 0 ? static_cast<uint32_t>(d) : 0);
    }
    if (m_switchAtMs) {
        int32_t d = static_cast<int32_t>(*m_switchAtMs - nowMs);
        wait = std::min<uint32_t>(wait, d > 0 ? static_cast<uint32_t>(d) : 0);
    }
    return wait;
}

void CanopenSlave::receive(const Frame& f, uint32_t nowMs) {
    m_nowMs = nowMs;
    // Frames with 29-bit identifiers are ignored entirely.
    if (f.extended)
        return;
    // LSS is handled before the configured check, because it is the only service an unconfigured
    // node answers.
    if (f.id == kLssRequestId && !f.rtr) {
        handleLss(f, nowMs);
        return;
    }
    if (!configured())
        return;
    // NMT commands are handled in any state, STOPPED included.
    if (f.id == 0x000) {
        if (!f.rtr)
            handleNmt(f, nowMs);
        return;
    }
    if (f.id == 0x700u + m_nodeId) {
        // A data frame here would be another node with our id; only the
        // remote request is guarding, answered by a device that has the
        // guarding objects (CiA 301: a device without them does not
        // support node guarding).
        if (f.rtr && m_od.find(0x100C, 0) && m_od.find(0x100D, 0))
            handleGuarding(nowMs);
        return;
    }
    // From here on only PRE-OPERATIONAL and OPERATIONAL nodes answer, so SDO and SYNC are ignored
    // while stopped.
    if (m_nmt == NmtState::Stopped || m_nmt == NmtState::BootUp)
        return;

    // Only the 11-bit identifier is compared, so the flag bits of 0x1200 do not affect the match.
    const uint32_t sdoRx = cobId(0x1200, 1, 0x600u + m_nodeId) & 0x7FF;
    if (f.id == sdoRx && !f.rtr) {
        // The fault knobs are passed to the server before every request, so changes take effect on
        // the next frame.
        m_sdo.setWrongToggle(m_knobs.wrongToggleSdo);
        BlockFaults block;
        block.refuse = m_knobs.noBlock;
        block.loseSegment = m_knobs.lostSegment;
        block.badCrc = m_knobs.badCrc;
        block.wrongBlockSize = m_knobs.wrongBlockSize;
        m_sdo.setBlockFaults(block);
        // One request can produce several answer frames, for example during a block upload.
        for (const SdoData& answer : m_sdo.request(f.data.data(), f.dlc, nowMs))
            sendSdo(answer, nowMs);
        return;
    }
    // The SYNC identifier defaults to 0x80 when 0x1005 is absent.
    const uint32_t sync = cobId(0x1005, 0, 0x80) & 0x7FF;
    if (f.id == sync && !f.rtr) {
        onSync(nowMs);
        return;
    }
    // PDOs in either direction are only processed when OPERATIONAL.
    if (m_nmt != NmtState::Operational)
        return;
    for (Pdo& p : m_rpdos) {
        if (!p.valid || f.rtr || f.id != p.cobId)
            continue;
        // A longer frame is accepted, and bytes beyond the mapping are ignored by applyRpdo.
        if (f.dlc < p.byteLength) {
            // CiA 301: PDO not processed due to length error.
            emergency(0x8210, std::nullopt, {}, nowMs);
            return;
        }
        Bytes data(f.data.begin(), f.data.begin() + f.dlc);
        // Synchronous types 0 to 240 wait for the next SYNC, and a newer frame replaces older held
        // data; other types are written at once.
        if (p.type <= 240)
            p.held = data;
        else
            applyRpdo(p, data);
        return;
    }
    for (Pdo& p : m_tpdos) {
        if (!p.valid || !f.rtr || f.id != p.cobId)
            continue;
        if (!p.rtrAllowed)
            return;
        // Type 252 answers with the value sampled at the last SYNC, or samples now if no SYNC has
        // come yet.
        sendTpdo(p, p.type == 252 && !p.sampled.empty() ? p.sampled : samplePdo(p), nowMs);
        return;
    }
}

void CanopenSlave::handleNmt(const Frame& f, uint32_t nowMs) {
    // Needs the command specifier and node id bytes; node 0 addresses all nodes.
    if (f.dlc < 2)
        return;
    const uint8_t cs = f.data[0], node = f.data[1];
    if (node != 0 && node != m_nodeId)
        return;
    switch (cs) {
    case 0x01:
        enterState(NmtState::Operational, nowMs);
        break;
    case 0x02:
        enterState(NmtState::Stopped, nowMs);
        break;
    case 0x80:
        enterState(NmtState::PreOperational, nowMs);
        break;
    case 0x81:
        resetNode(nowMs);
        break;
    case 0x82:
        resetCommunication(nowMs);
        break;
    default:
        break;
    }
}

void CanopenSlave::handleGuarding(uint32_t nowMs) {
    // Bit 7 is the toggle and the rest is the NMT state, so the first answer while operational is
    // 0x05 and the next is 0x85.
    const uint8_t answer = static_cast<uint8_t>((m_guardToggle << 7) | static_cast<uint8_t>(m_nmt));
    // The wrongToggleGuard knob keeps the toggle fixed, so every answer repeats the same bit.
    if (!m_knobs.wrongToggleGuard)
        m_guardToggle ^= 1;
    // The lateMs knob delays the answer past its due time.
    queue(Frame::make(0x700u + m_nodeId, {answer}), nowMs + m_knobs.lateMs);
    m_lifeGuarding = true;
    m_lastGuardMs = nowMs;
    // The first guard request after a life guarding event sends an error-reset emergency.
    if (m_lifeGuardingLost) {
        m_lifeGuardingLost = false;
        // Clears the communication bit; if only the generic bit is left, the register is cleared
        // too.
        uint8_t reg = static_cast<uint8_t>(m_od.unsignedValue(0x1001, 0).value_or(0) & ~0x10u);
        if (reg == 0x01)
            reg = 0;
        emergency(0x0000, reg, {}, nowMs);
    }
}

void CanopenSlave::sendSdo(const SdoData& d, uint32_t nowMs) {
    // The SDO transmit identifier defaults to 0x580 + node id.
    const uint32_t tx = cobId(0x1200, 2, 0x580u + m_nodeId) & 0x7FF;
    Frame f;
    f.id = tx;
    // The shortFrames knob sends SDO answers with only four data bytes.
    f.dlc = m_knobs.shortFrames ? 4 : 8;
    std::copy(d.begin(), d.end(), f.data.begin());
    queue(f, nowMs + m_knobs.lateMs);
    // The duplicate knob sends every answer twice, back to back.
    if (m_knobs.duplicate)
        queue(f, nowMs + m_knobs.lateMs);
}

void CanopenSlave::emergency(uint16_t code, std::optional<uint8_t> errorRegister,
                             const std::array<uint8_t, 5>& manufacturer, uint32_t nowMs) {
    uint8_t reg;
    if (errorRegister)
        reg = *errorRegister;
    else if (code == 0)
        reg = 0;
    else
        reg = static_cast<uint8_t>(m_od.unsignedValue(0x1001, 0).value_or(0) | errorClassBit(code) | 0x01);
    m_od.setUnsigned(0x1001, 0, reg);
    // The error history keeps the newest code first.
    if (const Object* hist = m_od.object(0x1003); hist && code != 0) {
        // The deepest history entry is the highest subindex the object defines.
        uint8_t highest = 0;
        for (const auto& [sub, s] : hist->subs)
            highest = std::max(highest, sub);
        // Shifts from the end toward the front so no entry is overwritten before it is copied:
        // with subindices up to 4, entry 3 goes to 4, 2 to 3 and 1 to 2, then the new code goes to
        // 1.
        for (uint8_t s = highest; s > 1; --s) {
            if (const SubObject* prev = m_od.find(0x1003, static_cast<uint8_t>(s - 1)))
                m_od.setRaw(0x1003, s, prev->value);
        }
        m_od.setUnsigned(0x1003, 1, code);
        uint64_t count = m_od.unsignedValue(0x1003, 0).value_or(0);
        // The entry count grows with each error until it reaches the number of entries.
        if (count < highest)
            m_od.setUnsigned(0x1003, 0, count + 1);
    }
    // The register and history above are updated even when the message itself is not sent.
    if (m_nmt != NmtState::PreOperational && m_nmt != NmtState::Operational) {
        char text[64];
        std::snprintf(text, sizeof text, "emergency 0x%04X not sent: the node is stopped", code);
        log(text);
        return;
    }
    const uint32_t cob = cobId(0x1014, 0, 0x80u + m_nodeId);
    // Bit 31 of 0x1014 marks the emergency object invalid.
    if (cob & 0x80000000u)
        return; // emergency object not valid
    queue(Frame::make(cob & 0x7FF, {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), reg, manufacturer[0],
                                    manufacturer[1], manufacturer[2], manufacturer[3], manufacturer[4]}),
          nowMs);
}

void CanopenSlave::tick(uint32_t nowMs) {
    m_nowMs = nowMs;
    if (m_app)
        m_app->tick(nowMs);
    // An SDO timeout produces an abort frame.
    if (auto a = m_sdo.tick(nowMs))
        sendSdo(*a, nowMs);

    if (m_heartbeatMs && reached(nowMs, m_nextHeartbeatMs)) {
        queue(Frame::make(0x700u + m_nodeId, {static_cast<uint8_t>(m_nmt)}), nowMs);
        // Advances by whole periods to keep the rhythm; if the tick came more than a period late,
        // the schedule restarts from now instead of sending a burst.
        m_nextHeartbeatMs += m_heartbeatMs;
        if (reached(nowMs, m_nextHeartbeatMs))
            m_nextHeartbeatMs = nowMs + m_heartbeatMs;
    }

    // Life guarding: once the master guards us, a silence longer than
    // guard time x life time factor is a life guarding event.
    const uint64_t lifeTime = m_od.unsignedValue(0x100C, 0).value_or(0) * m_od.unsignedValue(0x100D, 0).value_or(0);
    // Guard time 100 ms and factor 3 give 300 ms; 301 ms without a guard request raises one event,
    // which stays raised until the next request.
    if (m_lifeGuarding && lifeTime && !m_lifeGuardingLost && static_cast<uint32_t>(nowMs - m_lastGuardMs) > lifeTime) {
        m_lifeGuardingLost = true;
        emergency(0x8130, std::nullopt, {}, nowMs);
    }

    if (m_nmt != NmtState::Operational)
        return;
    for (Pdo& p : m_tpdos) {
        if (!p.valid || p.map.empty())
            continue;
        // Only event-driven types 254 and 255 are handled here; the others are handled in onSync.
        if (p.type < 254)
            continue;
        if (p.eventMs && reached(nowMs, p.nextEventMs))
            p.eventDue = true;
        // Rounds the inhibit time up to whole milliseconds: 15 × 100 µs gives 2 ms.
        const uint32_t inhibitMs = (p.inhibit100us + 9u) / 10u;
        if (p.lastSent && static_cast<uint32_t>(nowMs - p.lastSentMs) < inhibitMs)
            continue;
        Bytes data = samplePdo(p);
        // Sends on the first chance after entering OPERATIONAL, when the data changed, or when the
        // event timer ran out.
        if (!p.lastSent || *p.lastSent != data || p.eventDue)
            sendTpdo(p, data, nowMs);
    }
}

void CanopenSlave::onSync(uint32_t nowMs) {
    if (m_nmt != NmtState::Operational)
        return;
    // Receive PDOs of every synchronous type (0-240) take effect at the
    // next SYNC; only transmit PDOs count SYNCs.
    for (Pdo& p : m_rpdos) {
        if (!p.valid || p.type > 240 || !p.held)
            continue;
        applyRpdo(p, *p.held);
        p.held.reset();
    }
    for (Pdo& p : m_tpdos) {
        if (!p.valid || p.map.empty())
            continue;
        // Type 0 samples at every SYNC but sends only when the data changed.
        if (p.type == 0) {
            Bytes data = samplePdo(p);
            if (!p.lastSent || *p.lastSent != data)
                sendTpdo(p, data, nowMs);
        } else if (p.type <= 240) {
            // Type n sends at every n-th SYNC: with type 3 the count runs 1, 2, 3 and sends on the
            // third.
            if (++p.syncCount >= p.type) {
                p.syncCount = 0;
                sendTpdo(p, samplePdo(p), nowMs);
            }
        } else if (p.type == 252) {
            // Type 252 only samples here; a remote request sends it.
            p.sampled = samplePdo(p);
        }
    }
}

Bytes CanopenSlave::samplePdo(const Pdo& p) const {
    Bytes out;
    for (const MapEntry& e : p.map) {
        // Entries are whole bytes; mappable() rejects other bit lengths.
        const unsigned n = e.bits / 8;
        const SubObject* s = m_od.find(e.index, e.sub);
        for (unsigned i = 0; i < n; ++i)
            out.push_back(s && i < s->value.size() ? s->value[i] : 0);
    }
    return out;
}

void CanopenSlave::applyRpdo(const Pdo& p, const Bytes& data) {
    size_t pos = 0;
    for (const MapEntry& e : p.map) {
        const unsigned n = e.bits / 8;
        // Stops at the first entry the data cannot fill, leaving that entry and the ones after it
        // unwritten.
        if (pos + n > data.size())
            break;
        // A dummy entry still consumes its bytes.
        if (e.index >= 0x1000) { // indices below are dummy entries
            m_od.setRaw(e.index, e.sub,
                        Bytes(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + n)));
            if (m_app)
                m_app->written(e.index, e.sub, m_nowMs);
        }
        pos += n;
    }
}

void CanopenSlave::sendTpdo(Pdo& p, const Bytes& data, uint32_t nowMs) {
    Frame f;
    f.id = p.cobId;
    // Data longer than eight bytes is cut to fit the frame.
    f.dlc = static_cast<uint8_t>(std::min<size_t>(data.size(), 8));
    std::copy(data.begin(), data.begin() + f.dlc, f.data.begin());
    queue(f, nowMs);
    p.lastSent = data;
    p.lastSentMs = nowMs;
    p.eventDue = false;
    // Every send restarts the event timer, so a change-driven send also delays the next timer
    // event.
    p.nextEventMs = nowMs + p.eventMs;
}

bool CanopenSlave::mappable(uint32_t entry, bool transmit) const {
    // An entry packs index, subindex and bit length: 0x60410010 maps 16 bits of index 0x6041
    // subindex 0.
    const uint16_t index = static_cast<uint16_t>(entry >> 16);
    const uint8_t sub = static_cast<uint8_t>(entry >> 8);
    const uint8_t bits = static_cast<uint8_t>(entry);
    if (bits == 0 || bits % 8 != 0)
        return false;                       // this device maps whole bytes only
    if (index >= 0x0001 && index <= 0x0007) // dummy entries fill receive PDOs
        return !transmit && dtype::size(index) * 8 == bits;
    const SubObject* s = m_od.find(index, sub);
    if (!s || !s->pdoMappable)
        return false;
    if (dtype::size(s->dataType) * 8 != bits)
        return false;
    // A transmit PDO needs read access and a receive PDO needs write access.
    return transmit ? canRead(s->access) : canWrite(s->access);
}

uint32_t CanopenSlave::checkPdoWrite(uint16_t index, uint8_t sub, const Bytes& data) const {
    const uint64_t v = leValue(data);
    // Mapping objects are 0x1600 to 0x17FF and 0x1A00 and up; the rest of the PDO range holds
    // communication parameters.
    const bool mapping = (index >= 0x1600 && index <= 0x17FF) || index >= 0x1A00;
    const bool transmit = index >= 0x1800;
    if (!mapping) {
        // Subindex 2 is the transmission type; receive PDOs also refuse 252 and 253, which only
        // make sense when transmitting.
        if (sub == 2) {
            if (transmit && v >= 241 && v <= 251)
                return abort::kValueRange;
            if (!transmit && v >= 241 && v <= 253)
                return abort::kValueRange;
        }
        return 0;
    }
    // Activating a mapping by writing its count checks every entry up to the count and the total
    // length of at most 64 bits.
    if (sub == 0) {
        if (v > 64)
            return abort::kValueRange;
        unsigned bits = 0;
        for (unsigned i = 1; i <= v; ++i) {
            auto e = m_od.unsignedValue(index, static_cast<uint8_t>(i));
            if (!e || !mappable(static_cast<uint32_t>(*e), transmit))
                return abort::kNotMappable;
            bits += static_cast<uint8_t>(*e);
        }
        return bits > 64 ? abort::kPdoLength : 0;
    }
    // A single entry may be written as 0 without a check; any other value must be mappable.
    if (v != 0 && !mappable(static_cast<uint32_t>(v), transmit))
        return abort::kNotMappable;
    return 0;
}

void CanopenSlave::rebuildPdos(uint32_t nowMs) {
    // A PDO whose identifier and mapping stay as they were keeps what it
    // last sent, so that changing one PDO does not resend the others.
    std::vector<Pdo> oldT, oldR;
    oldT.swap(m_tpdos);
    oldR.swap(m_rpdos);
    // The matching old PDO must have the same number, identifier and identical entries; the event
    // timer carries over only if the event time is unchanged.
    auto carryOver = [](Pdo& p, const std::vector<Pdo>& old) {
        for (const Pdo& o : old) {
            if (o.number != p.number || o.cobId != p.cobId || o.map.size() != p.map.size())
                continue;
            bool same = true;
            for (size_t i = 0; i < o.map.size() && same; ++i)
                same =
                    o.map[i].index == p.map[i].index && o.map[i].sub == p.map[i].sub && o.map[i].bits == p.map[i].bits;
            if (!same)
                continue;
            p.lastSent = o.lastSent;
            p.lastSentMs = o.lastSentMs;
            p.sampled = o.sampled;
            p.held = o.held;
            p.syncCount = o.syncCount;
            if (p.eventMs == o.eventMs)
                p.nextEventMs = o.nextEventMs;
        }
    };
    // Walks PDO numbers 0 to 511 and builds an entry only for those whose communication object
    // exists, receive before transmit.
    for (unsigned n = 0; n < 512; ++n) {
        for (bool transmit : {false, true}) {
            const uint16_t comm = static_cast<uint16_t>((transmit ? 0x1800 : 0x1400) + n);
            const uint16_t map = static_cast<uint16_t>(comm + 0x200);
            if (!m_od.object(comm))
                continue;
            Pdo p;
            p.transmit = transmit;
            p.number = n;
            // A missing subindex 1 yields an invalid PDO through the bit 31 fallback; bit 30
            // forbids remote requests.
            const uint32_t cob = cobId(comm, 1, 0x80000000u);
            p.valid = !(cob & 0x80000000u);
            p.rtrAllowed = !(cob & 0x40000000u);
            p.cobId = cob & 0x7FF;
            // The transmission type defaults to 255 (event-driven).
            p.type = static_cast<uint8_t>(m_od.unsignedValue(comm, 2).value_or(255));
            p.inhibit100us = static_cast<uint16_t>(m_od.unsignedValue(comm, 3).value_or(0));
            p.eventMs = static_cast<uint16_t>(m_od.unsignedValue(comm, 5).value_or(0));
            const uint64_t count = m_od.unsignedValue(map, 0).value_or(0);
            unsigned bits = 0;
            // Mapping stops at the count, at 64 entries, at the first missing entry, or at the
            // first entry that is not mappable or pushes the total past 64 bits.
            for (unsigned i = 1; i <= count && i <= 64; ++i) {
                auto e = m_od.unsignedValue(map, static_cast<uint8_t>(i));
                if (!e)
                    break;
                const uint32_t entry = static_cast<uint32_t>(*e);
                if (!mappable(entry, transmit) || bits + (entry & 0xFF) > 64) {
                    char text[96];
                    std::snprintf(text, sizeof text,
                                  "PDO mapping 0x%04X entry %u (0x%08X) is not mappable, ignored from there on", map, i,
                                  entry);
                    log(text);
                    break;
                }
                p.map.push_back({static_cast<uint16_t>(entry >> 16), static_cast<uint8_t>(entry >> 8),
                                 static_cast<uint8_t>(entry)});
                bits += entry & 0xFF;
            }
            // A receive frame shorter than this length raises emergency 0x8210 in receive().
            p.byteLength = bits / 8;
            p.nextEventMs = nowMs + p.eventMs;
            carryOver(p, transmit ? oldT : oldR);
            (transmit ? m_tpdos : m_rpdos).push_back(std::move(p));
        }
    }
}

bool CanopenSlave::knobAborts(uint16_t index, uint8_t sub) const {
    // An unset abortSub makes every subindex of abortIndex abort.
    return m_knobs.abortIndex && *m_knobs.abortIndex == index && (!m_knobs.abortSub || *m_knobs.abortSub == sub);
}

uint32_t CanopenSlave::sdoRead(uint16_t index, uint8_t sub, Bytes& out) {
    // A knob abort makes the server answer with the configured code instead of touching the
    // dictionary.
    if (knobAborts(index, sub))
        return m_knobs.abortCode;
    return m_od.read(index, sub, out);
}

uint32_t CanopenSlave::sdoCheckWrite(uint16_t index, uint8_t sub, std::optional<size_t> size) {
    if (knobAborts(index, sub))
        return m_knobs.abortCode;
    return m_od.checkWrite(index, sub, size);
}

uint32_t CanopenSlave::sdoWrite(uint16_t index, uint8_t sub, const Bytes& data, bool sizeIndicated) {
    if (knobAborts(index, sub))
        return m_knobs.abortCode;
    Bytes value = data;
    // Without an indicated size, padding is cut back to the data type's size: four bytes written
    // to a two-byte type keep the first two.
    if (!sizeIndicated) {
        if (const SubObject* s = m_od.find(index, sub)) {
            const unsigned n = dtype::size(s->dataType);
            if (n && n < value.size())
                value.resize(n);
        }
    }
    // The dictionary's own checks of access and size run before the special objects are handled.
    if (uint32_t code = m_od.checkWrite(index, sub, value.size()))
        return code;
    // Store and restore commands act on the parameter store and leave the dictionary values
    // unchanged.
    if (index == 0x1010)
        return storeCommand(sub, value);
    if (index == 0x1011)
        return restoreCommand(sub, value);
    if (index == 0x1003 && sub == 0) {
        // Writing 0 clears the error history; nothing else is allowed.
        if (leValue(value) != 0)
            return abort::kValueRange;
        m_od.setUnsigned(0x1003, 0, 0);
        return 0;
    }
    // PDO checks run before the application check, and both run before anything is written, so a
    // refusal leaves the value unchanged.
    if (isPdoParameter(index))
        if (uint32_t code = checkPdoWrite(index, sub, value))
            return code;
    if (m_app)
        if (uint32_t code = m_app->checkWrite(index, sub, value))
            return code;
    if (uint32_t code = m_od.write(index, sub, value))
        return code;
    // Any write to a PDO parameter rebuilds the tables at once; unchanged PDOs keep their run-time
    // state.
    if (isPdoParameter(index))
        rebuildPdos(m_nowMs);
    // A new heartbeat time applies immediately and restarts the period from now; 0 stops it.
    if (index == 0x1017) {
        m_heartbeatMs = static_cast<uint32_t>(leValue(value));
        m_nextHeartbeatMs = m_nowMs + m_heartbeatMs;
    }
    if (m_app)
        m_app->written(index, sub, m_nowMs);
    return 0;
}

uint32_t CanopenSlave::storeCommand(uint8_t sub, const Bytes& data) {
    // The value must be exactly the four signature bytes, or the command aborts with the store
    // error.
    if (data.size() != 4 || static_cast<uint32_t>(leValue(data)) != kSaveSignature)
        return abort::kStore;
    if (!m_hasStore)
        return abort::kStore;
    const Area area = areaOf(sub);
    // Starts from the existing store and replaces only the chosen area, so other areas keep their
    // stored values.
    StoredValues stored = m_store.load();
    std::erase_if(stored, [&](const auto& kv) { return kv.first.first >= area.first && kv.first.first <= area.last; });
    for (const auto& [index, o] : m_od.objects()) {
        // Skips the store and restore objects themselves, so their commands are never stored as
        // values.
        if (index < area.first || index > area.last || index == 0x1010 || index == 0x1011)
            continue;
        for (const auto& [s, so] : o.subs)
            if (canWrite(so.access))
                stored[{index, s}] = so.value;
    }
    std::string error;
    // On a failed save the cause goes to the log and the master sees a hardware abort.
    if (!m_store.save(stored, error)) {
        log("store failed: " + error);
        return abort::kHardware;
    }
    return 0;
}

uint32_t CanopenSlave::restoreCommand(uint8_t sub, const Bytes& data) {
    if (data.size() != 4 || static_cast<uint32_t>(leValue(data)) != kLoadSignature)
        return abort::kStore;
    if (!m_hasStore)
        return abort::kStore;
    // The defaults become valid at the next reset (reset communication
    // for the communication area, reset node for every area), as CiA 301
    // has it; until then the device keeps working with its present values.
    const Area area = areaOf(sub);
    // Removes the area's stored values, so the next loadValues leaves those objects at their
    // defaults.
    StoredValues stored = m_store.load();
    std::erase_if(stored, [&](const auto& kv) { return kv.first.first >= area.first && kv.first.first <= area.last; });
    std::string error;
    if (!m_store.save(stored, error)) {
        log("restore failed: " + error);
        return abort::kHardware;
    }
    return 0;
}

} // namespace simdev
