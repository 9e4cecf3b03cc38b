// Back-end over any port driver that exports the tal... function set.
#pragma once
#include "candriver/OifBase.h"

namespace gtal {

// Keeps no handle or channel state of its own; each call goes to the bound driver function.
class OifTalDrv1 final : public OifBase {
public:
    explicit OifTalDrv1(int slot);
    int32_t driverType() override;
    const char* driverName() override;
    const char* interfaceTypeName() const override { return "Orvane TALDRV32 V1 Interface"; }
    int32_t getVersion(DriverVersionInfo* info) override;
    uint32_t lock() override;
    uint32_t lockPort(uint32_t port) override;
    int32_t unlock(uint32_t handle) override;
    int32_t setAcceptanceFilter(uint32_t handle, uint32_t code, uint32_t mask, uint32_t codeXtd,
                                uint32_t maskXtd) override;
    int32_t measureInit(uint32_t handle, uint32_t bitRate) override;
    int32_t measureInitBtr(uint32_t handle, uint32_t btr0, uint32_t btr1) override;
    int32_t measureStart(uint32_t handle) override;
    int32_t measureStop(uint32_t handle) override;
    int32_t sendMessage(uint32_t handle, const CanMessage* msg) override;
    int32_t getMessage(uint32_t handle, CanMessage* msg) override;

protected:
    bool resolve() override;
    bool openDriver() override;
    void closeDriver() override;
    void forgetEntryPoints() override;
    // The port driver's codes are already the common ones.
    int32_t translate(int32_t native) override { return native; }

private:
    // Sets the common error from a driver return and passes that return through.
    int32_t result(int32_t rc, uint32_t handle);

    // Null until resolve binds them. The type, name, version and section pointers may stay null
    // after a successful resolve, and the methods that use them check for this.
    PFN_talBoardInit m_boardInit = nullptr;
    PFN_talDriverType m_driverType = nullptr;
    PFN_talDriverName m_driverName = nullptr;
    PFN_talGetVersion m_getVersion = nullptr;
    PFN_talShutDown m_shutDown = nullptr;
    PFN_talLock m_lock = nullptr;
    PFN_talUnlock m_unlock = nullptr;
    PFN_talSetAcceptanceFilter m_setFilter = nullptr;
    PFN_talMeasureInit m_measureInit = nullptr;
    PFN_talMeasureStart m_measureStart = nullptr;
    PFN_talMeasureStop m_measureStop = nullptr;
    PFN_talSendMessage m_send = nullptr;
    PFN_talGetMessage m_get = nullptr;
    PFN_talError m_error = nullptr;
    PFN_talGetIniSectionName m_iniSection = nullptr;
    // Holds the last driver name so driverName can return a pointer into it.
    std::string m_name;
};

} // namespace gtal
