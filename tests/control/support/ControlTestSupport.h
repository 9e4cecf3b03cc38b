// What the control's in-process tests share: a QApplication on the
// offscreen platform, a pump for posted notifications, and a recorder of
// the control's events.
#pragma once
#include <functional>
#include <string>
#include <vector>
#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>

#include "control/QuillonActiveXCtrl.h"
#include "support/QtApp.h"
#include "ui/MetaCall.h"

namespace controltest {

inline void ensureApplication() { testenv::ensureApplication("tamsel_control_test"); }

// Delivers posted events until done() holds or the (generous) time is up.
inline bool pumpUntil(const std::function<bool()>& done, int ms = 20000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

struct Fired {
    std::string name;
    std::vector<long long> args;
    bool modifiedWhenFired = false;
    bool operator==(const Fired& o) const { return name == o.name && args == o.args; }
};

// Records every event of a control, and whether the control had marked
// itself modified by the time the event reached the host.
class EventRecorder {
public:
    explicit EventRecorder(CQuillonActiveXCtrl& control)
        : m_control(control), m_sink(&control, [this](const QString& name, const QVariantList& args) {
              Fired f;
              f.name = name.toStdString();
              for (const auto& a : args)
                  f.args.push_back(a.toLongLong());
              f.modifiedWhenFired = m_control.isModified();
              m_fired.push_back(f);
          }) {}
    const std::vector<Fired>& fired() const { return m_fired; }
    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const auto& f : m_fired)
            n += f.name == name;
        return n;
    }
    void clear() { m_fired.clear(); }

private:
    CQuillonActiveXCtrl& m_control;
    std::vector<Fired> m_fired;
    automation::EventSink m_sink;
};

} // namespace controltest
