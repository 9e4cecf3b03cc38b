// The object directory page as a widget: the grid (a QTableView over the
// page's cells), the bit lists and the buttons of dialog 222. The widget
// owns its CODView and runs its 100 ms timer.
#pragma once
#include <memory>

#include "pages/PageWidget.h"

class CObjectDirectory;
class QTableView;

namespace plat {
class Clock;
}

namespace pages {

class CODView;

// The page for the property sheet; the sheet owns the widget.
QWidget* createODViewPageWidget(CObjectDirectory& od, QWidget* parent);

class ODViewPageWidget final : public PageWidget {
    Q_OBJECT
public:
    // clock: the logic's clock (the system clock by default).
    ODViewPageWidget(CObjectDirectory& od, QWidget* parent = nullptr, plat::Clock* clock = nullptr);
    ~ODViewPageWidget() override;

    CODView& logic() { return *m_logic; }
    QTableView* grid() const;
    // The selected row's object on or off the live trend, whose window
    // opens with the first object (nullptr until then).
    void toggleTrendOfSelected();
    QWidget* trendWindow() const;

protected:
    // Every timeout is a tick: the logic's own timer runs it, not the clock.
    bool runTick() override;
    // The cells that changed and, when the controls did, the bit lists.
    void syncMore(bool controlsChanged) override;

private:
    struct Widgets;

    std::unique_ptr<CODView> m_logic;
    std::unique_ptr<Widgets> m_w;
};

} // namespace pages
