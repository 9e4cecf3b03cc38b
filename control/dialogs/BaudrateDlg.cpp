#include "control/dialogs/BaudrateDlg.h"

#include <QComboBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "control/dialogs/DialogText.h"
#include "settings/Settings.h"

CBaudrateDlg::CBaudrateDlg(QWidget* parent) : QDialog(parent), m_list(new QComboBox(this)) {
    setObjectName(dlgtext::dialogName(kDialogId));
    setWindowTitle(dlgtext::text(dlgtext::kBaudrateCaption));
    m_list->setObjectName(dlgtext::controlName(kListId));
    for (const char* rate : {"1000", "800", "500", "250", "125", "100", "50", "20", "10"})
        m_list->addItem(QString::fromLatin1(rate));
    m_list->setCurrentIndex(-1);
    if (auto remembered = settings::settings().ReadRecentDword(settings::kBaudrate); remembered && *remembered <= 8)
        m_list->setCurrentIndex(PositionOfIndex(*remembered));
    auto* ok = new QPushButton(dlgtext::text(dlgtext::kBaudrateOk), this);
    ok->setObjectName(dlgtext::controlName(1));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &CBaudrateDlg::onOk);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_list);
    layout->addWidget(ok);
}

void CBaudrateDlg::onOk() {
    const int position = m_list->currentIndex();
    if (position < 0) {
        dlgtext::message(res::LoadString(1003), windowTitle());
        return;
    }
    m_index = IndexOfPosition(position);
    settings::settings().WriteRecentDword(settings::kBaudrate, m_index);
    accept();
}
