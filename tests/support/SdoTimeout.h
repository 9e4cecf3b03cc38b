// The test world's longer SDO time-out for a directory in the test's own
// process whose drive is a simulation on a loaded machine (programs the
// test starts take TAMSEL_SDO_TIMEOUT_MS from their environment instead).
#pragma once
#include <cstdint>

#include "canopen/od/SdoCollection.h"
#include "support/TestEnv.h"

namespace testenv {

class ScopedSdoTimeout {
public:
    explicit ScopedSdoTimeout(uint16_t ms = CSDOCollection::LongerTimeout(kSimulatedSdoTimeoutMs))
        : m_old(CSDOCollection::LongerTimeout()) {
        CSDOCollection::SetLongerTimeout(ms);
    }
    ~ScopedSdoTimeout() { CSDOCollection::SetLongerTimeout(m_old); }
    ScopedSdoTimeout(const ScopedSdoTimeout&) = delete;
    ScopedSdoTimeout& operator=(const ScopedSdoTimeout&) = delete;

private:
    uint16_t m_old;
};

} // namespace testenv
