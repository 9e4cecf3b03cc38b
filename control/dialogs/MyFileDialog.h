// The file dialog of the control: Qt's own (non-native) dialog, starting
// in a given folder, with a filter in the framework's "text|pattern||"
// form converted to Qt's name filters.
#pragma once
#include <QFileDialog>
#include <QString>
#include <QStringList>

class CMyFileDialog : public QFileDialog {
    Q_OBJECT
public:
    // The arguments in the order of the original; flags are not used.
    CMyFileDialog(const QString& initialFolder, const QString& title, bool open, const QString& defaultExtension,
                  const QString& initialName, unsigned flags, const QString& filter, QWidget* parent = nullptr);

    // "XML Object Directory (*.xml) | *.xml||" -> {"XML Object Directory (*.xml *.XML)"}
    // (plat::NameFilters: both cases of every pattern; a text without its
    // patterns in brackets gets them; an empty filter gives "*").
    static QStringList ConvertFilter(const QString& filter);
};
