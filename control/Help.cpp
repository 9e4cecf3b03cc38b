/*
 * Opens the help file of the current language. FilePath picks the file; OpenContents records it as
 * the application's help file and tries each viewer in turn, started detached. When no viewer
 * starts, the user is told where the file is.
 */
#include "control/Help.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QVariant>

#include <vector>

#include "platform/Prompts.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "trace/Trace.h"

namespace help {

namespace {

struct Viewer {
    QString program;
    QStringList arguments;
};

// The user's own viewer first, the desktop's as the fallback.
std::vector<Viewer> viewers(const QString& path) {
    std::vector<Viewer> list;
    const QString own = QProcessEnvironment::systemEnvironment().value(QStringLiteral("TAMSEL_HELP_VIEWER"));
    // The variable is split as a command line with quoting: its first word is the program, and the
    // path is appended last. For example, "firefox --new-window" yields firefox with --new-window
    // and the path. An unset or blank variable gives no words, so only xdg-open is tried.
    QStringList words = QProcess::splitCommand(own);
    if (!words.isEmpty()) {
        const QString program = words.takeFirst();
        list.push_back({program, words + QStringList{path}});
    }
    list.push_back({QStringLiteral("xdg-open"), QStringList{path}});
    return list;
}

} // namespace

QString FilePath() {
    const char* name = g_language == 0 ? "Tamsel_Help_Deutsch.html" : "Tamsel_Help_English.html";
    const std::string path = settings::settings().appPath(name);
    return QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
}

void OpenContents(plat::IPrompts& prompts) {
    const QString path = FilePath();
    // The property is set before any viewer is tried, so it names the file even when none starts.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->setProperty(kAppHelpProperty, path);
    for (const Viewer& viewer : viewers(path)) {
        // Success means only that the process started; a viewer that starts and then fails is not
        // seen here.
        if (QProcess::startDetached(viewer.program, viewer.arguments))
            return;
        Trace("\r\nCQuillonActiveXCtrl::ShowHelpInfo(): %s nicht gestartet", viewer.program.toUtf8().constData());
    }
    // Doing nothing would look like a dead button.
    const std::string message =
        settings::text("No program to show the help could be started. The help is the file\n",
                       "Es konnte kein Programm zum Anzeigen der Hilfe gestartet werden. Die Hilfe ist die Datei\n") +
        path.toStdString() +
        settings::text("\nOpen it in a web browser, or name a viewer in the environment variable TAMSEL_HELP_VIEWER.",
                       "\nÖffnen Sie sie in einem Webbrowser oder nennen Sie ein Anzeigeprogramm in der "
                       "Umgebungsvariablen TAMSEL_HELP_VIEWER.");
    prompts.messageBox(message, settings::text("Help", "Hilfe"), plat::MB_OK | plat::MB_ICONINFORMATION);
}

void OpenContents() { OpenContents(plat::prompts()); }

} // namespace help
