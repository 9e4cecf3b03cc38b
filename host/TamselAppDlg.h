// The main dialog of tamselapp: the control's face beside three groups of
// radio buttons (settings mode, language, trace level) and a help button.
// Each click makes exactly one automation call on the control; the
// control itself is known only as a QWidget with invokable methods.
#pragma once
#include <QDialog>
#include <QString>

class QAbstractButton;
class QContextMenuEvent;
class QKeyEvent;
class QMenu;

namespace host {

// Resource ids, as object names "IDC_<id>" and "IDD_<id>" carry them.
inline constexpr int kDialogId = 102;
inline constexpr int kGerman = 1001;
inline constexpr int kEnglish = 1002;
inline constexpr int kTraceStandard = 1003;
inline constexpr int kTraceVerbose = 1004;
inline constexpr int kNewSettings = 1005;
inline constexpr int kLastSettings = 1006;
inline constexpr int kHelp = 1007;
inline constexpr int kControl = 1015;
// Characters per line of the tool tips.
inline constexpr int kTipWidth = 60;
// The about entry of the context menu (the system menu's command id).
inline constexpr int kAboutCommand = 16;

// Tool tip strings by string resource id (German, a blank line, English).
QString toolTipText(int stringId);
// A tip's text as shown: plain text, broken into lines of about width
// characters at single blanks.
QString asTip(const QString& text, int width = kTipWidth);
// String 101, the about entry.
QString aboutEntryText();

class CTamselAppDlg : public QDialog {
public:
    // Takes the control as its child at position 1015.
    explicit CTamselAppDlg(QWidget* control, QWidget* parent = nullptr);

    QWidget* control() const { return m_control; }
    // The menu a right click on the dialog opens (built once).
    QMenu* contextMenu() const { return m_menu; }
    // The about dialog (command 16), modal.
    void showAbout();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Escape does not end the program; the window's close box does.
    void keyPressEvent(QKeyEvent* event) override;

private:
    QAbstractButton* radio(int id, const QString& text);
    // One automation call without arguments or with one short.
    void call(const char* method);
    void call(const char* method, short argument);

    QWidget* m_control;
    QMenu* m_menu = nullptr;
};

} // namespace host
