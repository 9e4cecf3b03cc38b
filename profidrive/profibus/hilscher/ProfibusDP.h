// The Hilscher CIF master binding: loads CIF32DLL.so from the library
// folder, brings up the first board with DP master firmware, scans the
// bus, and carries the parameter channel over the board's MSAC1/MSAC2
// services and the process data over its I/O areas.
//
// The library's interface is the driver's (cif/CifDriver.h); as this
// binding uses it: the DP task's state OPERATE is 0xC0; DPV1 data:
// address, slot, index, length, bytes (a negative answer: error decode,
// code 1, code 2 after the length).
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "cif/CifDriver.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "profidrive/profibus/ProfibusMaster.h"
#include "profidrive/profibus/VendorLibrary.h"

namespace profidrive {

// The registry key the driver's installation leaves (HKEY_LOCAL_MACHINE).
inline constexpr const char* kCifDriverKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Hilscher GmbH\\CIF Device Driver";
inline constexpr const char* kCifLibrary = "CIF32DLL.DLL";
inline constexpr uint16_t kNoBoard = 0xFFFF;
inline constexpr uint8_t kNoConnection = 0xFF;
// Status of a class 2 service whose connection the slave closed.
inline constexpr uint32_t kCifConnectionClosed = 0x100;
inline constexpr uint8_t kCifNegativeClass1 = 0x36;
inline constexpr uint8_t kCifNegativeClass2 = 0xFF;
inline constexpr uint8_t kCifNoData = 9;
inline constexpr uint8_t kCifStateConflict = 0xB5;
inline constexpr uint8_t kCifOperate = 0xC0;

namespace cif {
using ::cif::kBoardInfoBytes;
using ::cif::kMaxBoards;
using ::cif::Message;
inline constexpr uint8_t kTaskDp = 3, kHost = 16;
inline constexpr uint8_t kMsac1Read = 0x11, kMsac1Write = 0x12, kMsac2Initiate = 0x20, kMsac2Read = 0x21,
                         kMsac2Write = 0x22, kMsac2Abort = 0x23, kMsac2CloseInd = 0x24, kLifeList = 0x30,
                         kSlaveDiag = 0x42, kGetConfig = 0x4C;
inline constexpr uint16_t kInfoFirmware = 2;
inline constexpr uint16_t kWarmStart = 3;
inline constexpr uint16_t kHostReady = 1;
} // namespace cif

class ProfibusDP : public ProfibusMaster {
public:
    // The waits of the binding; the defaults are the driver's.
    struct Timing {
        uint32_t putMessageMs = 1000;
        uint32_t getMessageMs = 5000;
        uint32_t resetMs = 5000;
        uint32_t hostStateMs = 1000;
        uint32_t exchangeIOMs = 500;
        uint32_t operateLimitMs = 10000; // then the start gives up
        uint32_t operatePollMs = 10;
        uint32_t readPauseMs = 10; // between two reads of an exchange
    };
    // Times the life list is asked for before it counts.
    static constexpr int kLifeListRequests = 20;
    // The time-out each directory class passes; reads at most timeout / 10.
    static constexpr uint32_t kExchangeTimeoutMs = 500;
    // DevGetMessage: the time-out's code, and the longest single wait for
    // the board's answer before Abandoned() is looked at again.
    static constexpr int kDevGetTimeout = -18;
    static constexpr uint32_t kGetMessageSliceMs = 100;

    // libraryFolder: where CIF32DLL.so is ("" for the settings' LibDir).
    explicit ProfibusDP(std::string libraryFolder = {}, plat::Clock* clock = nullptr,
                        plat::RegistryStore* store = nullptr);
    ~ProfibusDP() override;
    ProfibusDP(const ProfibusDP&) = delete;
    ProfibusDP& operator=(const ProfibusDP&) = delete;

    void SetTiming(const Timing& timing) { m_timing = timing; }
    // The worker's status text: the steps of the master's start (board,
    // OPERATE, bus scan), each once; the exchanges say nothing there.
    void SetStatusCallback(std::function<void(const std::string&)> callback) { m_status = std::move(callback); }

    // State 0 of the worker: registry key, library, board, warm start,
    // OPERATE, bus scan. False with a fatal error recorded (CError) when
    // the master cannot be used; a bus without slaves is a successful start.
    bool StartMaster();

    uint16_t BoardNumber() const { return m_board; }
    // The slave of the open class 2 connection, kNoConnection when none.
    uint8_t ConnectionAddress() const { return m_c2Address; }

    // The DPV1 services; each returns the result word (status in bits
    // 0-15, error codes 1 and 2 of a negative answer in bits 16-31; a
    // driver error as its code's low 16 bits). Reads take the capacity in
    // length and leave the response's length there.
    uint32_t msac1Write(uint8_t address, const uint8_t* data, uint8_t length);
    uint32_t msac1Read(uint8_t address, uint8_t* data, uint8_t& length);
    // Success: status 0 with the confirmation's command (0x20) in bits
    // 16-23 and its header byte 6 (0) in bits 24-31.
    uint32_t msac2Initiate(uint8_t address);
    static bool InitiateSucceeded(uint32_t result) { return result == (0x20u << 16); }
    uint32_t msac2Write(uint8_t address, const uint8_t* data, uint8_t length);
    uint32_t msac2ReadReq(uint8_t address, uint8_t* data, uint8_t& length);
    uint32_t msac2AbortReq(uint8_t address);

    // The class the parameter channel uses (1 or 2, default 2).
    void SetConnectionClass(uint8_t cls) { m_class = cls == 1 ? 1 : 2; }
    uint8_t ConnectionClass() const { return m_class; }

    // The cyclic exchange of the process data images (after the PKW when
    // the slave's first configuration byte is 0xF3). 0 or a driver code.
    int DoPZDExchange(const uint8_t* output, uint16_t outputSize, uint8_t* input, uint16_t inputSize);

    // DPV1Exchange: write, then read at most timeout / 10 times, 10 ms
    // apart, until the response is there.
    uint32_t doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t timeout) override;

    std::string GetDeviceDiagnostics(uint8_t address) override;
    void shutDown() override;
    void FreeDll() override;
    std::vector<const void*> LoadedLibraries() const override {
        return m_lib.isLoaded() ? std::vector<const void*>{m_lib.handle()} : std::vector<const void*>{};
    }

    // The last driver code a service met (0 when its mailbox calls worked)
    // and the function that returned it.
    int LastDriverError() const { return m_lastDriverError; }
    const char* LastDriverFunction() const { return m_lastDriverFunction; }

private:
    bool load();
    bool findBoard();
    bool warmStart();
    bool waitForOperate();
    bool scanBus();
    // Records a driver failure of the start: fatal error 3.
    bool driverFailure(const char* function, int code);
    // One request and its answer through the mailbox; 0 or a driver code.
    int transact(cif::Message& request, cif::Message& answer);
    cif::Message request(uint8_t command, uint8_t length) const;
    uint32_t dpv1Write(uint8_t command, uint8_t cls, uint8_t address, const uint8_t* data, uint8_t length);
    uint32_t dpv1Read(uint8_t command, uint8_t cls, uint8_t address, uint8_t* data, uint8_t& length);
    // The configuration errors end the work: message box, fatal error 32.
    void configurationError(uint32_t status);
    void status(const std::string& text);

    std::string m_folder;
    plat::Clock& m_clock;
    plat::RegistryStore& m_store;
    Timing m_timing;
    std::function<void(const std::string&)> m_status;
    VendorLibrary m_lib;

    ::cif::DevOpenDriverFn* m_DevOpenDriver = nullptr;
    ::cif::DevCloseDriverFn* m_DevCloseDriver = nullptr;
    ::cif::DevGetBoardInfoFn* m_DevGetBoardInfo = nullptr;
    ::cif::DevInitBoardFn* m_DevInitBoard = nullptr;
    ::cif::DevExitBoardFn* m_DevExitBoard = nullptr;
    ::cif::DevPutTaskParameterFn* m_DevPutTaskParameter = nullptr;
    ::cif::DevResetFn* m_DevReset = nullptr;
    ::cif::DevPutMessageFn* m_DevPutMessage = nullptr;
    ::cif::DevGetMessageFn* m_DevGetMessage = nullptr;
    ::cif::DevGetTaskStateFn* m_DevGetTaskState = nullptr;
    ::cif::DevGetInfoFn* m_DevGetInfo = nullptr;
    ::cif::DevGetTaskParameterFn* m_DevGetTaskParameter = nullptr;
    ::cif::DevExchangeIOFn* m_DevExchangeIO = nullptr;
    ::cif::DevSetHostStateFn* m_DevSetHostState = nullptr;

    bool m_driverOpen = false;
    uint16_t m_board = kNoBoard;
    uint8_t m_c2Address = kNoConnection;
    uint8_t m_class = 2;
    uint8_t m_messageNumber = 0;
    int m_lastDriverError = 0;
    const char* m_lastDriverFunction = "";
};

} // namespace profidrive
