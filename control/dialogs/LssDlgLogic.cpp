#include "control/dialogs/LssDlgLogic.h"

#include <cstdio>

#include "settings/Language.h"
#include "trace/Trace.h"

using settings::english;
using settings::text;

namespace {

// Bit-rate indices of the rates a device can be given, fastest first.
constexpr uint8_t kRates[] = {8, 7, 6, 5, 4, 2, 1, 0};
constexpr unsigned kKbit[] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};

std::string hex(uint32_t v) {
    char out[16];
    std::snprintf(out, sizeof out, "0x%08X", v);
    return out;
}

class FaceService final : public ILssService {
public:
    int fastscan() override { return canopen::LssFastscan(); }
    std::vector<canopen::LssDevice> found() override { return canopen::LssFoundDevices(); }
    uint8_t bitRateIndex() override { return canopen::LssBitRateIndex(); }
    int configureNodeId(const canopen::LssDevice& d, int nodeId) override {
        return canopen::LssConfigureNodeId(d, nodeId);
    }
    int configureBitRate(const canopen::LssDevice& d, int index) override {
        return canopen::LssConfigureBitRate(d, index);
    }
    int store(const canopen::LssDevice& d) override { return canopen::LssStore(d); }
    int activateBitRate(int delayMs) override { return canopen::LssActivateBitRate(delayMs); }
    std::string lastText() override { return canopen::LssLastText(); }
};

} // namespace

ILssService& LssServiceOfFace() {
    static FaceService service;
    return service;
}

std::string CLssDlgLogic::Caption() {
    return text("Find unconfigured devices (LSS)", "Unkonfigurierte Geräte suchen (LSS)");
}
std::string CLssDlgLogic::SearchText() { return text("Search", "Suchen"); }
std::string CLssDlgLogic::NodeIdText() { return text("Node ID", "Node-ID"); }
std::string CLssDlgLogic::BitRateText() { return text("Bit rate (kbit/s)", "Bitrate (kBit/s)"); }
std::string CLssDlgLogic::ConfigureText() { return text("Configure and store", "Konfigurieren und speichern"); }
std::string CLssDlgLogic::ScanAgainText() { return text("Scan again", "Erneut scannen"); }
std::string CLssDlgLogic::CloseText() { return text("Close", "Schließen"); }

std::vector<std::string> CLssDlgLogic::ColumnTitles() {
    return {text("Vendor", "Hersteller"), text("Product", "Produkt"), text("Revision", "Revision"),
            text("Serial number", "Seriennummer"), text("Configured", "Konfiguriert")};
}

std::vector<std::string> CLssDlgLogic::BitRateItems() {
    std::vector<std::string> items;
    for (uint8_t index : kRates)
        items.push_back(std::to_string(kKbit[index]));
    return items;
}

uint8_t CLssDlgLogic::BitRateIndexAt(int position) {
    if (position < 0 || position >= static_cast<int>(std::size(kRates)))
        return kRates[0];
    return kRates[position];
}

CLssDlgLogic::CLssDlgLogic(ILssDlgWindow& window, ILssService& service) : m_window(window), m_service(service) {}

void CLssDlgLogic::OnInitDialog() {
    m_window.setNodeId(m_nextNodeId);
    m_window.setBitRatePosition(0);
    m_window.enableScanAgain(true);
    OnSearch();
}

void CLssDlgLogic::OnSearch() {
    int result = 0;
    m_window.runBusy(text("Searching for devices without a node id (LSS Fastscan)...",
                          "Suche Geräte ohne Node-ID (LSS Fastscan) ..."),
                     [&] { result = m_service.fastscan(); });
    Trace("\r\nCLssDlg::OnSearch(): %d", result);
    m_devices.clear();
    m_outcomes.clear();
    if (result < 0) {
        show();
        m_window.showStatus(m_service.lastText());
        return;
    }
    m_devices = m_service.found();
    m_outcomes.assign(m_devices.size(), std::string());
    m_searchBitRate = m_service.bitRateIndex();
    m_scanBitRate = m_searchBitRate;
    show();
    char status[160];
    if (m_devices.empty())
        std::snprintf(status, sizeof status, "%s",
                      text("No unconfigured device found.", "Kein unkonfiguriertes Gerät gefunden.").c_str());
    else
        std::snprintf(status, sizeof status,
                      english() ? "%zu unconfigured devices found at %u kbit/s."
                                : "%zu unkonfigurierte Geräte bei %u kBit/s gefunden.",
                      m_devices.size(), kKbit[m_searchBitRate]);
    m_window.showStatus(status);
    // The rate the devices were found at is the likely one to keep.
    for (int p = 0; p < static_cast<int>(std::size(kRates)); ++p)
        if (kRates[p] == m_searchBitRate)
            m_window.setBitRatePosition(p);
    if (!m_devices.empty())
        m_window.selectDevice(0);
    OnSelectionChanged();
}

void CLssDlgLogic::show() {
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < m_devices.size(); ++i) {
        const canopen::LssDevice& d = m_devices[i];
        rows.push_back({hex(d.vendor), hex(d.product), hex(d.revision), hex(d.serial), m_outcomes[i]});
    }
    m_window.showDevices(rows);
}

void CLssDlgLogic::OnSelectionChanged() {
    const std::optional<int> row = m_window.selectedDevice();
    m_window.enableConfigure(row && *row >= 0 && static_cast<size_t>(*row) < m_devices.size());
}

void CLssDlgLogic::OnConfigure() {
    const std::optional<int> row = m_window.selectedDevice();
    if (!row || *row < 0 || static_cast<size_t>(*row) >= m_devices.size()) {
        m_window.showMessage(text("No device selected.", "Kein Gerät ausgewählt."));
        return;
    }
    const canopen::LssDevice device = m_devices[static_cast<size_t>(*row)];
    const int nodeId = m_window.nodeId();
    const uint8_t rate = BitRateIndexAt(m_window.bitRatePosition());
    if (nodeId < 1 || nodeId > 127) {
        m_window.showMessage(text("The node id must be 1 to 127.", "Die Node-ID muss zwischen 1 und 127 liegen."));
        return;
    }
    int result = 0;
    std::string failure;
    m_window.runBusy(text("Configuring the device...", "Gerät wird konfiguriert ..."), [&] {
        result = m_service.configureNodeId(device, nodeId);
        if (result == 0)
            result = m_service.configureBitRate(device, rate);
        if (result == 0)
            result = m_service.store(device);
        if (result != 0)
            failure = m_service.lastText();
    });
    Trace("\r\nCLssDlg::OnConfigure(): node %d, index %d: %d", nodeId, rate, result);
    if (result != 0) {
        m_window.showStatus(failure);
        m_window.showMessage(failure);
        return;
    }
    char outcome[96];
    std::snprintf(outcome, sizeof outcome, english() ? "node %d, %u kbit/s, stored" : "Node %d, %u kBit/s, gespeichert",
                  nodeId, kKbit[rate]);
    m_outcomes[static_cast<size_t>(*row)] = outcome;
    m_given = rate;
    show();
    m_window.showStatus(outcome);
    m_nextNodeId = nodeId < 127 ? nodeId + 1 : 1;
    m_window.setNodeId(m_nextNodeId);
    m_window.selectDevice(*row + 1 < static_cast<int>(m_devices.size()) ? *row + 1 : *row);
}

void CLssDlgLogic::OnScanAgain() {
    m_scanBitRate = m_searchBitRate;
    if (m_given && *m_given != m_searchBitRate) {
        int result = 0;
        m_window.runBusy(text("Switching the bit rate...", "Bitrate wird umgeschaltet ..."),
                         [&] { result = m_service.activateBitRate(kSwitchDelayMs); });
        if (result != 0) {
            const std::string failure = m_service.lastText();
            m_window.showStatus(failure);
            m_window.showMessage(failure);
            return;
        }
        m_scanBitRate = *m_given;
    }
    m_window.endDialog(true);
}
