// Back-end over the Softing CAN library (two channels, ports 1 and 2).
#pragma once
#include "candriver/OifBase.h"
#include "candriver/softing/SoftingApi.h"

namespace gtal {

// Two channels share one board and are named by handles 1 and 2; lock() always hands out channel
// 1.
class OifSoftLib final : public OifBase {
public:
    explicit OifSoftLib(int slot);
    int32_t driverType() override;
    const char* driverName() override;
    const char* interfaceTypeName() const override { return "Softing Library Interface"; }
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

    // Timing as the chip initialisation call takes it, each field already one above its register
    // bits; sam is the raw sampling bit.
    struct ChipTiming {
        int32_t presc, sjw, tseg1, tseg2, sam;
    };
    // The chip's timing from SJA1000-style bus timing registers.
    static ChipTiming timingOf(uint32_t btr0, uint32_t btr1);

protected:
    bool resolve() override;
    bool openDriver() override;
    void closeDriver() override;
    void forgetEntryPoints() override;
    // With the filter dropped, later chip initialisations pass all-zero acceptance values.
    void clearFilter() override { m_filterSet = false; }
    // Library codes are passed on unchanged.
    int32_t translate(int32_t native) override { return native; }

private:
    // Entry points bound to the plain names for channel 1 and to the names ending in 2 for channel
    // 2. locked is set by lock/lockPort, chipReady after a successful measureInitBtr, and
    // measuring between measureStart and measureStop or unlock.
    struct Channel {
        PFN_CANPC_reset_chip resetChip = nullptr;
        PFN_CANPC_initialize_chip initializeChip = nullptr;
        PFN_CANPC_set_mode setMode = nullptr;
        PFN_CANPC_set_acceptance setAcceptance = nullptr;
        PFN_CANPC_set_output_control setOutputControl = nullptr;
        PFN_CANPC_start_chip startChip = nullptr;
        PFN_CANPC_send_remote_object sendRemote = nullptr;
        PFN_CANPC_send_data sendData = nullptr;
        PFN_CANPC_read_ac readAc = nullptr;
        bool locked = false;
        bool measuring = false;
        bool chipReady = false;
    };
    Channel* lockedChannel(uint32_t handle);

    PFN_INIPC_initialize_board m_initBoard = nullptr;
    PFN_INIPC_close_board m_closeBoard = nullptr;
    PFN_CANPC_reset_board m_resetBoard = nullptr;
    PFN_CANPC_initialize_interface m_initInterface = nullptr;
    PFN_CANPC_enable_fifo m_enableFifo = nullptr;
    PFN_CANPC_get_version m_getVersion = nullptr;
    Channel m_ch[2];
    // Filter values from setAcceptanceFilter, applied to whichever channel is initialised next.
    bool m_filterSet = false;
    uint32_t m_code = 0, m_mask = 0, m_codeXtd = 0, m_maskXtd = 0;
};

} // namespace gtal
