// Drives modal windows as a person would: a timer looks at the active
// modal window, and when it is the one the next step expects, the step
// acts on it (selects, types, clicks). A step may wait (return false) for
// its window to reach a state. Steps that do not come within their time
// are reported, and every modal window is then closed so that the test
// ends instead of hanging.
#pragma once
#include <deque>
#include <functional>
#include <string>
#include <vector>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace controltest {

class ModalDriver {
public:
    using Match = std::function<bool(QWidget*)>;
    using Act = std::function<bool(QWidget*)>; // true: step done

    ModalDriver() {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    }

    // Adds a step: when the active modal window matches, act on it (again
    // at every tick until it returns true). ms bounds the wait for the step.
    ModalDriver& then(std::string what, Match match, Act act, int ms = 20000) {
        m_steps.push_back(Step{std::move(what), std::move(match), std::move(act), ms});
        return *this;
    }
    void start() {
        m_stepTimer.setRemainingTime(m_steps.empty() ? 0 : m_steps.front().ms);
        m_timer.start();
    }
    void stop() { m_timer.stop(); }

    bool finished() const { return m_steps.empty(); }
    const std::vector<std::string>& done() const { return m_done; }
    // The step that ran out of time, "" while none has.
    const std::string& failed() const { return m_failed; }

    // ----- matchers -----
    static Match dialog(const QString& objectName) {
        return [objectName](QWidget* w) { return w->objectName() == objectName; };
    }
    static Match messageBox() {
        return [](QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; };
    }
    static Match fileDialog() {
        return [](QWidget* w) { return qobject_cast<QFileDialog*>(w) != nullptr; };
    }

    // ----- actions -----
    template <class T> static T* child(QWidget* w, int id) {
        return w->findChild<T*>(QStringLiteral("IDC_%1").arg(id));
    }
    static bool click(QWidget* w, int id) {
        auto* button = child<QAbstractButton>(w, id);
        if (!button || !button->isEnabled())
            return false;
        button->click();
        return true;
    }
    static bool choose(QWidget* w, int comboId, int item) {
        auto* combo = child<QComboBox>(w, comboId);
        if (!combo || item >= combo->count())
            return false;
        combo->setCurrentIndex(item);
        return true;
    }
    // Types the path into a file dialog's name field, as a person does.
    static bool typeFileName(QWidget* w, const QString& path) {
        auto* name = w->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!name)
            return false;
        name->setText(path);
        return true;
    }
    // A file dialog answered with this path, typed and accepted.
    static Act chooseFile(const QString& path) {
        return [path](QWidget* w) { return typeFileName(w, path) && accept(w); };
    }
    static bool accept(QWidget* w) {
        if (auto* d = qobject_cast<QDialog*>(w)) {
            d->accept();
            return true;
        }
        return false;
    }
    static bool reject(QWidget* w) {
        if (auto* d = qobject_cast<QDialog*>(w)) {
            d->reject();
            return true;
        }
        return false;
    }

private:
    struct Step {
        std::string what;
        Match match;
        Act act;
        int ms;
    };

    void tick() {
        if (m_steps.empty()) {
            // A window nobody expected, or one the test forgot to close.
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) {
                m_idle.setRemainingTime(kLeftOpenMs);
                return;
            }
            if (m_idle.hasExpired()) {
                if (m_failed.empty())
                    m_failed = "left open: " + modal->objectName().toStdString();
                reject(modal);
                m_idle.setRemainingTime(kLeftOpenMs);
            }
            return;
        }
        if (m_stepTimer.hasExpired()) {
            if (m_failed.empty())
                m_failed = m_steps.front().what;
            // Unblock the test: close whatever is modal, down to the last.
            if (QWidget* modal = QApplication::activeModalWidget())
                reject(modal);
            else
                m_steps.clear();
            return;
        }
        if (m_pending)
            return;
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || !m_steps.front().match(modal))
            return;
        // An action may open a modal window of its own (a click on Start
        // opens the bit-rate dialog) and not return until it closes. Qt
        // does not fire a timer again while its handler runs, so the action
        // runs from its own queued call, and this timer keeps driving the
        // windows that open inside it. The step leaves the queue before it
        // acts; one that has to wait returns false at once and is put back.
        m_pending = true;
        QPointer<QWidget> target(modal);
        QMetaObject::invokeMethod(
            &m_timer,
            [this, target] {
                m_pending = false;
                if (!target || m_steps.empty())
                    return;
                Step step = m_steps.front();
                m_steps.pop_front();
                m_done.push_back(step.what);
                const QDeadlineTimer stepDeadline = m_stepTimer;
                m_stepTimer.setRemainingTime(m_steps.empty() ? 0 : m_steps.front().ms);
                if (!step.act(target)) {
                    m_done.pop_back();
                    m_steps.push_front(step);
                    m_stepTimer = stepDeadline;
                }
            },
            Qt::QueuedConnection);
    }

    QTimer m_timer;
    std::deque<Step> m_steps;
    std::vector<std::string> m_done;
    std::string m_failed;
    QDeadlineTimer m_stepTimer;
    bool m_pending = false;
    static constexpr int kLeftOpenMs = 20000;
    QDeadlineTimer m_idle{kLeftOpenMs};
};

} // namespace controltest
