// The dialog "Find unconfigured devices (LSS)": the devices the Fastscan
// finds, a node id and bit rate for the chosen one, and Scan again. The
// decisions are CLssDlgLogic's; this class is the window. While the
// services run (seconds, for the Fastscan) the window keeps drawing and
// takes no input.
#pragma once
#include <QDialog>

#include "control/dialogs/LssDlgLogic.h"

class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

class CLssDlg : public QDialog, private ILssDlgWindow {
    Q_OBJECT
public:
    static constexpr int kDialogId = 880;
    static constexpr int kSearchId = 881;
    static constexpr int kDeviceTableId = 882;
    static constexpr int kNodeIdId = 883;
    static constexpr int kBitRateId = 884;
    static constexpr int kConfigureId = 885;
    static constexpr int kStatusId = 886;
    static constexpr int kScanAgainId = 887;
    static constexpr int kCloseId = 2;

    explicit CLssDlg(ILssService& service, QWidget* parent = nullptr);

    // Runs the first search once the dialog shows, then the dialog.
    int exec() override;
    // Not while a service runs: it ends within its time-outs.
    void reject() override;
    // The bit rate the next scan runs at (after Accepted: Scan again).
    uint8_t scanBitRate() const { return m_logic.ScanBitRate(); }

private:
    // ILssDlgWindow
    void runBusy(const std::string& status, const std::function<void()>& work) override;
    void showStatus(const std::string& text) override;
    void showDevices(const std::vector<std::vector<std::string>>& rows) override;
    std::optional<int> selectedDevice() const override;
    void selectDevice(int row) override;
    int nodeId() const override;
    void setNodeId(int nodeId) override;
    int bitRatePosition() const override;
    void setBitRatePosition(int position) override;
    void enableConfigure(bool enable) override;
    void enableScanAgain(bool enable) override;
    void showMessage(const std::string& text) override;
    void endDialog(bool scanAgain) override;

    CLssDlgLogic m_logic;
    bool m_busy = false;
    QPushButton* m_search;
    QTableWidget* m_devices;
    QSpinBox* m_nodeId;
    QComboBox* m_bitRate;
    QPushButton* m_configure;
    QLabel* m_status;
    QPushButton* m_scanAgain;
    QPushButton* m_close;
};
