#include "profidrive/profibus/ProfibusMaster.h"

#include "trace/Trace.h"

namespace profidrive {

int ProfibusReturnCodeMeaning(uint32_t result, const uint8_t* response, uint8_t length) {
    if (IsTimeoutResult(result))
        return kMeaningTimeout;
    if (ResultStatus(result) != 0)
        return kMeaningTransportFailure;
    if (length < kResponseHeaderBytes || !response)
        return kMeaningTooShort;
    if (response[1] == kRequestChange)
        return kMeaningChangeAccepted;
    return kMeaningAnswer;
}

bool ProfibusMaster::giveUp(const char* who) const {
    if (!m_abandoned.load())
        return false;
    Trace("\r\n%s: DPV1-Austausch abgebrochen (Stop)", who);
    return true;
}

std::string ProfibusMaster::GetDeviceConfig(uint8_t address) {
    auto slave = m_slaves.find(address);
    if (!slave)
        return ConfigText(nullptr, 0);
    return ConfigText(slave->config.data(), slave->config.size());
}

} // namespace profidrive
