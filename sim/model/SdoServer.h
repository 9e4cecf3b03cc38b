// One SDO server channel (CiA 301 expedited and segmented transfer).
// Frame in, frame out: the caller moves the 8 data bytes to and from
// the bus, so the protocol is testable byte by byte.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "sim/model/ObjectDictionary.h"

namespace simdev {

// What the server reads and writes. Results are 0 or a CiA 301 abort code.
class SdoTarget {
public:
    virtual ~SdoTarget() = default;
    virtual uint32_t sdoRead(uint16_t index, uint8_t sub, Bytes& out) = 0;
    // Checked when a download starts, before any data is taken.
    virtual uint32_t sdoCheckWrite(uint16_t index, uint8_t sub, std::optional<size_t> size) = 0;
    // sizeIndicated false: an expedited download that did not say how many
    // of its 4 bytes count; the target takes the object's own size.
    virtual uint32_t sdoWrite(uint16_t index, uint8_t sub, const Bytes& data, bool sizeIndicated) = 0;
};

using SdoData = std::array<uint8_t, 8>;

class SdoServer {
public:
    // The longest value a segmented download may carry (the largest domain).
    static constexpr size_t kMaxDownload = 0x40000;

    explicit SdoServer(SdoTarget& target) : m_target(target) {}

    // A client request (dlc data bytes). Returns the response, or nothing
    // (an abort from the client is not answered).
    std::optional<SdoData> request(const uint8_t* data, uint8_t dlc, uint32_t nowMs);
    // A segmented transfer that stalls longer than the timeout is aborted
    // with 0x05040000; returns that abort frame once.
    std::optional<SdoData> tick(uint32_t nowMs);
    void reset() { m_state = State::Idle; }
    bool busy() const { return m_state != State::Idle; }

    // Fault knob: upload segments all carry toggle 0, not alternated.
    void setWrongToggle(bool on) { m_wrongToggle = on; }
    void setTimeoutMs(uint32_t ms) { m_timeoutMs = ms; }

    static SdoData abortFrame(uint16_t index, uint8_t sub, uint32_t code);

private:
    enum class State { Idle, Upload, Download };
    SdoData fail(uint32_t code);
    SdoData failOutOfSequence();

    SdoTarget& m_target;
    State m_state = State::Idle;
    uint16_t m_index = 0;
    uint8_t m_sub = 0;
    uint8_t m_toggle = 0;
    Bytes m_buffer;
    size_t m_offset = 0;
    std::optional<size_t> m_announced;
    uint32_t m_lastMs = 0;
    uint32_t m_timeoutMs = 1000;
    bool m_wrongToggle = false;
};

} // namespace simdev
