// Back-end over the PEAK dongle and USB libraries.
#pragma once
#include "candriver/OifBase.h"
#include "candriver/peak/PeakApi.h"

namespace gtal {

class OifPeakDrv final : public OifBase {
public:
    explicit OifPeakDrv(int slot);
    int32_t driverType() override;
    const char* driverName() override;
    const char* interfaceTypeName() const override { return "Peak Dongle Interface"; }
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
    // Signals through the library's CAN_SetRcvEvent where it has one.
    int32_t setNotification(uint32_t handle, const int* eventFd) override;

    // The bus timing word for a bit rate (8 MHz controller clock); false
    // when the rate cannot be reached.
    static bool timingFor(uint32_t bitRate, uint16_t& btr);
    // PEAK status bits to the common code set.
    static int32_t mapStatus(int32_t status);

protected:
    bool resolve() override;
    bool openDriver() override;
    void closeDriver() override;
    void forgetEntryPoints() override;
    void clearFilter() override { m_filterSet = false; }
    int32_t translate(int32_t native) override { return mapStatus(native); }

private:
    bool accepts(const CanMessage& msg) const;
    std::string readChecked(const char* key, const char* def, bool (*valid)(const std::string&));

    PFN_CAN_Init_Usb m_initUsb = nullptr;
    PFN_CAN_Init_Dongle m_initDongle = nullptr;
    PFN_CAN_Read m_read = nullptr;
    PFN_CAN_Write m_write = nullptr;
    PFN_CAN_Status m_status = nullptr;
    PFN_CAN_Close m_close = nullptr;
    PFN_CAN_VersionInfo m_versionInfo = nullptr;
    PFN_CAN_SetRcvEvent m_setRcvEvent = nullptr; // optional

    bool m_usb = false;
    bool m_canInit = false;
    bool m_filterSet = false;
    uint32_t m_code = 0, m_mask = 0, m_codeXtd = 0, m_maskXtd = 0;
    std::string m_name;
};

} // namespace gtal
