// The widget every page is, over its logic (PageLogic): it hands the logic
// the directory's notifications through a QtView, makes it the active page
// when the page is chosen and takes that back when another one is (a
// window minimised or restored is neither), runs its tick on a timer, and
// shows the logic's control state on the controls named by their dialog
// ids after every change. A page builds its controls with the helpers
// below, sets its logic up (setUp), connects the controls and starts its
// timer; what it draws besides the controls goes into syncMore.
//
// The page owns its logic, which goes before the page's children: a child
// that reads the logic while it goes (the directory page's grid) is
// deleted first. The logic's destructor removes the view registration
// before this widget detaches the view, so that nothing is posted to the
// widget after it is gone.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QKeySequence>
#include <QWidget>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QTimer;
namespace quillon {
class QtView;
}

namespace pages {

class PageControls;
class PageLogic;

QString qs(const std::string& text);
// The text of the program's language.
QString tr2(const char* english, const char* german);
QColor windowsColour(uint32_t colour);

// A field that reports every change (confirmed = false) and the
// confirmation of its entry, Enter or the loss of focus (confirmed = true).
void connectField(QLineEdit* edit, QObject* context, std::function<void(const std::string&, bool)> handler);

// The property a field's widget carries while its text is refused.
inline constexpr const char* kRefusedProperty = "refused";
// The page's value a field showed before its edit began (a QString
// property of the field): what Escape gives back.
inline constexpr const char* kPageValueProperty = "pageValue";

// Shows the control state on the widgets named by id: texts of labels,
// buttons and fields (a field that has the focus keeps what is typed, a
// refused one is marked), enabled and visible, and the sliders' ranges
// and positions.
void showControls(const PageControls& controls, const std::map<int, QWidget*>& widgets);

// Gives a refused field the focus with its whole text selected.
void focusField(QWidget* widget);

class PageWidget : public QWidget {
    Q_OBJECT
public:
    ~PageWidget() override;

    // The control of the dialog with that id (nullptr when there is none).
    QWidget* control(int id) const;
    // The logic of the page and of the pages it opens in windows of its
    // own (the sheet asks them before it closes).
    virtual std::vector<PageLogic*> pageLogics() const;
    // The timer's work: the logic's due tick, then the repaint.
    void tick();

protected:
    // dialogId: the page's object name; caption: its window title.
    PageWidget(int dialogId, const std::string& caption, QWidget* parent);

    // Sets the logic up with the page's view; from here on the widget
    // serves it. Before the page is shown.
    void setUp(PageLogic& logic);
    // Starts the tick's timer (name: its object name).
    void startTicks(const char* name, int intervalMs);
    // Shows what changed: the controls when their state changed, then
    // syncMore, then the field the logic wants focused.
    void sync();
    // What the page draws besides its controls; controlsChanged: their
    // state changed since the last sync.
    virtual void syncMore(bool controlsChanged) { (void)controlsChanged; }
    // The logic's tick as the timer runs it; true when one ran.
    virtual bool runTick();

    // ----- controls, each named by its id and shown by sync -----
    template <class W> W* named(W* widget, int id) {
        widget->setObjectName(QString::number(id));
        m_controls[id] = widget;
        return widget;
    }
    // A button that is never the default one (Enter does not press it).
    QPushButton* button(int id, const QString& text = {});
    // A main action of the page reached from the keyboard: the key presses
    // the button while the page shows, and the button's tip names the key.
    static void accelerate(QAbstractButton* button, const QKeySequence& key);
    // An entry field: Enter confirms what is typed (the page connects it
    // with connectField), Escape gives the typed text up and shows the
    // page's value again; neither leaves the page or closes the sheet.
    QLineEdit* field(int id);
    // The fields' entries go no more to the page: called first in the
    // destructor of a page that connected fields, since a field that holds
    // the focus confirms its entry when the widgets go, after the page's
    // logic is gone.
    void releaseFields();
    QLabel* label(int id);
    QSlider* slider(int id);
    // A read-only text of a few lines (the status box).
    QPlainTextEdit* textBox(int id, int maxHeight);

    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    PageLogic* m_logic = nullptr;
    std::unique_ptr<quillon::QtView> m_view;
    QTimer* m_timer = nullptr;
    std::map<int, QWidget*> m_controls;
    uint64_t m_serial = 0;
};

} // namespace pages
