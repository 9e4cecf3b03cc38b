/*
 * Carries a PROFIdrive parameter request over PROFINET records: doSyncDPV1Request writes the
 * request to the record at m_at through the PnioClient, then reads the same record until the drive
 * has an answer, and copies that answer back into the caller's buffer. write tries the global
 * record once when the local one is missing, and connects again once when the device lost the
 * connection. fail turns a failed Outcome into the result word, which GetReturnCodeMeaning later
 * classifies. A switch to the global record stays in m_at, so later requests go to it directly.
 */
#include "profidrive/profinet/ProfinetExchange.h"

#include <cstring>

#include "platform/Text.h"
#include "trace/Trace.h"

namespace profinet {

ProfinetExchange::ProfinetExchange(PnioClient& client, plat::Clock& clock, RecordAddress at, Mac initiatorMac,
                                   std::string initiatorName)
    : m_client(client), m_clock(clock), m_at(at), m_initiatorMac(initiatorMac),
      m_initiatorName(std::move(initiatorName)) {}

void ProfinetExchange::Abandon() { m_client.Rpc().Abandon(); }

// Keeps the error text for LastError, then chooses the result word. Abandonment comes first. A
// time-out, or a failure whose PNIO status is ok (no status came back), gives a transport-level
// code. Any other failure gives the low 16 bits of the status.
uint32_t ProfinetExchange::fail(const PnioClient::Outcome& o) {
    m_error = o.error;
    if (o.abandoned) {
        Trace("\r\nPROFINET: Parameterauftrag abgebrochen (Stop)");
        return kResultAbandoned;
    }
    Trace("\r\nPROFINET: %s", o.error.c_str());
    if (o.timedOut || (!o.ok && o.status.ok()))
        return o.timedOut ? kResultTimeout : kResultTransportFailure;
    const uint32_t low = o.status.value() & 0xFFFF;
    // A zero low half still gives a nonzero code, so a failure is never read as success by
    // ExchangeSucceeded, which accepts only 0.
    return low ? low : kResultTransportFailure;
}

PnioClient::Outcome ProfinetExchange::write(const Bytes& request) {
    PnioClient::Outcome o = m_client.Write(m_at, request);
    // A device without the local parameter access may have the global one.
    if (!o.ok && o.status.decode == 0x80 && o.status.code1 == 0xB0 && m_at.index == pnio::kIndexParameterLocal) {
        Trace("\r\nPROFINET: no record 0x%04X, parameter access through 0x%04X", m_at.index,
              pnio::kIndexParameterGlobal);
        // The new index stays in m_at, so the reads that follow and every later request use the
        // global record.
        m_at.index = pnio::kIndexParameterGlobal;
        o = m_client.Write(m_at, request);
    }
    // The device forgot the connection (it restarted): connect again once.
    if (!o.ok && o.status.decode == 0x81 && o.status.code1 == 64 && o.status.code2 == 5) {
        Trace("\r\nPROFINET: the device forgot the connection, connecting again");
        // Connect sets up a new connection; if that fails, its Outcome is returned as it is and
        // the caller reports it through fail. Only one reconnect is tried per write.
        const PnioClient::Outcome again = m_client.Connect(m_initiatorMac, m_initiatorName);
        if (!again.ok)
            return again;
        o = m_client.Write(m_at, request);
    }
    return o;
}

// The timeout argument is not used. The wait is bounded by kReadsAtMost reads: the 50th busy read
// returns before it sleeps, so there are 49 pauses of 10 ms plus the time of the reads themselves.
uint32_t ProfinetExchange::doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t /*timeout*/) {
    if (length > buffer.size())
        length = static_cast<uint8_t>(buffer.size());
    if (GetTraceLevel() >= 3)
        Trace("\r\n** PROFINET parameter request: length=%d %s", length, HexDump("", buffer.data(), length).c_str());
    const uint32_t start = m_clock.tickMs();
    const Bytes request(buffer.begin(), buffer.begin() + length);
    // Cleared before anything can fail, so every failure path leaves the caller with no response
    // bytes.
    length = 0;
    PnioClient::Outcome o = write(request);
    if (!o.ok)
        return fail(o);
    for (int reads = 1;; ++reads) {
        o = m_client.Read(m_at, static_cast<uint32_t>(buffer.size()));
        // A state conflict, or a read that succeeds with no data, means the drive has not prepared
        // its answer yet.
        const bool busy = (!o.ok && o.status.StateConflict()) || (o.ok && o.data.empty());
        if (!busy)
            break;
        // Checked only between busy reads, so a stop ends the polling without waiting for the
        // remaining reads.
        if (m_client.Rpc().Abandoned()) {
            o.abandoned = true;
            o.error = "the parameter request was given up (stop)";
            return fail(o);
        }
        if (reads >= kReadsAtMost) {
            m_error = plat::format("read record 0x%04X: the drive had no answer after %d reads", m_at.index, reads);
            Trace("\r\nPROFINET: %s", m_error.c_str());
            return kResultTimeout;
        }
        m_clock.sleepMs(kReadPauseMs);
    }
    if (!o.ok)
        return fail(o);
    // A response longer than the buffer is cut to the buffer's size.
    const size_t n = std::min(o.data.size(), buffer.size());
    std::memcpy(buffer.data(), o.data.data(), n);
    length = static_cast<uint8_t>(n);
    if (GetTraceLevel() >= 2)
        Trace("\r\n** PROFINET parameter response: %d ms, length=%d %s", static_cast<int>(m_clock.tickMs() - start),
              length, GetTraceLevel() >= 3 ? HexDump("", buffer.data(), length).c_str() : "");
    return 0;
}

// The order of the checks matters. The time-out and abandon bits lie above the low 16 bits, so
// both map to the timeout meaning. Then any low-16 failure code means a transport failure. On
// success, a response shorter than the header is too short. Otherwise the second response byte
// decides between an accepted change and an answer. Example: 0x20000 gives timeout, and 0x0001
// gives transport failure.
int ProfinetExchange::GetReturnCodeMeaning(uint32_t result, const uint8_t* response, uint8_t length) {
    if (result & (kResultTimeout | kResultAbandoned))
        return profidrive::kMeaningTimeout;
    if (result & 0xFFFF)
        return profidrive::kMeaningTransportFailure;
    if (length < profidrive::kResponseHeaderBytes)
        return profidrive::kMeaningTooShort;
    return response[1] == profidrive::kRequestChange ? profidrive::kMeaningChangeAccepted : profidrive::kMeaningAnswer;
}

} // namespace profinet
