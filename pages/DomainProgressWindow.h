// The progress window of CANopen DOMAIN transfers. A DOMAIN object goes to
// or comes from the slave in one long transfer, during which the window
// thread waits for the directory's worker (CANWriteObject, CANReadObject).
// The directory reports each step of that wait on the waiting thread
// (canopen::Directory::SetDomainProgress); this window shows the step, takes the
// pending events so that it is painted and its Cancel button is heard, and
// answers whether the transfer is to go on. It is shown application-modal
// (without a loop of its own, as QProgressDialog is), so that nothing else
// starts a transfer meanwhile, and it closes once the thread is back in
// its event loop, which is when the transfer has ended.
#pragma once
#include <cstdint>
#include <memory>

#include <QPointer>
#include <QTimer>

#include "objectdirectory/OperationProgress.h"
#include "platform/Clock.h"

namespace canopen {
class Directory;
}
class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace pages {

// The widgets of the transfer progress dialog (263): the caption, the
// label, the byte count (342) and Cancel (2), laid out on window; below
// them a bar with the count and the time left, where they are known.
struct ProgressWidgets {
    QLabel* caption = nullptr;
    QLineEdit* text = nullptr;
    QPushButton* cancel = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* left = nullptr;
};
ProgressWidgets BuildProgressWidgets(QDialog& window);
// A bar and its label showing a copy of an operation's progress: a busy
// bar while the total is not known.
void ShowProgress(QProgressBar& bar, QLabel& label, const ProgressSnapshot& s);
inline constexpr int IDC_PROGRESS_BAR = 343;
inline constexpr int IDC_PROGRESS_LEFT = 344;

class DomainProgressWindow final {
public:
    // The window is made with parent when the first transfer reports.
    explicit DomainProgressWindow(QWidget* parent);
    ~DomainProgressWindow();
    DomainProgressWindow(const DomainProgressWindow&) = delete;
    DomainProgressWindow& operator=(const DomainProgressWindow&) = delete;

    // One step of a transfer of total bytes (0: an upload): false once
    // the user cancelled it.
    bool Report(uint32_t transferred, uint32_t total);
    // The window, while it exists.
    QDialog* Window() const { return m_window.data(); }

    // Makes od report its DOMAIN transfers to a window over parent;
    // Uninstall takes it back (the window goes when the last transfer
    // that reports to it has ended).
    static void Install(canopen::Directory& od, QWidget* parent);
    static void Uninstall(canopen::Directory& od);

private:
    void make();
    void cancel();
    void ended();

    QPointer<QWidget> m_parent;
    QPointer<QDialog> m_window;
    ProgressWidgets m_widgets;
    QTimer m_end;
    bool m_cancelled = false;
    plat::SteadyClock m_clock;
    OperationProgress m_progress;
};

} // namespace pages
