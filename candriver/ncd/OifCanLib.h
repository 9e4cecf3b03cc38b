// Back-ends over the maker's ncd CAN driver: the plain build (ncd... names)
// and the pascal build (upper-case names, acceptance filter ignored).
#pragma once
#include "candriver/OifBase.h"
#include "candriver/ncd/NcdApi.h"

#include <atomic>
#include <vector>

namespace gtal {

// One object serves every port of the application section: handles index m_assigned, and all ports
// share the acceptance filter, the receive state and the last error kept by OifBase.
class OifCanLib final : public OifBase {
public:
    // Plain binds mixed-case entry points and applies acceptance filters; Pascal binds upper-case
    // names and ignores filters.
    enum class Flavour { Plain, Pascal };
    OifCanLib(Flavour flavour, int slot);

    int32_t driverType() override;
    const char* driverName() override;
    const char* interfaceTypeName() const override;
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
    int32_t setNotification(uint32_t handle, const int* eventFd) override;
    int32_t testDriver(const char* driverLibrary, const char* section, uint32_t reserved,
                       DriverVersionInfo* info) override;

    // Hardware type of a channel to the driver kind number.
    static int32_t kindOfHardware(uint32_t hwType);
    // TSEG1 used for a bit rate set by value.
    static uint8_t tseg1For(uint32_t bitRate);

protected:
    bool resolve() override;
    bool openDriver() override;
    void closeDriver() override;
    void forgetEntryPoints() override;
    void clearFilter() override { m_filterSet = false; }
    int32_t translate(int32_t native) override;

private:
    // Entry points bound by resolve. Any pointer left null by a failed bind must not be called,
    // and getChannelVersion may be null even after resolve succeeds.
    struct Fns {
        PFN_ncdOpenDriver openDriver;
        PFN_ncdGetDriverConfig getDriverConfig;
        PFN_ncdGetChannelIndex getChannelIndex;
        PFN_ncdGetChannelMask getChannelMask;
        PFN_ncdOpenPort openPort;
        PFN_ncdSetChannelMode setChannelMode;
        PFN_ncdSetChannelOutput setChannelOutput;
        PFN_ncdSetChannelTransceiver setChannelTransceiver;
        PFN_ncdSetChannelParams setChannelParams;
        PFN_ncdSetChannelParamsC200 setChannelParamsC200;
        PFN_ncdSetChannelBitrate setChannelBitrate;
        PFN_ncdSetChannelAcceptance setChannelAcceptance;
        PFN_ncdSetTimerRate setTimerRate;
        PFN_ncdResetClock resetClock;
        PFN_ncdSetNotification setNotification;
        PFN_ncdTransmit transmit;
        PFN_ncdReceive1 receive1;
        PFN_ncdReceive receive;
        PFN_ncdRequestChipState requestChipState;
        PFN_ncdFlushTransmitQueue flushTransmitQueue;
        PFN_ncdFlushReceiveQueue flushReceiveQueue;
        PFN_ncdGetReceiveQueueLevel getReceiveQueueLevel;
        PFN_ncdGetState getState;
        PFN_ncdActivateChannel activateChannel;
        PFN_ncdDeactivateChannel deactivateChannel;
        PFN_ncdClosePort closePort;
        PFN_ncdCloseDriver closeDriver;
        PFN_ncdGetApplConfig getApplConfig;
        PFN_ncdSetApplConfig setApplConfig;
        PFN_ncdGetChannelVersion getChannelVersion; // optional
    };
    // One application port: its driver channel in m_channels, the channel mask, the client's lock
    // flag, and the driver port, which is -1 while closed.
    struct Assigned {
        uint32_t index = 0; // driver channel
        uint32_t mask = 0;
        bool locked = false;
        NcdPort port = -1;
    };

    std::string fnName(const char* plain) const;
    Assigned* lockedPort(uint32_t handle);
    Assigned* openPortFor(uint32_t handle, bool& initAccess);
    void setAcceptance(Assigned& a);
    void closePortOf(Assigned& a);

    Flavour m_flavour;
    Fns m_fn{};
    std::vector<NcdChannelConfig> m_channels;
    std::vector<Assigned> m_assigned;
    // These counters are atomic, so reads and updates from different threads see whole values;
    // m_chipState keeps the last bus status that getMessage reported.
    std::atomic<uint8_t> m_chipState{NCD_CHIP_ERROR_ACTIVE};
    std::atomic<uint32_t> m_overruns{0};
    std::atomic<uint32_t> m_emptyPolls{0};
    // A frame received with the overrun flag waits here while the overrun is reported, and
    // getMessage returns it on the next call.
    bool m_havePending = false;
    CanMessage m_pending{};
    // Set by setAcceptanceFilter and cleared by clearFilter; while it is false, setAcceptance
    // passes zero codes and NCD_EXT_ID.
    bool m_filterSet = false;
    uint32_t m_code = 0, m_mask = 0, m_codeXtd = 0, m_maskXtd = 0;
    // Storage for the string that driverName returns; it stays valid until the next call.
    std::string m_name;
};

} // namespace gtal
