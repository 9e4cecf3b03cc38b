// CanPort over a CAN port library with the tal... function set, found by
// file name ("TALDRV32.so") in the library folder and bound at run time.
#pragma once
#include <string>

#include "canopen/port/CanPort.h"
#include "platform/Clock.h"
#include "platform/DynLib.h"

namespace canopen {

class TalCanPort final : public CanPort {
public:
    // libraryPath: the full path of the port library (LibDir + "/TALDRV32.so").
    TalCanPort(std::string libraryPath, plat::Clock& clock);
    ~TalCanPort() override;

    void load() override;
    void unload() override;
    bool loaded() const override { return m_lib.isOpen(); }
    bool ready() const override { return m_ready; }
    int loadError() const override { return m_loadError; }
    bool open(uint32_t kbitPerSecond) override;
    void close() override;
    bool online() const override { return m_online; }
    bool send(const CanMessage& message) override;
    bool receive(CanMessage& message, uint32_t timeoutMs) override;
    int32_t error() override;

    const std::string& libraryPath() const { return m_path; }
    uint32_t handle() const { return m_handle; }

private:
    struct Api;
    std::string m_path;
    plat::Clock& m_clock;
    plat::DynLib m_lib;
    Api* m_api = nullptr;
    uint32_t m_handle = 0;
    bool m_ready = false;
    bool m_online = false;
    int m_loadError = 0;
};

} // namespace canopen
