// tamselapp: the desktop host of the control. Its one dialog embeds the
// control, created by its class id through the registry store, and lets
// the user choose language, trace level and settings mode before the
// double-click on the control's face starts the commissioning.
#include <clocale>
#include <cstdio>
#include <memory>
#include <string>
#include <QApplication>
#include <QMessageBox>

#include "host/AppIcon.h"
#include "host/TamselAppDlg.h"
#include "platform/Registry.h"
#include "settings/ClassKey.h"
#include "ui/ControlLoader.h"
#include "ui/QtPrompts.h"

namespace {

// Said on the error stream and, with a display, in a message box.
int refuse(const std::string& why) {
    const QString text = QStringLiteral("Das Steuerelement %1 ist nicht verfügbar.\n"
                                        "The control %1 is not available.\n\n%2\n\n"
                                        "Installieren / install: tamsel-cli --install")
                             .arg(QString::fromLatin1(settings::kClassId), QString::fromStdString(why));
    std::fprintf(stderr, "tamselapp: %s\n", text.toLocal8Bit().constData());
    if (quillon::hasDisplay())
        QMessageBox::critical(nullptr, QStringLiteral("Dudazuzudiridor"), text);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tamselapp"));
    QApplication::setApplicationVersion(QStringLiteral(TAMSEL_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("tamselapp"));
    QApplication::setWindowIcon(host::appIcon());
    // QApplication took the user's locale; numbers stay in the C form.
    std::setlocale(LC_NUMERIC, "C");

    plat::RegistryStore store(plat::RegistryStore::defaultPath());
    std::string error;
    auto library = controlloader::ControlLibrary::loadByClassId(store, settings::kClassId, error);
    if (!library)
        return refuse(error);
    QWidget* control = library->createControl(nullptr);
    if (!control)
        return refuse("the control library refused to create " + library->classId());
    quillon::QtPrompts prompts;
    library->setPrompts(&prompts);
    {
        // The dialog owns the control; closing it destroys the control,
        // which shuts down a directory that still runs.
        host::CTamselAppDlg dialog(control);
        dialog.exec();
    }
    library->setPrompts(nullptr);
    return 0;
}
