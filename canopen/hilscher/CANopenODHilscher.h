// The object directory of one CANopen slave behind the CANopen master
// card (bus interface 8). The card is the master: the worker scans, starts
// the card and supervises the slave through it; the drive operations, the
// EDS reader and the SDO request collections are those of the software
// master's directory.
#pragma once
#include <memory>
#include <mutex>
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

    CCANopenHilscher& Card() { return *m_card; }
    void SetLastDiagnostics(const std::string& text);

    // The worker routine of bus interface 8 (argument: the directory).
    static unsigned StartupRoutine(void* argument);

private:
    friend class CANopenHilscherStartup;
    std::unique_ptr<CCANopenHilscher> m_card;
    std::atomic<bool> m_shutDownDone{false};
    std::mutex m_textLock;
    std::string m_diagnostics = " ";
    std::string m_commText;
    int m_lastNodeState = -1, m_lastDrive = -1;
};
