#include "control/Help.h"

#include <QCoreApplication>
#include <QVariant>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "settings/Language.h"
#include "settings/Settings.h"
#include "trace/Trace.h"

namespace help {

QString FilePath() {
    const char* name = g_language == 0 ? "Tamsel_Help_Deutsch.html" : "Tamsel_Help_English.html";
    const std::string path = settings::settings().appPath(name);
    return QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
}

void OpenContents() {
    const QString path = FilePath();
    if (QCoreApplication* app = QCoreApplication::instance())
        app->setProperty(kAppHelpProperty, path);
    const QString viewer = QProcessEnvironment::systemEnvironment().value(QStringLiteral("TAMSEL_HELP_VIEWER"));
    QString program = viewer.isEmpty() ? QStringLiteral("xdg-open") : viewer;
    QStringList arguments{path};
    if (!viewer.isEmpty()) {
        QStringList words = QProcess::splitCommand(viewer);
        if (!words.isEmpty()) {
            program = words.takeFirst();
            arguments = words + arguments;
        }
    }
    if (!QProcess::startDetached(program, arguments))
        Trace("\r\nCQuillonActiveXCtrl::ShowHelpInfo(): %s nicht gestartet", program.toUtf8().constData());
}

} // namespace help
