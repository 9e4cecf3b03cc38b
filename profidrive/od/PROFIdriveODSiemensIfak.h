// The PROFIdrive directories over a Siemens CP5xxx board
// (profibus/siemens/ProfibusDPSiemensCP5xxx.h) and over the ifak isPro USB adapter
// (profibus/ifak/ProfibusDPifak.h); both are class 2 masters for bus interfaces 4 and 5,
// which only the start dialog offers (the automation Start refuses them;
// RegisterPROFIdriveDirectories registers both for the dialog).
//
// - CPROFIdriveODSiemensDPM2: the start activates the board (a choice when
//   there are several) and scans the bus; choosing the slave opens its
//   class 2 connection (a failure is the fatal "RE-INIT: " error that ends
//   the worker in state 5), then the size read follows at once; every
//   process data parameter is read in every pass, 50 ms apart; 30 s are
//   allowed for enabling the controller.
// - CPROFIdriveODifak: the start loads isMBdrv.so and scans the bus; the
//   chosen slave's class 2 connection opens in state 9; every process data
//   parameter is read in every pass.
//
// Each owns its binding as PROFIdriveODProfibus.h describes.
#pragma once
#include <string>

#include "profidrive/od/PROFIdriveODProfibus.h"

namespace profidrive {
class CProfibusDPSiemensCP5xxx;
class CProfibusDPifak;
} // namespace profidrive

inline constexpr uint8_t PD_BUS_INTERFACE_SIEMENS_DPM2 = 4;
inline constexpr uint8_t PD_BUS_INTERFACE_IFAK = 5;

class CPROFIdriveODSiemensDPM2 : public CPROFIdriveODProfibus {
public:
    // libraryFolder: where dplib.so and dpc2lib.so are ("" for LibDir).
    explicit CPROFIdriveODSiemensDPM2(std::string libraryFolder = {});
    // The worker ends before the members it uses go.
    ~CPROFIdriveODSiemensDPM2() override { CPROFIdriveOD::stopThread(); }
    profidrive::CProfibusDPSiemensCP5xxx* Master() { return m_cp; }

protected:
    uint8_t StartMaster() override;
    uint8_t SlaveSelected() override;
    uint32_t RunningPauseMs() const override { return 50; }
    void TraceCyclicRead(uint32_t pass, uint16_t pnu) const override;
    void TraceCyclicWrite(const CPROFIdriveEntry& entry, uint16_t pnu) const override;

private:
    std::string m_folder;
    profidrive::CProfibusDPSiemensCP5xxx* m_cp = nullptr;
};

class CPROFIdriveODifak : public CPROFIdriveODProfibus {
public:
    // libraryFolder: where isMBdrv.so is ("" for LibDir).
    explicit CPROFIdriveODifak(std::string libraryFolder = {});
    ~CPROFIdriveODifak() override { CPROFIdriveOD::stopThread(); }
    profidrive::CProfibusDPifak* Master() { return m_ifak; }

protected:
    uint8_t StartMaster() override;
    uint8_t SlaveSelected() override;
    bool ConnectMSAC2() override;

private:
    std::string m_folder;
    profidrive::CProfibusDPifak* m_ifak = nullptr;
};
