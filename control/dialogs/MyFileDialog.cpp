#include "control/dialogs/MyFileDialog.h"

CMyFileDialog::CMyFileDialog(const QString& initialFolder, const QString& title, bool open,
                             const QString& defaultExtension, const QString& initialName, unsigned /*flags*/,
                             const QString& filter, QWidget* parent)
    : QFileDialog(parent, title, initialFolder) {
    setObjectName(QStringLiteral("CMyFileDialog"));
    setOption(QFileDialog::DontUseNativeDialog, true);
    setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    setNameFilters(ConvertFilter(filter));
    if (!defaultExtension.isEmpty())
        setDefaultSuffix(defaultExtension);
    if (!initialName.isEmpty())
        selectFile(initialName);
}

QStringList CMyFileDialog::ConvertFilter(const QString& filter) {
    QStringList result;
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString text = parts[i].trimmed();
        const QString pattern = parts[i + 1].trimmed();
        if (text.isEmpty() && pattern.isEmpty())
            break; // the closing "||"
        const QString patterns = QString(pattern).replace(QLatin1Char(';'), QLatin1Char(' '));
        if (text.contains(QLatin1Char('(')))
            result << text;
        else
            result << QStringLiteral("%1 (%2)").arg(text.isEmpty() ? patterns : text, patterns);
    }
    if (result.isEmpty())
        result << QStringLiteral("*");
    return result;
}
