// The bit-rate dialog (resource 210): one list of CAN bit rates and an OK
// button. Its result is the bit-rate index of the CAN port: 8 for the
// first item (1000 kbit/s) down to 0 for the last (10 kbit/s).
#pragma once
#include <cstdint>
#include <QDialog>

class QComboBox;

class CBaudrateDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDialogId = 210;
    static constexpr int kListId = 219;

    explicit CBaudrateDlg(QWidget* parent = nullptr);
    // The chosen index; valid after OK.
    uint8_t index() const { return m_index; }

    // Position in the list <-> bit-rate index.
    static uint8_t IndexOfPosition(int position) { return static_cast<uint8_t>(8 - position); }
    static int PositionOfIndex(uint32_t index) { return 8 - static_cast<int>(index); }

private:
    void onOk();

    QComboBox* m_list;
    uint8_t m_index = 0;
};
