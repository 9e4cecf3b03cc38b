// The object directory of one CANopen slave behind the CANopen master
// card (bus interface 8). The card is the master: the worker scans, starts
// the card and supervises the slave through it; the drive operations, the
// EDS reader and the SDO request collections are those of the software
// master's directory.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "canopen/hilscher/CANopenHilscher.h"
#include "canopen/od/CANopenOD.h"

// The bus interface of the master card.
inline constexpr uint8_t CO_BUS_INTERFACE_MASTER_CARD = 8;

class CCANopenODHilscher : public CCANopenOD {
public:
    // libraryFolder: where CIF32DLL.so is (empty: the settings' library folder).
    explicit CCANopenODHilscher(settings::Settings& settings = settings::settings(), std::string libraryFolder = "");
    ~CCANopenODHilscher() override;

    void shutDown() override;
    void FreeDll() override;
    // The slave diagnostics text the worker read last (" " before any).
    std::string GetDeviceDiagnostics(uint16_t busAddress) override;
    // Stops the card's network communication as well.
    void SuspendCyclicUpdates() override;
    // "Slave CANopen State :  NAME \n\rDSP402: ..." rebuilt when the node
    // state or the drive state changed; true when it changed.
    bool GetCommStateText(std::string& text) override;

    // Makes the card pass one more CAN identifier to the control (the
    // slave's SDO answers, for transfers by the control's own client).
    // The worker makes the card call between two of its transfers; the
    // caller waits for it, at most kReceiveFilterWaitMs of the directory's
    // clock (without a worker the call is made at once). True when the
    // card took the filter.
    bool ConfigureReceiveFilter(uint16_t identifier);
    static constexpr uint32_t kReceiveFilterWaitMs = 5000;

    CCANopenHilscher& Card() { return *m_card; }
    void SetLastDiagnostics(const std::string& text);

    // The worker routine of bus interface 8 (argument: the directory).
    static unsigned StartupRoutine(void* argument);

private:
    friend class CANopenHilscherStartup;
    // The worker's side of ConfigureReceiveFilter.
    void serveReceiveFilter();
    void abandonReceiveFilter();

    std::mutex m_filterLock;
    std::condition_variable m_filterDone;
    std::optional<uint16_t> m_filterRequest;
    std::optional<bool> m_filterResult;
    std::unique_ptr<CCANopenHilscher> m_card;
    std::atomic<bool> m_shutDownDone{false};
    std::mutex m_textLock;
    std::string m_diagnostics = " ";
    std::string m_commText;
    int m_lastNodeState = -1, m_lastDrive = -1;
};
