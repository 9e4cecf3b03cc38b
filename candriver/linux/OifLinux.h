// Back-ends over the Linux CAN ports: a SocketCAN interface
// ("socketcan:IFACE") or a socketcand gateway such as the virtual bus
// ("socketcand:HOST:PORT/BUS"). They take part in the same trial scheme,
// after the five vendor families, and accept only their own Driver values.
#pragma once
#include "candriver/OifBase.h"
#include "candriver/linux/LinuxCanPort.h"

#include <memory>

namespace gtal {

class OifLinux final : public OifBase {
public:
    enum class Kind { SocketCan, Socketcand };
    OifLinux(Kind kind, int slot);
    ~OifLinux() override;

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

    // The bit rate of SJA1000 bus timing registers at 8 MHz; 0 when invalid.
    static uint32_t bitRateOfBtr(uint32_t btr0, uint32_t btr1);

protected:
    bool acceptsName(const std::string& name) const override;
    bool loadDriver() override;
    bool resolve() override { return m_port != nullptr; }
    bool openDriver() override;
    void closeDriver() override;
    void unloadDriver() override;
    void forgetEntryPoints() override {}
    int32_t translate(int32_t native) override { return native; }

private:
    bool portHandle(uint32_t handle);
    int32_t openAt(uint32_t bitRate);

    Kind m_kind;
    std::unique_ptr<tamsel::candriver::LinuxCanPort> m_port;
    std::string m_address;
    std::string m_name;
    bool m_locked = false;
    bool m_measuring = false;
    bool m_haveFilter = false;
    uint32_t m_filter[4] = {};
};

} // namespace gtal
