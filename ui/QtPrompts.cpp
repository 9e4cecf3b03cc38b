#include "ui/QtPrompts.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QThread>

namespace quillon {
namespace {

// Runs f on the GUI thread; from another thread the caller waits for it.
template <class F>
auto onGuiThread(F f) -> decltype(f()) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        return f();
    decltype(f()) result{};
    QMetaObject::invokeMethod(app, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
}

struct ButtonSet {
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaults[3];
};

ButtonSet buttonsFor(unsigned type) {
    switch (type & plat::MB_TYPEMASK) {
    case plat::MB_OKCANCEL: return {QMessageBox::Ok | QMessageBox::Cancel, {QMessageBox::Ok, QMessageBox::Cancel, QMessageBox::Cancel}};
    case plat::MB_ABORTRETRYIGNORE:
        return {QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore, {QMessageBox::Abort, QMessageBox::Retry, QMessageBox::Ignore}};
    case plat::MB_YESNOCANCEL:
        return {QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}};
    case plat::MB_YESNO: return {QMessageBox::Yes | QMessageBox::No, {QMessageBox::Yes, QMessageBox::No, QMessageBox::No}};
    case plat::MB_RETRYCANCEL: return {QMessageBox::Retry | QMessageBox::Cancel, {QMessageBox::Retry, QMessageBox::Cancel, QMessageBox::Cancel}};
    default: return {QMessageBox::Ok, {QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok}};
    }
}

int resultOf(QMessageBox::StandardButton button) {
    switch (button) {
    case QMessageBox::Ok: return plat::IDOK;
    case QMessageBox::Cancel: return plat::IDCANCEL;
    case QMessageBox::Abort: return plat::IDABORT;
    case QMessageBox::Retry: return plat::IDRETRY;
    case QMessageBox::Ignore: return plat::IDIGNORE;
    case QMessageBox::Yes: return plat::IDYES;
    case QMessageBox::No: return plat::IDNO;
    default: return plat::IDCANCEL;
    }
}

} // namespace

bool hasDisplay() {
    const QString platform = QGuiApplication::platformName();
    return qobject_cast<QApplication*>(QCoreApplication::instance()) && platform != QLatin1String("offscreen")
        && platform != QLatin1String("minimal");
}

int QtPrompts::messageBox(const std::string& text, const std::string& caption, unsigned type) {
    return onGuiThread([&]() -> int {
        const ButtonSet set = buttonsFor(type);
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        switch (type & 0xF0) {
        case plat::MB_ICONERROR: icon = QMessageBox::Critical; break;
        case plat::MB_ICONQUESTION: icon = QMessageBox::Question; break;
        case plat::MB_ICONWARNING: icon = QMessageBox::Warning; break;
        case plat::MB_ICONINFORMATION: icon = QMessageBox::Information; break;
        default: break;
        }
        QMessageBox box(icon, QString::fromStdString(caption), QString::fromStdString(text), set.buttons);
        const unsigned which = std::min<unsigned>((type & plat::MB_DEFMASK) >> 8, 2);
        box.setDefaultButton(set.defaults[which]);
        return resultOf(static_cast<QMessageBox::StandardButton>(box.exec()));
    });
}

std::optional<std::string> QtPrompts::chooseFile(const plat::FileChoice& choice) {
    return onGuiThread([&]() -> std::optional<std::string> {
        QString dir = QString::fromStdString(choice.initialDir);
        if (!choice.defaultName.empty())
            dir += QLatin1Char('/') + QString::fromStdString(choice.defaultName);
        const QString title = QString::fromStdString(choice.title);
        const QString filter = QString::fromStdString(choice.filter);
        const QString path = choice.open ? QFileDialog::getOpenFileName(nullptr, title, dir, filter)
                                         : QFileDialog::getSaveFileName(nullptr, title, dir, filter);
        if (path.isEmpty())
            return std::nullopt;
        return path.toStdString();
    });
}

} // namespace quillon
