#include "control/dialogs/MyFileDialog.h"

#include "platform/FileFilter.h"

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
    for (const std::string& name : plat::NameFilters(filter.toStdString()))
        result << QString::fromStdString(name);
    return result;
}
