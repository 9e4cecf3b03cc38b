// The serial settings dialog (resource 260): the port (the serial devices
// present, or a path of one's own) and the speed of the serial link. It
// pre-selects the remembered values and stores the chosen ones in the
// Recent values "ComInterface" and "ComSpeed".
#pragma once
#include <cstdint>
#include <QDialog>
#include <QString>

class QComboBox;

class CSerialSettingsDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDialogId = 260;
    static constexpr int kPortListId = 261;  // "Schnittstelle" / "COM Interface"
    static constexpr int kSpeedListId = 262; // "Übertragungsgeschwindigkeit [bps]" / "Baudrate [bps]"

    // root: where /dev is looked for ("/" on a real system).
    explicit CSerialSettingsDlg(QWidget* parent = nullptr, const std::string& root = "/");
    // Valid after OK.
    QString port() const { return m_port; }
    uint32_t speed() const { return m_speed; }

private:
    void onOk();

    QComboBox* m_ports;
    QComboBox* m_speeds;
    QString m_port;
    uint32_t m_speed = 0;
};
