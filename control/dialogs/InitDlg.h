// The start dialog (resource 232): bus interface choice, status messages
// of the directory's start-up, the slaves found by the scan and Connect.
// It ends with OK when the directory runs (or an offline choice is done)
// and with Cancel when the user cancels. The decisions are CInitDlgLogic's;
// this class is the window.
#pragma once
#include <QDialog>

#include "control/dialogs/InitDlgLogic.h"
#include "ui/QtView.h"

class QComboBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

class CInitDlg : public QDialog, private IInitDlgWindow {
    Q_OBJECT
public:
    static constexpr int kDialogId = 232;
    static constexpr int kBusInterfaceListId = 238;
    static constexpr int kStartId = 239;
    static constexpr int kStatusId = 232;
    static constexpr int kSlaveListId = 210;
    static constexpr int kSlaveInfoId = 211;
    static constexpr int kConnectId = 213;
    static constexpr int kFindUnconfiguredId = 215; // "Find unconfigured devices (LSS)"
    static constexpr int kCancelId = 2;
    // The progress line of the scan and of the directory read.
    static constexpr int kProgressBarId = 216;
    static constexpr int kProgressTextId = 217;
    static constexpr int kStopOperationId = 218;
    // How often the window reads the directory's progress.
    static constexpr int kProgressTickMs = 200;

    // discard: how the owner stops and deletes the current directory.
    explicit CInitDlg(CInitDlgLogic::DiscardDirectory discard, QWidget* parent = nullptr);
    ~CInitDlg() override;

    // Initialises the dialog (a remembered bus interface starts here, as
    // the window is being set up), then runs it.
    int exec() override;
    void done(int result) override;

protected:
    bool event(QEvent* event) override;

private:
    void initDialog();

    // IInitDlgWindow
    plat::IView& view() override { return m_view; }
    std::optional<uint8_t> runBaudrateDialog() override;
    std::optional<SerialSettings> runSerialDialog() override;
    std::optional<ProfinetSettings> runProfinetDialog() override;
    std::optional<std::string> runFileDialog(const XmlFileRequest& request) override;
    void showMessage(const std::string& text) override;
    void endDialog(bool ok) override;
    void showStatusText(const std::string& text) override;
    void enableStart(bool enable) override;
    void enableConnect(bool enable) override;
    void showSlaves(const std::vector<std::string>& items) override;
    std::optional<std::string> selectedSlave() const override;
    void showSlaveInfo(const std::string& text) override;
    std::optional<uint8_t> runLssDialog() override;
    bool askYesNo(const std::string& question) override;
    void showProgress(const ProgressLine& line) override;

    quillon::QtView m_view;
    CInitDlgLogic m_logic;
    bool m_initialised = false;
    bool m_ending = false;

    QComboBox* m_busInterfaces;
    QPushButton* m_start;
    QLabel* m_status;
    QListWidget* m_slaves;
    QPlainTextEdit* m_slaveInfo;
    QPushButton* m_connect;
    QPushButton* m_findUnconfigured;
    QPushButton* m_cancel;
    QProgressBar* m_progressBar;
    QLabel* m_progressText;
    QPushButton* m_stopOperation;
    QTimer* m_progressTimer;
};
