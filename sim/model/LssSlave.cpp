/*
 * Answers LSS requests: receive checks one request frame against the identity the caller passes
 * in, and returns an optional answer plus what the device must do next. Switch state selective and
 * identify remote slave span several frames, so step counters track them, and a frame that does
 * not match or comes out of order resets its counter. Configuration services act only in
 * configuration state, while Fastscan and identify non-configured answer only an unconfigured
 * device. A new bit rate stays pending until bitRateSwitched is called. A new node id stays
 * pending until activatePendingNodeId is called, except that an unconfigured device takes it when
 * switched back to waiting.
 */
#include "sim/model/LssSlave.h"

#include <array>

namespace simdev {

namespace {
// Command specifiers of CiA 305.
constexpr uint8_t kSwitchGlobal = 0x04;
constexpr uint8_t kConfigureNodeId = 0x11;
constexpr uint8_t kConfigureBitTiming = 0x13;
constexpr uint8_t kActivateBitTiming = 0x15;
constexpr uint8_t kStoreConfiguration = 0x17;
constexpr uint8_t kSelectiveFirst = 0x40; // vendor; 0x41 product, 0x42 revision, 0x43 serial
constexpr uint8_t kSelectiveAnswer = 0x44;
constexpr uint8_t kIdentifyFirst = 0x46; // vendor; 0x47 product, 0x48/0x49 revision, 0x4A/0x4B serial
constexpr uint8_t kIdentifyNonConfigured = 0x4C;
constexpr uint8_t kIdentifySlave = 0x4F;
constexpr uint8_t kNonConfiguredSlave = 0x50;
constexpr uint8_t kFastscan = 0x51;
constexpr uint8_t kInquireFirst = 0x5A; // vendor; 0x5B product, 0x5C revision, 0x5D serial
constexpr uint8_t kInquireNodeId = 0x5E;

// Index to kbit/s; the 0 at index 5 and lssTableKbit's 0 past the end both mean the index gives no
// usable rate.
constexpr std::array<unsigned, 9> kTable0 = {1000, 800, 500, 250, 125, 0, 50, 20, 10};

// Bytes 1-4 little-endian (byte 0 is the command specifier), the same layout value() writes.
uint32_t u32(const Frame& f) {
    return static_cast<uint32_t>(f.data[1]) | static_cast<uint32_t>(f.data[2]) << 8 |
           static_cast<uint32_t>(f.data[3]) << 16 | static_cast<uint32_t>(f.data[4]) << 24;
}
} // namespace

unsigned lssTableKbit(uint8_t index) { return index < kTable0.size() ? kTable0[index] : 0; }

Frame LssSlave::answer(std::initializer_list<uint8_t> bytes) const {
    Frame f = Frame::make(kLssAnswerId, bytes);
    // Bytes not listed stay zero because Frame::make starts from zeroed data.
    f.dlc = 8; // LSS frames are always eight bytes long
    return f;
}

Frame LssSlave::value(uint8_t cs, uint32_t v) const {
    return answer({cs, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                   static_cast<uint8_t>(v >> 24)});
}

LssSlave::Result LssSlave::receive(const Frame& f, const LssAddress& id) {
    Result r;
    // Anything but a data frame with a standard id on the request identifier, holding at least the
    // command byte, is ignored: no answer and no state change.
    if (f.id != kLssRequestId || f.rtr || f.extended || f.dlc < 1)
        return r;
    const uint8_t cs = f.data[0];
    // Taken before the switch below, so a switch-state command in this frame cannot also enable
    // configuration services in the same frame.
    const bool configuring = m_state == State::Configuration;

    // A switch state selective sequence goes on only with its next part.
    if (cs >= kSelectiveFirst && cs <= kSelectiveFirst + 3) {
        const int part = cs - kSelectiveFirst;
        // Parts must come in order 0x40, 0x41, 0x42, 0x43 and only in waiting state; any wrong
        // value or order restarts the sequence at vendor.
        if (m_state != State::Waiting || part != m_selective || u32(f) != id.at(part)) {
            m_selective = 0;
            return r;
        }
        // Only the fourth matching part gets an answer; earlier parts are silent.
        if (++m_selective == 4) {
            m_selective = 0;
            m_state = State::Configuration;
            r.answer = answer({kSelectiveAnswer});
        }
        return r;
    }
    // Any non-selective request breaks an unfinished selective sequence.
    m_selective = 0;

    // Identify remote slave: vendor and product equal, revision and serial
    // within their bounds.
    if (cs >= kIdentifyFirst && cs <= kIdentifyFirst + 5) {
        const int step = cs - kIdentifyFirst;
        const uint32_t v = u32(f);
        // Steps 0x46-0x4B are vendor, product, revision low, revision high, serial low, serial
        // high; a skipped or repeated step restarts at vendor.
        if (step != m_identify) {
            m_identify = 0;
            return r;
        }
        bool ok = true;
        switch (step) {
        case 0:
            ok = v == id.vendor;
            break;
        case 1:
            ok = v == id.product;
            break;
        case 2:
        case 4:
            // Low bounds are only stored; the following high step checks the range inclusively,
            // e.g. revision 5 passes with low 3 and high 7.
            m_identifyLow = v;
            break;
        case 3:
            ok = id.revision >= m_identifyLow && id.revision <= v;
            break;
        case 5:
            ok = id.serial >= m_identifyLow && id.serial <= v;
            break;
        }
        if (!ok) {
            m_identify = 0;
            return r;
        }
        // Unlike selective switching, a full match answers but leaves the state unchanged, in
        // either state.
        if (++m_identify == 6) {
            m_identify = 0;
            r.answer = answer({kIdentifySlave});
        }
        return r;
    }
    // Requests of any other service reset the identify sequence; selective frames returned earlier
    // and leave it alone.
    m_identify = 0;

    switch (cs) {
    case kSwitchGlobal:
        // Mode 1 enters configuration, 0 returns to waiting; other values are ignored.
        if (f.data[1] == 1) {
            m_state = State::Configuration;
        } else if (f.data[1] == 0) {
            m_state = State::Waiting;
            // A device that had no node id takes the configured one now.
            if (m_active == kUnconfiguredNode && m_pending != kUnconfiguredNode) {
                m_active = m_pending;
                r.nodeIdActivated = true;
            }
        }
        break;
    case kConfigureNodeId:
        if (configuring) {
            const uint8_t node = f.data[1];
            // Accepts 1-127 or 255; anything else answers error 1 and leaves the pending id as it
            // was.
            const bool valid = (node >= 1 && node <= 127) || node == kUnconfiguredNode;
            if (valid)
                m_pending = node;
            r.answer = answer({kConfigureNodeId, static_cast<uint8_t>(valid ? 0 : 1), 0});
        }
        break;
    case kConfigureBitTiming:
        if (configuring) {
            // Only table selector 0 is served; another selector, or a reserved or out-of-range
            // index, yields 0 and error 1.
            const unsigned kbit = f.data[1] == 0 ? lssTableKbit(f.data[2]) : 0;
            if (kbit != 0)
                m_pendingKbit = kbit;
            r.answer = answer({kConfigureBitTiming, static_cast<uint8_t>(kbit != 0 ? 0 : 1), 0});
        }
        break;
    case kActivateBitTiming:
        if (configuring)
            r.switchDelayMs = static_cast<uint16_t>(f.data[1] | f.data[2] << 8);
        break;
    case kStoreConfiguration:
        if (configuring) {
            // Without a store callback the answer is error 1, store not supported.
            const uint8_t error = m_store ? m_store(m_pending, m_pendingKbit) : 1;
            r.answer = answer({kStoreConfiguration, error, 0});
        }
        break;
    case kInquireFirst:
    case kInquireFirst + 1:
    case kInquireFirst + 2:
    case kInquireFirst + 3:
        // 0x5A-0x5D select vendor, product, revision and serial, sent in bytes 1-4.
        if (configuring)
            r.answer = value(cs, id.at(cs - kInquireFirst));
        break;
    case kInquireNodeId:
        // Reports the active id, not a pending one.
        if (configuring)
            r.answer = answer({kInquireNodeId, m_active});
        break;
    case kIdentifyNonConfigured:
        if (unconfigured())
            r.answer = answer({kNonConfiguredSlave});
        break;
    case kFastscan: {
        // Needs the full eight bytes: id number in 1-4, bit checked in 5, LSS sub in 6, LSS next
        // in 7.
        if (!unconfigured() || m_state != State::Waiting || f.dlc < 8)
            break;
        const uint32_t idNumber = u32(f);
        const uint8_t bitChecked = f.data[5], sub = f.data[6], next = f.data[7];
        // 0x80 starts a new scan: the position goes back to vendor and every unconfigured device
        // confirms it is present.
        if (bitChecked == 0x80) {
            m_lssPos = 0;
            r.answer = answer({kIdentifySlave});
            break;
        }
        // A request about a part other than the one this device is at goes unanswered.
        if (bitChecked > 31 || sub > 3 || next > 3 || sub != m_lssPos)
            break;
        // Only bits bitChecked..31 are compared, e.g. bitChecked 28 gives mask 0xF0000000 (top
        // four bits); 0 compares the whole value.
        const uint32_t mask = 0xFFFFFFFFu << bitChecked;
        if (((idNumber ^ id.at(sub)) & mask) != 0)
            break;
        r.answer = answer({kIdentifySlave});
        // Only a fully confirmed value moves the device on to the part the master named next.
        if (bitChecked == 0) {
            m_lssPos = next;
            // Going back to an earlier part means the whole identity has
            // been confirmed: this device is the one the master wants.
            if (next < sub)
                m_state = State::Configuration;
        }
        break;
    }
    default:
        break;
    }
    return r;
}

} // namespace simdev
