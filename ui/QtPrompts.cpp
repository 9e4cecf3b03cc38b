#include "ui/QtPrompts.h"

#include <algorithm>
#include <condition_variable>

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>

#include "platform/FileFilter.h"
#include "ui/QtLanguage.h"

namespace quillon {
namespace {

struct ButtonSet {
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaults[3];
};

QMessageBox::Icon iconFor(unsigned type) {
    switch (type & 0xF0) {
    case plat::MB_ICONERROR:
        return QMessageBox::Critical;
    case plat::MB_ICONQUESTION:
        return QMessageBox::Question;
    case plat::MB_ICONWARNING:
        return QMessageBox::Warning;
    case plat::MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

ButtonSet buttonsFor(unsigned type) {
    switch (type & plat::MB_TYPEMASK) {
    case plat::MB_OKCANCEL:
        return {QMessageBox::Ok | QMessageBox::Cancel, {QMessageBox::Ok, QMessageBox::Cancel, QMessageBox::Cancel}};
    case plat::MB_ABORTRETRYIGNORE:
        return {QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore,
                {QMessageBox::Abort, QMessageBox::Retry, QMessageBox::Ignore}};
    case plat::MB_YESNOCANCEL:
        return {QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}};
    case plat::MB_YESNO:
        return {QMessageBox::Yes | QMessageBox::No, {QMessageBox::Yes, QMessageBox::No, QMessageBox::No}};
    case plat::MB_RETRYCANCEL:
        return {QMessageBox::Retry | QMessageBox::Cancel,
                {QMessageBox::Retry, QMessageBox::Cancel, QMessageBox::Cancel}};
    default:
        return {QMessageBox::Ok, {QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok}};
    }
}

int resultOf(QMessageBox::StandardButton button) {
    switch (button) {
    case QMessageBox::Ok:
        return plat::IDOK;
    case QMessageBox::Cancel:
        return plat::IDCANCEL;
    case QMessageBox::Abort:
        return plat::IDABORT;
    case QMessageBox::Retry:
        return plat::IDRETRY;
    case QMessageBox::Ignore:
        return plat::IDIGNORE;
    case QMessageBox::Yes:
        return plat::IDYES;
    case QMessageBox::No:
        return plat::IDNO;
    default:
        return plat::IDCANCEL;
    }
}

// What a box answers when it is cancelled: Cancel where it has that
// button, else No, else Abort, else OK.
int cancelAnswerOf(unsigned type) {
    switch (type & plat::MB_TYPEMASK) {
    case plat::MB_OKCANCEL:
    case plat::MB_YESNOCANCEL:
    case plat::MB_RETRYCANCEL:
        return plat::IDCANCEL;
    case plat::MB_YESNO:
        return plat::IDNO;
    case plat::MB_ABORTRETRYIGNORE:
        return plat::IDABORT;
    default:
        return plat::IDOK;
    }
}

bool onGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

} // namespace

// One prompt of another thread: answered by its dialog or by a cancel,
// whichever comes first.
struct QtPrompts::Request {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    QPointer<QDialog> dialog; // while open; set and used on the GUI thread

    // Registers the open dialog; false when the prompt was cancelled before.
    bool open(QDialog* d) {
        std::lock_guard<std::mutex> guard(lock);
        if (done)
            return false;
        dialog = d;
        return true;
    }

    void cancel() {
        QPointer<QDialog> shown;
        {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
            shown = dialog;
        }
        answered.notify_all();
        if (!shown)
            return;
        // Its dialog closes on the GUI thread; its answer no longer counts.
        if (onGuiThread())
            shown->reject();
        else
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [shown] {
                    if (shown)
                        shown->reject();
                },
                Qt::QueuedConnection);
    }
};

// Runs show on the GUI thread; another thread waits for its answer or for
// a cancel. show gets the request to register its dialog with (none when
// it runs on the caller's own thread).
template <class R, class Show> R QtPrompts::ask(Show show, R cancelled) {
    if (onGuiThread())
        return show(nullptr);
    auto request = std::make_shared<Request>();
    auto result = std::make_shared<R>(cancelled);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_cancelling > 0)
            return cancelled;
        m_waiting.push_back(request);
    }
    // Queued, not blocking: the GUI thread may be waiting for this thread,
    // and then the prompt must be answered without it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [request, result, show] {
            {
                std::lock_guard<std::mutex> guard(request->lock);
                if (request->done)
                    return; // cancelled before it could be shown
            }
            R answer = show(request.get());
            {
                std::lock_guard<std::mutex> guard(request->lock);
                request->dialog = nullptr;
                if (!request->done) {
                    *result = std::move(answer);
                    request->done = true;
                }
            }
            request->answered.notify_all();
        },
        Qt::QueuedConnection);
    R answer = cancelled;
    {
        std::unique_lock<std::mutex> guard(request->lock);
        request->answered.wait(guard, [&] { return request->done; });
        answer = *result;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), request), m_waiting.end());
    return answer;
}

void QtPrompts::cancelPrompts() {
    std::vector<std::shared_ptr<Request>> waiting;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_cancelling;
        waiting = m_waiting;
    }
    for (const auto& request : waiting)
        request->cancel();
}

void QtPrompts::resumePrompts() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_cancelling > 0)
        --m_cancelling;
}

size_t QtPrompts::waiting() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_waiting.size();
}

bool hasDisplay() {
    const QString platform = QGuiApplication::platformName();
    return qobject_cast<QApplication*>(QCoreApplication::instance()) && platform != QLatin1String("offscreen") &&
           platform != QLatin1String("minimal");
}

int QtPrompts::messageBox(const std::string& text, const std::string& caption, unsigned type) {
    const int cancelled = cancelAnswerOf(type);
    return ask<int>(
        [text, caption, type, cancelled](Request* request) -> int {
            const ButtonSet set = buttonsFor(type);
            FollowLanguageWithQtTexts();
            QMessageBox box(iconFor(type), QString::fromStdString(caption), QString::fromStdString(text), set.buttons);
            const unsigned which = std::min<unsigned>((type & plat::MB_DEFMASK) >> 8, 2);
            box.setDefaultButton(set.defaults[which]);
            if (request && !request->open(&box))
                return cancelled;
            return resultOf(static_cast<QMessageBox::StandardButton>(box.exec()));
        },
        cancelled);
}

void QtPrompts::notify(const std::string& text, const std::string& caption, unsigned type) {
    // A box of its own that deletes itself when closed; nobody waits for it.
    auto show = [text, caption, type] {
        FollowLanguageWithQtTexts();
        auto* box = new QMessageBox(iconFor(type), QString::fromStdString(caption), QString::fromStdString(text),
                                    QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    };
    if (onGuiThread())
        show();
    else
        QMetaObject::invokeMethod(QCoreApplication::instance(), show, Qt::QueuedConnection);
}

std::optional<std::string> QtPrompts::chooseFile(const plat::FileChoice& choice) {
    using Path = std::optional<std::string>;
    return ask<Path>(
        [choice](Request* request) -> Path {
            FollowLanguageWithQtTexts();
            QFileDialog dialog(nullptr, QString::fromStdString(choice.title),
                               QString::fromStdString(choice.initialDir));
            // Qt's own dialog, as the control's: the filters and the
            // default extension behave alike on every desktop.
            dialog.setOption(QFileDialog::DontUseNativeDialog, true);
            QStringList filters;
            for (const std::string& filter : plat::NameFilters(choice.filter))
                filters << QString::fromStdString(filter);
            dialog.setNameFilters(filters);
            if (!choice.defaultExtension.empty())
                dialog.setDefaultSuffix(QString::fromStdString(choice.defaultExtension));
            dialog.setAcceptMode(choice.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
            dialog.setFileMode(choice.open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
            if (!choice.defaultName.empty())
                dialog.selectFile(QString::fromStdString(choice.defaultName));
            if (request && !request->open(&dialog))
                return std::nullopt;
            if (dialog.exec() != QDialog::Accepted)
                return std::nullopt;
            const QStringList files = dialog.selectedFiles();
            if (files.isEmpty() || files.first().isEmpty())
                return std::nullopt;
            return files.first().toStdString();
        },
        Path());
}

} // namespace quillon
