#include "cli/EventPump.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>

namespace cli {

bool pumpEvents(int ms, const bool& interrupted) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (ms > 0) {
        QDeadlineTimer deadline(ms);
        while (!interrupted && !deadline.hasExpired()) {
            // processEvents with a time limit returns at once when nothing
            // is pending, which would spin; a local loop sleeps until an
            // event or the slice's end.
            QEventLoop slice;
            QTimer::singleShot(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 50)), &slice,
                               &QEventLoop::quit);
            slice.exec();
        }
    }
    return !interrupted;
}

} // namespace cli
