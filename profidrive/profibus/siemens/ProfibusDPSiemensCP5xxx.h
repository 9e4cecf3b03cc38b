// The master binding of the Siemens CP5xxx boards: dplib.so (DP master,
// class 1 services, cyclic data) and dpc2lib.so (class 2 services), loaded
// by file name from the library folder. Start as class 2 master (DPM2):
// boards 1 to 4, a bus scan by class 2 connections, the slave's class 2
// connection, the parameter channel over dpc2 (or dpc1 for a class 1
// directory), the cyclic images over dpn_out_slv / dpn_in_slv.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "profidrive/profibus/ProfibusMaster.h"
#include "profidrive/profibus/VendorLibrary.h"
#include "profidrive/profibus/siemens/DpApi.h"

namespace profidrive {

namespace siemens {

// Result words of the services (ProfibusMaster.h): the library's status
// in bits 0-15; a negative confirmation carries its Error_Code_1 in bits
// 16-23 and its Error_Code_2 in bits 24-31. A time-out (no confirmation
// in time, or the state conflict on every read) is kTimeoutResult, which
// no status and no error code can be mistaken for.
// The DPV1 error code "state conflict": the drive has not yet prepared its answer.
inline constexpr uint8_t kStateConflict = 0xB5;

inline constexpr uint16_t status(uint32_t result) { return ResultStatus(result); }
inline constexpr uint8_t errorCode1(uint32_t result) { return static_cast<uint8_t>(result >> 16); }
inline constexpr bool isTimeout(uint32_t result) { return IsTimeoutResult(result); }
inline constexpr bool isStateConflict(uint32_t result) {
    return status(result) == DP_NEGATIVE && errorCode1(result) == kStateConflict;
}
inline constexpr uint32_t makeResult(uint16_t status, uint8_t code1 = 0, uint8_t code2 = 0) {
    return ResultWithCodes(status, code1, code2);
}

// Reads of one exchange and the pause after each; the event polls of one
// service and their period.
inline constexpr int kExchangeReads = 15;
inline constexpr uint32_t kExchangePauseMs = 100;
inline constexpr uint32_t kExchangeTimeoutMs = 1500;
inline constexpr uint32_t kEventPeriodMs = 20;
inline constexpr int kEventPolls = static_cast<int>(kExchangeTimeoutMs / kEventPeriodMs); // 75
inline constexpr int kBoards = 4;
inline constexpr uint8_t kParameterSlot = 0;
inline constexpr uint8_t kParameterIndex = 0x2F;
inline constexpr uint16_t kNoConnection = 0xFFFF;
inline constexpr uint8_t kPkwConfigByte = 0xF3;
inline constexpr size_t kPkwBytes = 8;

// The DPV1 decoding of a negative confirmation: "%s: Error_Class=...",
// followed by the class and code of Error_Code_1 in words.
std::string NegativeAnswerText(const char* service, const DpError& error);
// Class (high nibble) and code (low nibble) of an Error_Code_1 in words.
std::string ErrorCode1Text(uint8_t errorCode1);

} // namespace siemens

class CProfibusDPSiemensCP5xxx final : public ProfibusMaster {
public:
    // The 22 functions, in the order they are resolved.
    static const std::array<const char*, 22>& FunctionNames();

    struct Config {
        std::string libDir;                             // where dplib.so and dpc2lib.so are
        uint8_t connectionClass = 2;                    // the parameter channel: 1 (dpc1) or 2 (dpc2)
        plat::Clock* clock = nullptr;                   // pauses and polls; the system clock when null
        plat::IPrompts* prompts = nullptr;              // board choice, negative answers; the process-wide when null
        std::function<void(const std::string&)> status; // status texts of the scan
    };

    explicit CProfibusDPSiemensCP5xxx(Config config);
    ~CProfibusDPSiemensCP5xxx() override;
    CProfibusDPSiemensCP5xxx(const CProfibusDPSiemensCP5xxx&) = delete;
    CProfibusDPSiemensCP5xxx& operator=(const CProfibusDPSiemensCP5xxx&) = delete;

    // Loads dplib.so, then dpc2lib.so, and resolves every function; false
    // with the fatal error recorded (15 for a file, 16 for a function).
    bool LoadDll();
    // The start: load, find the boards, choose one, scan the bus. False
    // with the fatal error recorded.
    bool DPM2init();
    // The slave the directory works with: its class 2 connection opens
    // (class 1: its connection reference is fetched); "RE-INIT: ..." fatal
    // error 3 when it cannot. The address is kept in either case.
    bool SetSlaveAddress(uint8_t address) override;

    // The Siemens heading over the slave's current diagnostic bytes.
    std::string GetDeviceDiagnostics(uint8_t address) override;
    uint16_t SelectedBoard() const { return m_board; }

    // The DPV1 services (slot 0, index 0x2F); each returns a result word.
    // Each waits for its confirmation at most kEventPolls x kEventPeriodMs.
    uint32_t msac1Write(uint8_t address, const uint8_t* data, uint8_t length);
    uint32_t msac1Read(uint8_t address, uint8_t* data, uint8_t& length, uint8_t capacity);
    uint32_t msac2Write(const uint8_t* data, uint8_t length);
    uint32_t msac2Read(uint8_t* data, uint8_t& length, uint8_t capacity);
    // Opens a class 2 connection; its reference in cref.
    uint32_t Msac2Initiate(uint8_t address, uint16_t& cref);
    void AbortC2Connection(uint16_t cref);

    // The cyclic images of the slave (process data only: a PKW channel's
    // 8 bytes are added and taken off here).
    bool DoPZDExchange(const uint8_t* out, uint16_t outLength, uint8_t* in, uint16_t inLength);

    // Closes the connection, resets the board and the master; the
    // libraries stay loaded until FreeDll.
    void shutDown() override;
    void FreeDll() override;
    std::vector<const void*> LoadedLibraries() const override;

    // The parameter channel (slot 0, index 0x2F) of the selected slave.
    uint32_t doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t timeout) override;

private:
    struct Functions;
    enum class Wait { Class1, Class2 };

    // Polls the class 1 or class 2 events until the confirmation of
    // (cref, orderId) arrives; at most kEventPolls polls kEventPeriodMs apart.
    uint32_t awaitEvent(Wait which, uint16_t cref, uint32_t orderId, const char* who, DpEvent& event);
    // Records and shows a negative DPV1 answer (error 32).
    uint32_t negative(const char* service, const DpEvent& event);
    uint32_t classOneCref(uint8_t address, uint16_t& cref);
    // The slave closed the class 2 connection: it is gone for good.
    void closedBySlave(const char* who, uint16_t cref);
    // Lists a slave the scan found, with its diagnostics and configuration.
    void addSlave(uint8_t address);
    std::string statusText(int address, int found) const;

    Config m_config;
    plat::Clock& m_clock;
    VendorLibrary m_dplib;
    VendorLibrary m_dpc2lib;
    Functions* m_fn = nullptr;
    bool m_loaded = false;
    uint32_t m_handle = 0;                // the chosen board, activated for class 2
    uint32_t m_dpnHandle = 0;             // the same board for class 1 and cyclic data
    std::atomic<bool> m_activated{false}; // read by GetDeviceDiagnostics on the start dialog's thread
    bool m_dpnOpen = false;
    uint16_t m_board = 0;
    uint16_t m_c2Cref = siemens::kNoConnection;
    uint16_t m_c1Cref = siemens::kNoConnection;
    uint8_t m_c1Address = 0;
    int m_pkwAddress = -1; // the slave m_pkw was read for
    bool m_pkw = false;
    uint32_t m_orderId = 0;
};

} // namespace profidrive
