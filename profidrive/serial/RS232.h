// The serial link to a PROFIdrive drive: one request payload out, its
// acknowledgement and one response payload back, in the frames of
// SerialFrame.h, over any serial device (a USB adapter, a pseudo-terminal).
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "profidrive/serial/SerialFrame.h"

namespace profidrive {

// Connection states.
inline constexpr int kLinkClosed = 0;
inline constexpr int kLinkDisconnected = 2; // the other side hung up ("+++")
inline constexpr int kLinkReady = 4;

// Results of RcvData and ProcessCommEvent below 1.
inline constexpr int kRcvCrcError = -1;
inline constexpr int kRcvAck = -2;
inline constexpr int kRcvNothingRead = -3;
inline constexpr int kRcvTooShort = -4;
inline constexpr int kRcvRepeated = -5;
inline constexpr int kRcvNotReady = -6;
inline constexpr int kRcvDisconnect = -13;
inline constexpr int kRcvTimeout = -17;
// The exchange was given up (Abandon).
inline constexpr int kRcvAbandoned = -19;

// Error numbers of the last-error record.
inline constexpr int32_t kErrorOpeningPort = 26;
inline constexpr int32_t kErrorRetransmissions = 31;

class CRS232 {
public:
    struct Statistics {
        uint32_t crcErrors = 0;
        uint32_t acksReceived = 0;
        uint32_t framesReceived = 0;
        uint32_t readErrors = 0;
        uint32_t writeErrors = 0;
    };

    explicit CRS232(plat::Clock& clock = plat::systemClock());
    ~CRS232();
    CRS232(const CRS232&) = delete;
    CRS232& operator=(const CRS232&) = delete;

    // The port: a device path, or a "COMn" a Windows installation left.
    void SetPort(const std::string& name, uint32_t bitsPerSecond);
    const std::string& Port() const { return m_port; }
    uint32_t Speed() const { return m_speed; }
    uint32_t MsPerChar() const { return m_msPerChar; }

    // The waits: for a response per attempt (4000 ms) and for data in one
    // receive call (1000 ms). Tests shorten them.
    void SetTimeouts(uint32_t ackTimeMs, uint32_t receiveWaitMs);

    // Opens the port; on failure records fatal error 26. An abandoned link
    // serves again.
    bool initRS232();
    // Gives up the exchange in flight and every later one until the link
    // is initialised again, from any thread: SendData then returns false
    // at once without recording an error, so that a worker that is told to
    // stop never waits for a drive that does not answer.
    void Abandon();
    bool IsAbandoned() const { return m_abandoned.load(); }
    bool OpenSerial();
    // One exchange: the payload goes out in a data frame, and on success
    // bodyLength holds the length of the response frame's decoded body
    // (packet number, payload, CRC), which ReceivedBody() holds.
    bool SendData(const uint8_t* payload, uint8_t length, uint16_t& bodyLength);
    bool SendAck(uint32_t packetNumber);
    // Waits (at most one receive wait) for a data frame: its body length,
    // or one of the kRcv... codes.
    int RcvData();
    // Classifies the next frame among the bytes received so far; 0 when
    // no complete frame is there.
    int ProcessCommEvent();
    // Reads what the port holds (at most count bytes) into the receiver.
    int ReadCommBlock(size_t count);
    bool WriteCommBlock(const uint8_t* buffer, size_t length, bool encode);
    void shutDown();

    plat::Clock& clock() { return m_clock; }
    int State() const { return m_state.load(); }
    bool IsOpen() const { return m_fd >= 0; }
    uint32_t TxPacketNumber() const { return m_txPacket; }
    const std::vector<uint8_t>& ReceivedBody() const { return m_body; }
    const Statistics& Stats() const { return m_stats; }

private:
    plat::Clock& m_clock;
    std::string m_port;
    uint32_t m_speed = 9600;
    uint32_t m_msPerChar = 2;
    uint32_t m_ackTimeMs = 4000;
    uint32_t m_receiveWaitMs = 1000;
    int m_fd = -1;
    // Counted up by Abandon; every wait of the link polls it beside the port.
    int m_wakeFd = -1;
    std::atomic<bool> m_abandoned{false};
    // Whether Abandon came since the link was initialised.
    bool abandonedNow();
    std::atomic<int> m_state{kLinkClosed};
    uint32_t m_txPacket = 1;
    uint32_t m_lastRxPacket = 0xFFFFFFFF;
    // Responses that came on a repeated request: the drive may have sent
    // them more than once, and a copy can arrive exchanges later (an answer
    // later than the acknowledge time). Each is the number and how many
    // copies may still come; a copy is acknowledged, never delivered.
    struct CopiesDue {
        uint32_t number;
        int copies;
    };
    std::deque<CopiesDue> m_copiesDue;
    bool TakeCopy(uint32_t number);
    FrameReceiver m_receiver;
    std::vector<uint8_t> m_body;
    Statistics m_stats;
};

// The process-wide link of the serial directory.
CRS232& rs232();

} // namespace profidrive
