// The test runner page's window: a thin view over CRunTestDlg. The suite
// list, Run and Stop, the three counters, the progress bar, the result
// list and the execution time; object names carry the dialog's ids
// ("IDD_235", "IDC_1001", ...), so tests find the controls.
//
// The page reads its test definition file on its first show. The service
// page, which is to show it, creates it through createRunTestPageWidget.
#pragma once
#include <QWidget>
#include <memory>

#include "testsuite/RunTestDlg.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace testsuite {

class ProgressWidget;

class RunTestPageWidget final : public QWidget {
    Q_OBJECT
public:
    explicit RunTestPageWidget(QWidget* parent = nullptr);
    ~RunTestPageWidget() override;

    CRunTestDlg& logic() { return *m_logic; }
    // First set-up (what the first show does): reads the remembered test
    // file or asks for one.
    void setUpPage();
    // The same with a definition already read.
    void setUpPage(std::unique_ptr<CTestDefinition> definition);

public slots:
    // Takes the page's state into the widgets.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<CRunTestDlg> m_logic;
    bool m_setUp = false;
    QComboBox* m_suites = nullptr;
    QPushButton* m_run = nullptr;
    QPushButton* m_stop = nullptr;
    QLabel* m_runs = nullptr;
    QLabel* m_errors = nullptr;
    QLabel* m_failures = nullptr;
    ProgressWidget* m_progress = nullptr;
    QLabel* m_progressText = nullptr;
    QTableWidget* m_rows = nullptr;
    QLineEdit* m_time = nullptr;
};

// Creates the runner page (not yet set up; it reads its file when first
// shown). The caller owns it.
QWidget* createRunTestPageWidget(QWidget* parent = nullptr);

} // namespace testsuite
