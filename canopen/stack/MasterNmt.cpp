// NMT of the master: the state of its own node (NMT commands received or
// sent to itself, guarding answers), the NMT master towards other nodes,
// the boot-ups it did not ask for, and node guarding of one slave.
#include <algorithm>

#include "canopen/stack/CanopenMaster.h"
#include "trace/Trace.h"

namespace canopen {

// ---- NMT -------------------------------------------------------------------

void CanopenMaster::EnterOperational() {
    // Registers the 11-bit identifier of each valid TPDO. Types 254 and 255 also get a send
    // request, so each of them goes out once on entering OPERATIONAL.
    for (int n = 0; n < 8; ++n) {
        Pdo& p = m_tpdo[n];
        if (!p.valid)
            continue;
        Register(p.fullCobId(m_ownId) & 0x7FF);
        if (p.type == 254 || p.type == 255)
            p.sendRequest = true;
    }
    // Zeroes the SYNC counters of every TPDO and RPDO, valid or not, so SYNC counting starts over
    // from this state change.
    for (auto& p : m_tpdo)
        p.syncCount = 0;
    for (auto& p : m_rpdo)
        p.syncCount = 0;
    m_nmt = OPERATIONAL;
}

void CanopenMaster::EnterPreOperationalOrStopped(uint8_t state) {
    // Undoes EnterOperational's registration, using the same identifier and mask. Only valid TPDOs
    // are released, matching those that were registered.
    for (auto& p : m_tpdo)
        if (p.valid)
            Release(p.fullCobId(m_ownId) & 0x7FF);
    m_nmt = state;
}

void CanopenMaster::ApplyNmt(uint8_t command) {
    // A node byte of 0 in the received NMT frame means the command was broadcast. A command this
    // master sent to itself carries its own id here, so it counts as addressed.
    bool broadcast = m_obj[OBJ_NMT_RX].rx.data[1] == 0;
    switch (command) {
    case nmt::kStart:
        // A command for the current state is ignored. This keeps a repeated start from registering
        // the TPDO identifiers a second time.
        if (m_nmt != OPERATIONAL)
            EnterOperational();
        break;
    case nmt::kStop:
        if (m_nmt != STOPPED)
            EnterPreOperationalOrStopped(STOPPED);
        break;
    case nmt::kEnterPreOperational:
        if (m_nmt != PRE_OPERATIONAL)
            EnterPreOperationalOrStopped(PRE_OPERATIONAL);
        break;
    case nmt::kResetNode:
    case nmt::kResetCommunication:
        // The session with the slave (SDO channel, guarding, PDOs, SYNC) is
        // set up again once this node is back in OPERATIONAL.
        RememberSession(broadcast);
        // The local-init and prepare-startup module states distinguish a node reset from a
        // communication reset. Both pass through BOOTUP.
        m_server->reset();
        m_module = command == nmt::kResetNode ? LOCAL_INIT : PREPARE_STARTUP;
        m_nmt = BOOTUP;
        break;
    default:
        break;
    }
}

bool CanopenMaster::SendNmtCommand(uint8_t command, uint8_t node) {
    // Fails at once while the NMT master is disabled.
    if (!m_nmtMasterEnabled)
        return false;
    // A command for this node's own id never reaches the bus. It is put into the NMT receive
    // object as if it had been received. It fails while that object still holds an earlier frame.
    if (node == m_ownId) {
        MsgObject& o = m_obj[OBJ_NMT_RX];
        if (o.state != MsgObjectState::Idle)
            return false;
        o.rx = CanFrame::make(cob::kNmt, {command, node});
        o.state = MsgObjectState::Received;
        return true;
    }
    if (!SendObject(OBJ_NMT_TX, CanFrame::make(0, {command, node})))
        return false;
    // The state a guarded node should report after this command. After either reset, a node comes
    // back PRE_OPERATIONAL. An unknown command leaves 0 and changes no guard slot.
    uint32_t expected = 0;
    switch (command) {
    case nmt::kStart:
        expected = OPERATIONAL;
        break;
    case nmt::kStop:
        expected = STOPPED;
        break;
    case nmt::kEnterPreOperational:
    case nmt::kResetNode:
    case nmt::kResetCommunication:
        expected = PRE_OPERATIONAL;
        break;
    default:
        break;
    }
    // A broadcast (node 0) updates every guard slot in use.
    if (expected)
        for (GuardSlot& s : m_guard)
            if (s.node != 0 && (node == 0 || s.node == node))
                s.expectedState = expected;
    // Which nodes this master started: a boot-up it did not ask for means
    // the node lost its state.
    auto mark = [&](uint8_t id) {
        if (command == nmt::kStart)
            m_started.set(id);
        else
            m_started.reset(id);
    };
    // A broadcast marks ids 1 to 127 except the master's own. Ids of 128 and above are never
    // marked.
    if (node == 0) {
        for (uint8_t id = 1; id < 128; ++id)
            if (id != m_ownId)
                mark(id);
    } else if (node < 128) {
        mark(node);
    }
    return true;
}

// A boot-up of a node this master had started.
void CanopenMaster::NoteBootup(const CanFrame& f) {
    // Accepts only a data frame on 0x701-0x77F with the single byte 0, which is a boot-up message.
    // The node id is the identifier less the error-control base.
    if (f.remote() || f.id() < 0x701 || f.id() > 0x77F || f.length() != 1 || f.data[0] != 0)
        return;
    uint8_t node = static_cast<uint8_t>(f.id() - cob::kNmtErrorControl);
    // Only nodes this master started count. Clearing the mark reports each unexpected boot-up
    // once, and m_rebooted keeps the latest one.
    if (node == m_ownId || !m_started.test(node))
        return;
    m_started.reset(node);
    m_rebooted = node;
    Trace("\r\nCCANopenPCAN::cos_main(): Boot-up von Knoten %d ohne NMT-Reset: Knoten ist PRE_OPERATIONAL", node);
}

// ---- guarding answers of this node ---------------------------------------

void CanopenMaster::OnRemoteRequestOwn() {
    // The answer carries the state in bits 0-6 and the toggle in bit 7. The toggle flips after
    // each answer. The life countdown restarts at guard time × life time factor, e.g. 100 ms × 3 =
    // 300 ms.
    CanFrame answer = CanFrame::make(0, {static_cast<uint8_t>((m_nmt.load() & 0x7F) | (m_guardToggle << 7))});
    m_guardToggle ^= 1;
    SendObject(OBJ_ERRCTRL_TX, answer);
    m_lifeCountdown = static_cast<uint32_t>(m_guardTimeOwn) * m_lifeTimeFactorOwn;
}

// ---- node guarding -------------------------------------------------------

void CanopenMaster::gNdm_Init() {
    for (auto& s : m_guard)
        s = GuardSlot{};
    // -1 means no state has been reported by the guarded node.
    m_reportedState.store(-1);
    ConfigureObject(OBJ_GUARD_REQ, cob::kNmtErrorControl, 1, false, true);
}

uint8_t CanopenMaster::gNdm_AddNode(uint8_t node) {
    // Only one node is guarded, always in kGuardSlot. Errors are recorded in kStatusSlot's status,
    // with 0 returned.
    if (node == 0 || node > 127 || node == m_ownId) {
        m_guard[kStatusSlot].status = NDM_INVALID_NODE;
        return 0;
    }
    GuardSlot& s = m_guard[kGuardSlot];
    // Adding the guarded node again changes nothing but its status.
    if (s.node == node) {
        s.status = NDM_NODE_ALREADY_ADDED;
        return kGuardSlot;
    }
    if (s.node != 0) {
        m_guard[kStatusSlot].status = NDM_NO_FREE_SLOT;
        return 0;
    }
    s = GuardSlot{};
    s.node = node;
    m_reportedState.store(-1);
    // A newly added node is expected to be PRE_OPERATIONAL.
    s.expectedState = PRE_OPERATIONAL;
    s.status = NDM_OK;
    ConfigureObject(OBJ_GUARD_RX, cob::kNmtErrorControl + node, 1, true);
    return kGuardSlot;
}

bool CanopenMaster::gNdm_RemoveNode(uint8_t slot) {
    if (slot > kGuardSlot)
        return false;
    // Clears every slot from the given one through kGuardSlot.
    for (uint8_t i = slot; i <= kGuardSlot; ++i)
        m_guard[i] = GuardSlot{};
    m_reportedState.store(-1);
    // The identifier stays registered: 0x701-0x77F are received for every
    // node (boot-up, heartbeat), guarded or not.
    m_obj[OBJ_GUARD_RX] = MsgObject{};
    return true;
}

bool CanopenMaster::gNdm_ActivateGuarding(uint8_t slot, uint16_t guardTime, uint8_t lifeTimeFactor,
                                          GuardingCallback callback) {
    // The status tells apart a wrong slot and an empty one.
    if (slot != kGuardSlot || m_guard[kGuardSlot].node == 0) {
        m_guard[kStatusSlot].status = slot != kGuardSlot ? NDM_INVALID_NODE : NDM_SLOT_NOT_IN_USE;
        return false;
    }
    GuardSlot& s = m_guard[kGuardSlot];
    // The guard time is at least 50 ms, so 20 becomes 50. The first request goes out one full
    // guard time later, and the first answer must carry toggle 0.
    s.guardTime = std::max<uint16_t>(guardTime, 50);
    s.lifeTimeFactor = lifeTimeFactor;
    s.countdown = s.guardTime;
    s.missing = 0;
    s.outstanding = false;
    s.expectedToggle = 0;
    s.guardingState = GUARD_ACTIVE;
    s.callback = std::move(callback);
    s.status = NDM_OK;
    m_reportedState.store(-1);
    return true;
}

bool CanopenMaster::gNdm_ActivateHeartbeat(uint8_t slot, uint16_t producerTimeMs, GuardingCallback callback) {
    // A producer time of 0 is rejected. The consumer time is twice the producer time, e.g. 100 ms
    // → 200 ms. Guard time and life time factor are cleared, leaving the heartbeat path as the
    // only supervision.
    if (slot != kGuardSlot || m_guard[kGuardSlot].node == 0 || producerTimeMs == 0) {
        m_guard[kStatusSlot].status = slot != kGuardSlot ? NDM_INVALID_NODE : NDM_SLOT_NOT_IN_USE;
        return false;
    }
    GuardSlot& s = m_guard[kGuardSlot];
    s.guardTime = 0;
    s.lifeTimeFactor = 0;
    s.heartbeat = true;
    s.consumerTime = 2u * producerTimeMs;
    s.countdown = static_cast<int32_t>(s.consumerTime);
    s.missing = 0;
    s.outstanding = false;
    s.guardingState = GUARD_ACTIVE;
    s.callback = std::move(callback);
    s.status = NDM_OK;
    m_reportedState.store(-1);
    return true;
}

bool CanopenMaster::gNdm_IsHeartbeat(uint8_t slot) const { return slot == kGuardSlot && m_guard[kGuardSlot].heartbeat; }

bool CanopenMaster::gNdm_DeactivateGuarding(uint8_t slot) {
    if (slot > kGuardSlot)
        return false;
    // Stops supervision but keeps the node and its expected state, so guarding can be activated
    // again without re-adding the node.
    for (uint8_t i = slot; i <= kGuardSlot; ++i) {
        GuardSlot& s = m_guard[i];
        s.guardTime = 0;
        s.lifeTimeFactor = 0;
        s.countdown = 0;
        s.missing = 0;
        s.outstanding = false;
        s.callback = nullptr;
        s.heartbeat = false;
        s.consumerTime = 0;
        s.guardingState = GUARD_INACTIVE;
        s.status = NDM_OK;
    }
    m_reportedState.store(-1);
    return true;
}

uint32_t CanopenMaster::gNdm_GetGuardingState(uint8_t slot) const {
    // Out-of-range slots read as 0, and the reported state as -1.
    return slot == kGuardSlot ? m_guard[kGuardSlot].guardingState : 0;
}

uint32_t CanopenMaster::gNdm_GetStatus(uint8_t slot) const { return slot <= kGuardSlot ? m_guard[slot].status : 0; }

uint32_t CanopenMaster::gNdm_GetExpectedState(uint8_t slot) const {
    return slot <= kGuardSlot ? m_guard[slot].expectedState : 0;
}

int CanopenMaster::gNdm_GetReportedState(uint8_t slot) const {
    return slot == kGuardSlot ? m_reportedState.load() : -1;
}

void CanopenMaster::GuardingSupervision(uint32_t elapsedMs) {
    // Events follow the clock: one per guard time however often the
    // timer step happens to run.
    GuardSlot& s = m_guard[kGuardSlot];
    // A lost node is no longer supervised until guarding is activated again.
    if (s.node == 0 || !s.supervised() || s.guardingState == GUARD_NODE_LOST)
        return;
    // Clamps the elapsed time so the signed cast never turns negative.
    s.countdown -= static_cast<int32_t>(std::min<uint32_t>(elapsedMs, 0x7FFFFFFF));
    if (s.heartbeat) {
        // The consumer's time ran out: the node is lost.
        if (s.countdown > 0)
            return;
        // The receive object is set idle once the heartbeat is judged lost.
        s.countdown = 0;
        s.guardingState = GUARD_NODE_LOST;
        s.status = NDM_GUARDING_EVENT;
        m_obj[OBJ_GUARD_RX].state = MsgObjectState::Idle;
        if (s.callback)
            s.callback(kGuardSlot);
        return;
    }
    if (s.countdown > 0)
        return;
    // Adding rather than resetting keeps the phase. With guard time 100, a countdown of 30 and 50
    // ms elapsed, it goes to -20 and then 80. If more than a whole guard time elapsed (-150 →
    // -50), it restarts at 100, giving only one event per call.
    s.countdown += s.guardTime;
    if (s.countdown <= 0)
        s.countdown = s.guardTime;
    GuardingEvent(kGuardSlot);
}

void CanopenMaster::GuardingEvent(uint8_t slot) {
    GuardSlot& s = m_guard[slot];
    auto request = [&] {
        CanFrame rtr = CanFrame::makeRemote(0, 1);
        // Aims the request at the guarded node's error-control identifier.
        m_obj[OBJ_GUARD_REQ].frame.identifier = cob::kNmtErrorControl + s.node;
        SendObject(OBJ_GUARD_REQ, rtr);
    };
    // The first event sends a request. If that request is still outstanding at the next event, the
    // answer is missing, and requests are repeated lifeTimeFactor times. With factor 3, requests
    // go out at events 1-4 and the node is lost at event 5. The callback runs on each missing
    // answer.
    if (!s.outstanding) {
        request();
        s.guardingState = GUARD_ACTIVE;
        s.outstanding = true;
        s.status = NDM_OK;
        return;
    }
    s.guardingState = GUARD_ANSWER_MISSING;
    s.status = NDM_GUARDING_EVENT;
    if (s.missing != s.lifeTimeFactor) {
        ++s.missing;
        request();
    } else {
        s.missing = 0;
        s.guardingState = GUARD_NODE_LOST;
        s.status = NDM_GUARDING_EVENT;
        m_obj[OBJ_GUARD_RX].state = MsgObjectState::Idle;
    }
    if (s.callback)
        s.callback(slot);
}

void CanopenMaster::HandleGuarding(int object) {
    const CanFrame& rx = m_obj[object].rx;
    GuardSlot& s = m_guard[kGuardSlot];
    // Remote frames, empty frames and unsupervised slots are ignored.
    if (rx.remote() || rx.length() < 1 || s.node == 0 || !s.supervised())
        return;
    uint8_t state = rx.data[0] & 0x7F;
    // What the node says is its state even after it was given up for lost.
    m_reportedState.store(state);
    if (s.guardingState == GUARD_NODE_LOST)
        return;
    if (s.heartbeat) {
        // Every heartbeat starts the consumer's time again; it carries no toggle.
        s.countdown = static_cast<int32_t>(s.consumerTime);
        // A mismatch is reported once. The new state is then adopted, so only a further change is
        // reported.
        if (state == s.expectedState) {
            s.guardingState = GUARD_ACTIVE;
        } else {
            s.guardingState = GUARD_STATE_MISMATCH;
            s.status = NDM_GUARDING_EVENT;
            if (s.callback)
                s.callback(kGuardSlot);
            s.expectedState = state;
        }
        return;
    }
    // Bit 7 is the toggle. The state is compared first, and a mismatch skips the toggle check.
    uint8_t toggle = rx.data[0] >> 7;
    if (state == s.expectedState) {
        if (toggle != s.expectedToggle) {
            s.guardingState = GUARD_TOGGLE_ERROR;
            s.status = NDM_GUARDING_EVENT;
            if (s.callback)
                s.callback(kGuardSlot);
            // Together with the flip below, this leaves the expected toggle unchanged. For
            // example, with 0 expected and 1 received, 0 is expected next, which is what the
            // device sends after 1.
            s.expectedToggle ^= 1;
        } else {
            s.missing = 0;
            s.guardingState = GUARD_ACTIVE;
        }
    } else {
        s.guardingState = GUARD_STATE_MISMATCH;
        s.status = NDM_GUARDING_EVENT;
        if (s.callback)
            s.callback(kGuardSlot);
        s.expectedState = state;
    }
    // Any answer ends the outstanding request, so the next event sends a fresh one. Only a correct
    // answer resets the missing count.
    s.outstanding = false;
    s.expectedToggle ^= 1;
}

} // namespace canopen
