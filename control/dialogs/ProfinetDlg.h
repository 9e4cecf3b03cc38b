// The PROFINET station dialog (resource 270): the network interface, the
// stations its DCP scan found (name, IP, device), an IP address for a
// station that has none, and the station the run takes. The decisions are
// CProfinetDlgLogic's; this is its window.
#pragma once
#include <QDialog>

#include "control/dialogs/ProfinetDlgLogic.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;

class CProfinetDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDialogId = 270;
    static constexpr int kInterfaceListId = 271;
    static constexpr int kStationListId = 272;
    static constexpr int kIpId = 273;
    static constexpr int kMaskId = 274;
    static constexpr int kGatewayId = 275;

    explicit CProfinetDlg(QWidget* parent = nullptr, ProfinetNetwork network = ProfinetNetwork::Real());
    // Valid after OK.
    const ProfinetSettings& settings() const { return m_chosen; }

private:
    void onScan();
    void onSetIp();
    void onOk();
    void showRows(const std::vector<std::string>& rows);
    void tell();

    CProfinetDlgLogic m_logic;
    QComboBox* m_interfaces;
    QListWidget* m_stations;
    QLineEdit* m_ip;
    QLineEdit* m_mask;
    QLineEdit* m_gateway;
    QCheckBox* m_permanent;
    ProfinetSettings m_chosen;
};
