/*
 * Asks for a CAN bit rate from a fixed list and returns it as a bit-rate index, remembering the
 * choice in the recent settings. The constructor fills the list and preselects the remembered
 * index; onOk converts the list position to an index, stores it and closes the dialog.
 */
#include "control/dialogs/BaudrateDlg.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "control/dialogs/DialogText.h"
#include "settings/Settings.h"

namespace {
constexpr int kMinimumWidth = 260;
// The title bar's icon and buttons beside the title.
constexpr int kTitleBarExtras = 140;
} // namespace

CBaudrateDlg::CBaudrateDlg(QWidget* parent) : QDialog(parent), m_list(new QComboBox(this)) {
    setObjectName(dlgtext::dialogName(kDialogId));
    setWindowTitle(dlgtext::text(dlgtext::kBaudrateCaption));
    m_list->setObjectName(dlgtext::controlName(kListId));
    for (const char* rate : {"1000", "800", "500", "250", "125", "100", "50", "20", "10"})
        m_list->addItem(QString::fromLatin1(rate));
    // No item is chosen unless a remembered index is valid, so OK can be pressed with nothing
    // selected.
    m_list->setCurrentIndex(-1);
    // Only indexes 0 to 8 map onto the nine items; e.g. a remembered 5 gives position 8 - 5 = 3,
    // the "250" item.
    if (auto remembered = settings::settings().ReadRecentDword(settings::kBaudrate); remembered && *remembered <= 8)
        m_list->setCurrentIndex(PositionOfIndex(*remembered));
    auto* ok = new QPushButton(dlgtext::text(dlgtext::kBaudrateOk), this);
    ok->setObjectName(dlgtext::controlName(1));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &CBaudrateDlg::onOk);
    // The list between what it chooses and its unit; the dialog wide
    // enough that its title reads whole in the title bar.
    auto* label = new QLabel(dlgtext::text(dlgtext::kBaudrateLabel), this);
    label->setBuddy(m_list);
    auto* unit = new QLabel(dlgtext::text(dlgtext::kBaudrateUnit), this);
    auto* choice = new QHBoxLayout;
    choice->addWidget(label);
    choice->addWidget(m_list, 1);
    choice->addWidget(unit);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(choice);
    layout->addLayout(buttons);
    // E.g. a title 150 pixels wide gives max(260, 150 + 140) = 290.
    setMinimumWidth(std::max(kMinimumWidth, fontMetrics().horizontalAdvance(windowTitle()) + kTitleBarExtras));
}

void CBaudrateDlg::onOk() {
    const int position = m_list->currentIndex();
    // With nothing chosen, a message is shown and the dialog stays open.
    if (position < 0) {
        dlgtext::message(res::LoadString(1003), windowTitle());
        return;
    }
    // Position 0 ("1000") becomes index 8 and position 8 ("10") index 0; the index is saved before
    // the dialog closes so the next dialog preselects it.
    m_index = IndexOfPosition(position);
    settings::settings().WriteRecentDword(settings::kBaudrate, m_index);
    accept();
}
