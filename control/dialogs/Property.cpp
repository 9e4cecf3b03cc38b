#include "control/dialogs/Property.h"

#include <map>
#include <mutex>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "canopen/CANopen.h"
#include "control/Help.h"
#include "control/dialogs/DialogText.h"
#include "pages/DomainProgressWindow.h"
#include "pages/PageWidget.h"
#include "pages/SheetClose.h"
#include "platform/Prompts.h"
#include "settings/Language.h"
#include "trace/Trace.h"
#include "ui/QtLanguage.h"

namespace {

std::mutex g_sheetMutex;
std::map<SheetPage, CProperty::PageFactory>& factories() {
    static auto* map = new std::map<SheetPage, CProperty::PageFactory>();
    return *map;
}
// The sheet that exists, if any (valid while it exists).
CProperty* g_pSheet = nullptr;

} // namespace

void CProperty::SetPageFactory(SheetPage page, PageFactory factory) {
    std::lock_guard<std::mutex> lock(g_sheetMutex);
    if (factory)
        factories()[page] = std::move(factory);
    else
        factories().erase(page);
}

bool CProperty::HasPageFactory(SheetPage page) {
    std::lock_guard<std::mutex> lock(g_sheetMutex);
    return factories().count(page) != 0;
}

CProperty::CProperty(const QString& caption, QWidget* parent, int firstPage, CObjectDirectory& od)
    : QDialog(parent), m_tabs(new QTabWidget(this)), m_help(new QPushButton(this)), m_close(new QPushButton(this)),
      m_od(od) {
    setObjectName(QStringLiteral("CProperty"));
    setWindowTitle(caption);
    m_tabs->setObjectName(QStringLiteral("tabs"));

    std::map<SheetPage, PageFactory> available;
    {
        std::lock_guard<std::mutex> lock(g_sheetMutex);
        available = factories();
    }
    for (SheetPage page : CPageChoice::Choose(CPageChoice::InputOf(od))) {
        auto it = available.find(page);
        if (it == available.end())
            continue;
        QWidget* widget = it->second(od, m_tabs);
        if (!widget)
            continue;
        const int dialog = static_cast<int>(page);
        widget->setObjectName(dlgtext::dialogName(dialog));
        m_tabs->addTab(widget, dlgtext::text(dlgtext::kPageCaption(static_cast<uint32_t>(dialog))));
        m_pages.push_back(page);
        m_pageWidgets.push_back(widget);
    }
    if (firstPage >= 0 && firstPage < m_tabs->count())
        m_tabs->setCurrentIndex(firstPage);
    // DOMAIN objects written or read from the sheet show their progress
    // in a window over it, whichever page started the transfer.
    m_canopen = canopen::DirectoryOf(od);
    if (m_canopen)
        pages::DomainProgressWindow::Install(*m_canopen, this);

    quillon::FollowLanguageWithQtTexts();
    // The framework's OK and Cancel buttons of the sheet, relabelled.
    const bool german = g_language == 0;
    m_help->setText(german ? QStringLiteral("Hilfe") : QStringLiteral("Help"));
    m_help->setObjectName(dlgtext::controlName(1));
    m_close->setText(german ? QStringLiteral("Schließen") : QStringLiteral("Close"));
    m_close->setObjectName(dlgtext::controlName(2));
    m_help->setAutoDefault(false);
    m_close->setAutoDefault(false);
    connect(m_help, &QPushButton::clicked, this, &CProperty::onHelp);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);

    // The pages were made after the sheet's own buttons: Tab reaches the
    // buttons after the page, where they are read.
    if (!m_pageWidgets.empty() && previousInFocusChain() != m_close) {
        QWidget::setTabOrder(previousInFocusChain(), m_help);
        QWidget::setTabOrder(m_help, m_close);
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_help);
    buttons->addWidget(m_close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs, 1);
    layout->addLayout(buttons);
    resize(760, 560);

    std::lock_guard<std::mutex> lock(g_sheetMutex);
    g_pSheet = this;
}

CProperty::~CProperty() {
    {
        std::lock_guard<std::mutex> lock(g_sheetMutex);
        if (g_pSheet == this)
            g_pSheet = nullptr;
    }
    Trace("\r\nCProperty::~CProperty()");
    if (m_canopen)
        pages::DomainProgressWindow::Uninstall(*m_canopen);
    // The pages go in reverse order of construction, while the sheet (and
    // the directory they are views of) still exists.
    for (auto it = m_pageWidgets.rbegin(); it != m_pageWidgets.rend(); ++it)
        delete *it;
    m_pageWidgets.clear();
}

void CProperty::onHelp() { help::OpenContents(); }

std::vector<pages::PageLogic*> CProperty::pageLogics() const {
    std::vector<pages::PageLogic*> logics;
    for (QWidget* widget : m_pageWidgets)
        if (auto* page = qobject_cast<pages::PageWidget*>(widget))
            for (pages::PageLogic* logic : page->pageLogics())
                logics.push_back(logic);
    return logics;
}

void CProperty::reject() {
    const std::vector<pages::PageLogic*> logics = pageLogics();
    if (pages::DriveInUse(logics)) {
        const int answer = plat::prompts().messageBox(pages::CloseQuestion(), windowTitle().toStdString(),
                                                      plat::MB_YESNO | plat::MB_ICONQUESTION | plat::MB_DEFBUTTON2);
        if (answer != plat::IDYES)
            return;
        pages::StopDriveForClose(m_od, logics);
    }
    QDialog::reject();
}

void CProperty::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CProperty::CloseSheet() {
    std::lock_guard<std::mutex> lock(g_sheetMutex);
    if (CProperty* sheet = g_pSheet)
        QMetaObject::invokeMethod(
            sheet, [sheet] { sheet->QDialog::reject(); }, Qt::QueuedConnection);
}
