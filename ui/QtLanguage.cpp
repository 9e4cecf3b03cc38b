#include "ui/QtLanguage.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

#include "settings/Language.h"

namespace quillon {
namespace {

// Lives as long as the process: QCoreApplication keeps a pointer to it.
QTranslator& germanQt() {
    static QTranslator* translator = new QTranslator;
    return *translator;
}

enum class Installed { Unknown, German, English };
Installed g_installed = Installed::Unknown;

} // namespace

QString QtGermanTranslationFile() {
    const QString path = QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_de.qm");
    return QFileInfo::exists(path) ? path : QString();
}

bool FollowLanguageWithQtTexts() {
    if (!QCoreApplication::instance())
        return false;
    const Installed wanted = settings::english() ? Installed::English : Installed::German;
    if (wanted == g_installed)
        return wanted == Installed::English || !germanQt().isEmpty();
    QTranslator& translator = germanQt();
    if (wanted == Installed::English) {
        QCoreApplication::removeTranslator(&translator);
        g_installed = wanted;
        return true;
    }
    if (translator.isEmpty()) {
        const QString file = QtGermanTranslationFile();
        if (file.isEmpty() || !translator.load(file))
            return false;
    }
    QCoreApplication::installTranslator(&translator);
    g_installed = wanted;
    return true;
}

} // namespace quillon
