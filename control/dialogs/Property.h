// The commissioning property sheet: the pages the page choice names, in
// tab order, and two buttons of its own, "Hilfe" / "Help" (opens the help,
// the sheet stays) and "Schließen" / "Close" (ends the modal run).
//
// Pages come from factories that their folders register; a chosen page
// without a factory is left out, so the sheet shows the pages that exist.
#pragma once
#include <functional>
#include <memory>
#include <vector>
#include <QDialog>

#include "control/dialogs/PageChoice.h"

class CObjectDirectory;
class QKeyEvent;
namespace canopen {
class Directory;
}
namespace pages {
class PageLogic;
}
class QPushButton;
class QTabWidget;

class CProperty : public QDialog {
    Q_OBJECT
public:
    // Builds one page of the sheet for the directory; the sheet owns it.
    using PageFactory = std::function<QWidget*(CObjectDirectory& od, QWidget* parent)>;

    // Registers (or, with an empty factory, removes) the factory of a page.
    static void SetPageFactory(SheetPage page, PageFactory factory);
    static bool HasPageFactory(SheetPage page);

    // Builds the pages the choice names for the directory and shows the
    // page at position firstPage.
    CProperty(const QString& caption, QWidget* parent, int firstPage, CObjectDirectory& od);
    ~CProperty() override;

    // The pages the sheet shows, in tab order.
    const std::vector<SheetPage>& pages() const { return m_pages; }

    // Closes the sheet that is shown, without the question of its close
    // button; nothing happens without one. Safe from any thread.
    static void CloseSheet();

    // The close button and the window's close box: while a page keeps the
    // drive enabled or moving, the user is asked first; Yes stops the
    // drive, then the sheet closes.
    void reject() override;

protected:
    // Escape never closes the sheet.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void onHelp();
    std::vector<pages::PageLogic*> pageLogics() const;

    QTabWidget* m_tabs;
    QPushButton* m_help;
    QPushButton* m_close;
    std::vector<SheetPage> m_pages;
    std::vector<QWidget*> m_pageWidgets;           // in construction order
    std::unique_ptr<canopen::Directory> m_canopen; // takes the DOMAIN progress window
    CObjectDirectory& m_od;
};
