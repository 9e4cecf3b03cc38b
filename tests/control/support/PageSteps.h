// The steps of the offscreen page runs, as a service engineer takes them:
// start a run with a double click, find a page, press a button once it is
// enabled, type into a field, wait for a state or a value, answer a
// message box, close the sheet. Everything is found by object name (a
// dialog's or control's id), as the windows name their parts. A step that
// is not there yet answers false, so that its ModalDriver step tries
// again at the next tick, bounded by the step's own time.
#pragma once
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStringList>
#include <QTabWidget>
#include <QTimer>

#include "control/QuillonActiveXCtrl.h"
#include "control/support/ModalDriver.h"
#include "objectdirectory/ObjectDirectory.h"
#include "pages/DrivePageWidgets.h"
#include "pages/PVDlg.h"
#include "pages/PositionDlg.h"

namespace controltest {

// ----- runs -----

// Runs the steps from a double click into the control, as a person starts
// a run; every step is taken, none ran out of its time. context: what to
// print beside a failure (a drive's output).
inline void runByDoubleClick(CQuillonActiveXCtrl& control, ModalDriver& driver, const std::string& context = "") {
    driver.start();
    const QPointF at(50, 100);
    QMouseEvent event(QEvent::MouseButtonDblClick, at, control.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&control, &event);
    driver.stop();
    EXPECT_EQ(driver.failed(), "") << "steps done: " << driver.done().size() << "\n" << context;
    EXPECT_TRUE(driver.finished());
}

// The directory a run left behind, shut down and deleted.
inline void dropDirectory() {
    if (!g_pOD)
        return;
    g_pOD->shutDown();
    delete g_pOD;
    g_pOD = nullptr;
}

// The start dialog: the bus interface chosen from its list, then Start.
inline ModalDriver::Act startWith(int busInterface) {
    return
        [busInterface](QWidget* w) { return ModalDriver::choose(w, 238, busInterface) && ModalDriver::click(w, 239); };
}

// The bit-rate dialog: that row of its list, then OK.
inline ModalDriver::Act bitRateRow(int row) {
    return [row](QWidget* w) { return ModalDriver::choose(w, 219, row) && ModalDriver::click(w, 1); };
}

// ----- the sheet and its pages -----

inline ModalDriver::Match sheet() { return ModalDriver::dialog(QStringLiteral("CProperty")); }

// The sheet once the condition holds: until then the step waits, bounded
// by its time.
inline ModalDriver::Match sheetOnce(std::function<bool()> condition) {
    return [condition = std::move(condition)](QWidget* w) {
        return w->objectName() == QStringLiteral("CProperty") && condition();
    };
}

// Closes the sheet (its button 2).
inline bool closeSheet(QWidget* sheet) { return ModalDriver::click(sheet, 2); }

inline QTabWidget* tabsOf(QWidget* sheet) { return sheet->findChild<QTabWidget*>(QStringLiteral("tabs")); }

inline QStringList tabTexts(QWidget* sheet) {
    QStringList texts;
    QTabWidget* tabs = tabsOf(sheet);
    for (int i = 0; tabs && i < tabs->count(); ++i)
        texts << tabs->tabText(i);
    return texts;
}

// Brings the page to the front; false while there is none.
inline bool showPage(QWidget* sheet, QWidget* page) {
    QTabWidget* tabs = tabsOf(sheet);
    if (!tabs || !page)
        return false;
    tabs->setCurrentWidget(page);
    return true;
}

// The page of that dialog id in the sheet (or the window), nullptr while
// there is none. The sheet names its pages as the dialogs are named
// ("IDD_223"); a page in a window of its own keeps its bare id ("242").
template <class Page> Page* findPage(QWidget* in, int dialogId) {
    if (Page* page = in->findChild<Page*>(QStringLiteral("IDD_%1").arg(dialogId)))
        return page;
    return in->findChild<Page*>(QString::number(dialogId));
}

// The page once its logic is active (it has its values from the drive).
template <class Page> Page* activePage(QWidget* in, int dialogId) {
    Page* page = findPage<Page>(in, dialogId);
    return page && page->logic().IsActive() ? page : nullptr;
}

// The page brought to the front once it is there; nullptr before.
template <class Page> Page* showPageOf(QWidget* sheet, int dialogId) {
    Page* page = findPage<Page>(sheet, dialogId);
    showPage(sheet, page);
    return page;
}

// A control of a page or window by its id.
template <class T = QWidget> T* byId(QWidget* page, int id) {
    return page ? page->findChild<T*>(QString::number(id)) : nullptr;
}

// ----- acting -----

// Clicks the button once it is there and enabled; justBefore runs right
// before the click (a sample, a log started).
inline bool press(QWidget* widget, const std::function<void()>& justBefore = {}) {
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (!button || !button->isEnabled())
        return false;
    if (justBefore)
        justBefore();
    button->click();
    return true;
}

// Types the whole text into the field at once and leaves it, as a person
// confirms an entry.
inline void type(QWidget* widget, const QString& text) {
    auto* field = qobject_cast<QLineEdit*>(widget);
    if (!field)
        return;
    field->setText(text);
    emit field->editingFinished();
}

// Drags the slider to the part of its range (a quarter: 4); its value then.
inline int slideToPart(QWidget* widget, int part) {
    auto* slider = qobject_cast<QAbstractSlider*>(widget);
    if (!slider)
        return 0;
    slider->setValue(slider->maximum() / part);
    return slider->value();
}

// The velocity page switches speed control on at a quarter of the maximum
// once its logic is active; setSpeed gets the speed set, justBefore runs
// right before the click. A sheet without the page has nothing to switch.
template <class Page, class Number>
ModalDriver::Act speedControlOn(Page*& page, Number& setSpeed, std::function<void()> justBefore = nullptr) {
    return [&page, &setSpeed, justBefore = std::move(justBefore)](QWidget*) {
        if (!page)
            return true;
        if (!page->logic().IsActive())
            return false;
        setSpeed = slideToPart(byId(page, pages::IDC_PV_TARGET_SLIDER), 4);
        return press(byId(page, pages::IDC_PV_ON_OFF), justBefore);
    };
}

// Answers the message box with that button; look sees it first.
inline ModalDriver::Act answer(QMessageBox::StandardButton button, std::function<void(QMessageBox&)> look = nullptr) {
    return [button, look = std::move(look)](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->button(button))
            return false;
        if (look)
            look(*box);
        box->button(button)->click();
        return true;
    };
}

// ----- waiting -----

// The state the page's indicator shows (pages::INDICATOR_...), -1 without one.
inline int indicatorState(QWidget* page) {
    auto* indicator = byId<pages::StateIndicatorWidget>(page, pages::IDC_POS_INDICATOR);
    return indicator ? indicator->state() : -1;
}

inline bool operationEnabled(QWidget* page) { return indicatorState(page) == pages::INDICATOR_GREEN; }

// The sheet once the page's indicator shows operation enabled.
template <class Page> ModalDriver::Match operationEnabledOn(Page*& page) {
    return sheetOnce([&page] { return operationEnabled(page); });
}

// A value that may lag its cause by a page tick or two: true once it is
// within the tolerance of its target, or after 100 looks (the test's own
// assertion then tells how far off it stayed).
class Settling {
public:
    bool settled(double value, double target, double tolerance) {
        return std::fabs(value - target) <= tolerance || ++m_looks >= kLooks;
    }

private:
    static constexpr int kLooks = 100;
    int m_looks = 0;
};

// A value that must stand: true once it was the same over that many
// looks in a row.
class Standing {
public:
    explicit Standing(int looks) : m_looks(looks) {}
    bool stands(double value) {
        if (value != m_value) {
            m_value = value;
            m_same = 0;
            return false;
        }
        return ++m_same >= m_looks;
    }
    double value() const { return m_value; }

private:
    int m_looks;
    int m_same = 0;
    double m_value = 0.0;
};

// A value of the run (a drive state, a block, the indicator's text) as it
// changes, sampled every 5 ms, more often than any of its values lasts: a
// value a page tick set is sampled before the page's next tick can change
// it, however late the loop comes round. A sample without a value is
// passed over.
template <class T> class ValueLog {
public:
    explicit ValueLog(std::function<std::optional<T>()> sample) : m_sample(std::move(sample)) {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { take(); });
    }
    void start() {
        m_values.clear();
        m_timer.start();
    }
    // A change since the last tick counts too: the caller stops once the
    // state it waited for is there, which may be before the timer saw it.
    void stop() {
        m_timer.stop();
        take();
    }
    const std::vector<T>& values() const { return m_values; }
    // The values up to now: a step that goes on once a page tick showed a
    // value may come before the timer sampled it.
    const std::vector<T>& now() {
        take();
        return m_values;
    }

private:
    void take() {
        const std::optional<T> value = m_sample();
        if (value && (m_values.empty() || m_values.back() != *value))
            m_values.push_back(*value);
    }

    std::function<std::optional<T>()> m_sample;
    QTimer m_timer;
    std::vector<T> m_values;
};

using ChangeLog = ValueLog<int>;

} // namespace controltest
