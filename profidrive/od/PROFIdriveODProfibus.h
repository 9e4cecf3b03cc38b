// What the PROFIdrive directories over a PROFIBUS master share: each owns
// its master binding (profibus/ProfibusMaster.h), made by the worker's start on the
// directory's clock, and serves through it the slave list of the bus scan
// (state 2 and the start dialog read it through GetNumberOfDevices and
// GetDevice), the slaves' diagnostics and configuration texts, the
// parameter channel, shutDown and FreeDll. The binding is released with the
// directory, after the worker has ended.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "profidrive/od/PROFIdriveOD.h"
#include "profidrive/profibus/ProfibusMaster.h"

class CPROFIdriveODProfibus : public CPROFIdriveOD {
public:
    ~CPROFIdriveODProfibus() override;

    void shutDown() override;
    void FreeDll() override;
    uint16_t GetNumberOfDevices() override;
    // The address at position, 65535 beyond the list.
    uint16_t GetDevice(uint16_t position) override;
    std::string GetDeviceDiagnostics(uint16_t address) override;
    std::string GetDeviceConfig(uint16_t address) override;

protected:
    // Takes the binding the start made (the worker, in StartMaster).
    void SetMaster(std::unique_ptr<profidrive::ProfibusMaster> master);
    profidrive::DPV1Exchange& Exchange() override { return *m_master; }
    void AbandonExchange() override;

private:
    // Made by the worker's start, read by the window side's slave texts.
    mutable std::mutex m_masterLock;
    std::unique_ptr<profidrive::ProfibusMaster> m_master;
};
