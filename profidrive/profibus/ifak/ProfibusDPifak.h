// The isPro USB master: loads isMBdrv.so from the library folder, brings the
// master online, finds the slaves in its live list, and carries the
// parameter channel over class 2 (MSAC2) connections. Commands go to the
// device through its command boxes; their confirmations and the device's
// indications come back as reports, which the library's watch thread
// announces.
#pragma once
#include <array>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "profidrive/profibus/ProfibusMaster.h"
#include "profidrive/profibus/VendorLibrary.h"
#include "profidrive/profibus/ifak/IsmbApi.h"

namespace profidrive {

// Results of the class 2 services: bits 0-15 only, so that nothing but
// the time-out (kTimeoutResult) ever sets a bit of the high word.
inline constexpr uint32_t kIfakOk = 0;
inline constexpr uint32_t kIfakNoAnswer = 1;   // no confirmation came, or the slave did not answer
inline constexpr uint32_t kIfakNegative = 2;   // negative confirmation; Error_code_1 in bits 8-15
inline constexpr uint32_t kIfakAborted = 3;    // the connection was aborted (abort indication)
inline constexpr uint32_t kIfakCallFailed = 4; // the library refused the command
inline constexpr uint8_t kIfakStateConflict = 0xB5;

// The exchange's fixed numbers.
inline constexpr uint32_t kIfakExchangeTimeoutMs = 500;
inline constexpr uint32_t kIfakPollPauseMs = 100;

class CProfibusDPifak final : public ProfibusMaster {
public:
    // The library file and the functions it must export, in the order they
    // are resolved.
    static constexpr const char* kLibraryName = "isMBdrv.so";
    static const std::array<const char*, 16> kFunctionNames;
    static constexpr const char* kApplicationName = "Velmora Tool Halvorn";

    // clock: the pauses of the start and of the exchange.
    explicit CProfibusDPifak(plat::Clock& clock = plat::systemClock());
    ~CProfibusDPifak() override;
    CProfibusDPifak(const CProfibusDPifak&) = delete;
    CProfibusDPifak& operator=(const CProfibusDPifak&) = delete;

    // Loads the library (libraryFolder: where it lies; empty for the
    // registry's library folder) and brings the master up. False when the
    // start failed; the error is recorded.
    bool startDP(const std::string& libraryFolder = {});

    // The slave's diagnostics and configuration, read from it now.
    std::string GetDeviceDiagnostics(uint8_t address) override;
    std::string GetDeviceConfig(uint8_t address) override;
    // Aborts an open class 2 connection, takes the master off the bus and
    // stops the watch thread.
    void shutDown() override;
    // Releases the library (shuts down first when needed).
    void FreeDll() override;
    std::vector<const void*> LoadedLibraries() const override {
        return m_lib.isLoaded() ? std::vector<const void*>{m_lib.handle()} : std::vector<const void*>{};
    }
    bool loaded() const { return m_lib.isLoaded(); }
    bool connected() const { return m_connected; }

    // Class 2 services. Each sends one command and waits for its
    // confirmation (at most the report time-out).
    uint32_t msac2Initiate(uint8_t address);
    uint32_t msac2Write(uint8_t address, const uint8_t* data, uint8_t length);
    // capacity in, length of the data block out.
    uint32_t msac2Read(uint8_t address, uint8_t* data, uint8_t& length);
    uint32_t msac2Abort(uint8_t address);

    // The parameter channel: write, then up to 5 reads 100 ms apart while
    // the slave has not prepared its response.
    uint32_t doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t timeout) override;

    // How long a command waits for its confirmation (real time).
    void SetReportTimeout(uint32_t ms) { m_reportTimeoutMs = ms; }

private:
    struct Functions {
        PFN_InitDll InitDll = nullptr;
        PFN_isPRO_AttachedDevices AttachedDevices = nullptr;
        PFN_WatchMailbox WatchMailbox = nullptr;
        PFN_StopWatchThread StopWatchThread = nullptr;
        PFN_isPRO_GetDeviceInfo GetDeviceInfo = nullptr;
        PFN_ResetDevice ResetDevice = nullptr;
        PFN_DPEM_WriteCommand WriteCommand = nullptr;
        PFN_DPEM_GetReport GetReport = nullptr;
        PFN_DPEM_WriteOutputData WriteOutputData = nullptr;
        PFN_DPEM_ReadInputData ReadInputData = nullptr;
        PFN_DPEM_DataExchange DataExchange = nullptr;
        PFN_DPEM_WriteRemoteAccessFlag WriteRemoteAccessFlag = nullptr;
        PFN_DPEM_ReadDataTransferList ReadDataTransferList = nullptr;
        PFN_DPEM_ReadSystemDiagnostic ReadSystemDiagnostic = nullptr;
        PFN_DPEM_ReadDiagState ReadDiagState = nullptr;
        PFN_DPEM_StationOnline StationOnline = nullptr;
    };

    bool loadLibrary(const std::string& libraryFolder);
    bool start();
    // A failed library call: trace, fatal error 20 with the decoded result.
    bool callFailed(const char* function, int32_t result);
    // Sends command and waits for the confirmation of its service; an
    // indication met on the way is handled (abort, fault). 0, or the
    // library's result, or -1 when no confirmation came in time.
    int32_t WriteCommandAndGetReport(const IsmbCommand& request, IsmbReport& report);
    // The result of a command for the failure texts: 0 when confirmed
    // positively, the library's result, "no data in report box" when no
    // confirmation came, or the refused request's code.
    static int32_t commandResult(int32_t sent, const IsmbReport& report);
    void handleIndication(const IsmbReport& report);
    uint32_t negativeResult(const IsmbReport& report) const;
    // Sends an MSAC2 service and sorts its report: nothing for a positive
    // confirmation, else the result word; a negative one is traced after
    // negativeTrace (a state conflict only at trace level 2 and above when
    // quietStateConflict).
    std::optional<uint32_t> serviceFailure(const IsmbCommand& command, IsmbReport& report, const char* negativeTrace,
                                           bool quietStateConflict);
    bool readLiveList();
    bool readSlaveBytes(uint8_t service, uint8_t address, std::vector<uint8_t>& bytes);
    static void notify(void* context, uint16_t device, uint16_t channel);
    void wakeWaits() override;

    plat::Clock& m_clock;
    VendorLibrary m_lib;
    Functions m_fn;
    bool m_watching = false;
    uint16_t m_device = 0;
    bool m_connected = false;
    bool m_aborted = false; // an abort indication came for the open connection
    uint32_t m_reportTimeoutMs = 2000;
    uint16_t m_tag = 0; // of the last command

    // Reports announced by the watch thread and not yet taken.
    std::mutex m_reportMutex;
    std::condition_variable m_reportCv;
    uint32_t m_announced = 0;
};

} // namespace profidrive
