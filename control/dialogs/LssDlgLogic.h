// The decisions of the dialog "Find unconfigured devices (LSS)", apart
// from its window: the Fastscan, the list of what it found (identity as
// vendor, product, revision and serial number), a node id and bit rate
// given to the chosen device and stored, and the bit rate the scan that
// follows runs at. Qt-free, so that it is tested with a fake window and a
// scripted session.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "canopen/CANopen.h"

// The layer setting services the dialog uses: the CANopen family's
// session (LssServiceOfFace), or a script in tests.
class ILssService {
public:
    virtual ~ILssService() = default;
    virtual int fastscan() = 0;
    virtual std::vector<canopen::LssDevice> found() = 0;
    virtual uint8_t bitRateIndex() = 0;
    virtual int configureNodeId(const canopen::LssDevice& device, int nodeId) = 0;
    virtual int configureBitRate(const canopen::LssDevice& device, int bitRateIndex) = 0;
    virtual int store(const canopen::LssDevice& device) = 0;
    virtual int activateBitRate(int switchDelayMs) = 0;
    virtual std::string lastText() = 0;
};
ILssService& LssServiceOfFace();

// What the dialog's window does for the decisions.
class ILssDlgWindow {
public:
    virtual ~ILssDlgWindow() = default;
    // Runs work (calls of the service, which may take seconds) away from
    // the window's thread while the window shows status and takes no
    // input; returns when work has ended.
    virtual void runBusy(const std::string& status, const std::function<void()>& work) = 0;
    virtual void showStatus(const std::string& text) = 0;
    // One row per device: the four identity values and an outcome.
    virtual void showDevices(const std::vector<std::vector<std::string>>& rows) = 0;
    virtual std::optional<int> selectedDevice() const = 0;
    virtual void selectDevice(int row) = 0;
    virtual int nodeId() const = 0;
    virtual void setNodeId(int nodeId) = 0;
    // The position in BitRateItems().
    virtual int bitRatePosition() const = 0;
    virtual void setBitRatePosition(int position) = 0;
    virtual void enableConfigure(bool enable) = 0;
    virtual void enableScanAgain(bool enable) = 0;
    virtual void showMessage(const std::string& text) = 0;
    // Ends the dialog: true when the bus is to be scanned again.
    virtual void endDialog(bool scanAgain) = 0;
};

class CLssDlgLogic {
public:
    // Each device gets the time to switch its bit rate, and as long again
    // before it sends (activate bit timing).
    static constexpr int kSwitchDelayMs = 100;

    // Texts of the window, in the current language.
    static std::string Caption();
    static std::string SearchText();
    static std::string NodeIdText();
    static std::string BitRateText();
    static std::string ConfigureText();
    static std::string ScanAgainText();
    static std::string CloseText();
    static std::vector<std::string> ColumnTitles();
    // The rates a device can be given (table 0 of CiA 305 has none for
    // 100 kbit/s), in kbit/s, fastest first, and their bit-rate indices.
    static std::vector<std::string> BitRateItems();
    static uint8_t BitRateIndexAt(int position);

    CLssDlgLogic(ILssDlgWindow& window, ILssService& service);

    // After the window is built: the first search.
    void OnInitDialog();
    void OnSearch();
    void OnSelectionChanged();
    // The selected device gets the node id and bit rate and stores them.
    void OnConfigure();
    // Switches the devices given another rate to it, then ends the dialog
    // for a new scan.
    void OnScanAgain();
    // The bit rate (bit-rate dialog's index) the next scan runs at.
    uint8_t ScanBitRate() const { return m_scanBitRate; }

private:
    void show();
    std::string outcomeOf(size_t row) const;

    ILssDlgWindow& m_window;
    ILssService& m_service;
    std::vector<canopen::LssDevice> m_devices;
    std::vector<std::string> m_outcomes; // per device: "" or what it was given
    uint8_t m_searchBitRate = 8;         // where the devices were found
    std::optional<uint8_t> m_given;      // the last rate a device took
    uint8_t m_scanBitRate = 8;
    int m_nextNodeId = 1;
};
