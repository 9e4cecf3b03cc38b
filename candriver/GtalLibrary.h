// The machinery behind the exported families: the back-ends in their
// fixed trial order and the one current back-end.
#pragma once
#include "candriver/OifBase.h"

#include <memory>
#include <shared_mutex>
#include <vector>

namespace gtal {

class GtalLibrary {
public:
    static GtalLibrary& instance();
    GtalLibrary();
    ~GtalLibrary();

    // Serialises the calls that change back-ends (shared for the frame
    // traffic, so that a receive thread and a sending thread run side by
    // side, exclusive for everything that loads, unloads or reconfigures).
    std::shared_mutex& mutex() { return m_mutex; }

    int32_t setInterface(const char* driverLibrary, const char* section, uint32_t reserved);
    int32_t testDriver(const char* driverLibrary, const char* section, uint32_t reserved, DriverVersionInfo* info);
    int32_t boardInit();
    int32_t getVersion(DriverVersionInfo* info);
    OifBase* current() const { return m_current; }

    // The port-driver-compatible family.
    int32_t talBoardInit();
    int32_t talMeasureInit(uint32_t handle);

    const std::vector<std::unique_ptr<OifBase>>& backends() const { return m_backends; }

private:
    void storeNames(DriverVersionInfo* info, uint32_t size);

    std::shared_mutex m_mutex;
    std::vector<std::unique_ptr<OifBase>> m_backends;
    OifBase* m_current = nullptr;
};

} // namespace gtal
