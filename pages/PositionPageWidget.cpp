#include "pages/PositionPageWidget.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

#include "objectdirectory/ObjectDirectory.h"
#include "pages/DrivePageWidgets.h"
#include "pages/PositionDlg.h"
#include "pages/TrendWindow.h"

namespace pages {

namespace {

// How often the widget lets the logic run what is due (its own tick is 50 ms).
constexpr int kPollMs = 10;

} // namespace

QWidget* createPositionPageWidget(CObjectDirectory& od, QWidget* parent, const std::string& tablePath,
                                  const std::string& fallbackTable) {
    return new PositionPageWidget(od, tablePath, fallbackTable, parent);
}

PositionPageWidget::PositionPageWidget(CObjectDirectory& od, const std::string& tablePath,
                                       const std::string& fallbackTable, QWidget* parent, plat::Clock* clock)
    : PageWidget(kPositionDialogId, CPositionDlg::Caption(), parent),
      m_logic(std::make_unique<CPositionDlg>(od, tablePath, fallbackTable, clock)) {
    auto* status = textBox(IDC_POS_STATUS, 50);
    auto* enableButton = button(IDC_POS_ENABLE);
    m_indicator = new StateIndicatorWidget(this);
    m_indicator->setObjectName(QString::number(IDC_POS_INDICATOR));
    auto* temperature = label(IDC_POS_TEMPERATURE);
    auto* maxCurrent = field(IDC_POS_MAX_CURRENT);
    maxCurrent->setToolTip(tr2("Maximum current of the drive", "Maximalstrom des Antriebs"));

    const int listIds[5] = {IDC_POS_LIST_NUMBER, IDC_POS_LIST_TARGET, IDC_POS_LIST_SPEED, IDC_POS_LIST_ACC,
                            IDC_POS_LIST_DEC};
    const QString headers[5] = {QStringLiteral("Nr."), tr2("Target position", "Zielposition"),
                                tr2("Velocity [%]", "Geschw. [%]"), tr2("Acceleration [%]", "Beschl. [%]"),
                                tr2("Deceleration [%]", "Bremsverz.. [%]")};
    auto* table = new QGridLayout;
    for (int i = 0; i < 5; ++i) {
        m_lists[i] = named(new QListWidget(this), listIds[i]);
        m_lists[i]->setSelectionMode(QAbstractItemView::SingleSelection);
        if (i > 0) {
            m_lists[i]->setFocusPolicy(Qt::NoFocus);
            m_lists[i]->setSelectionMode(QAbstractItemView::NoSelection);
        }
        table->addWidget(new QLabel(headers[i], this), 0, i);
        table->addWidget(m_lists[i], 1, i);
    }
    m_lists[0]->setMaximumWidth(50);
    m_lists[1]->setMinimumWidth(120); // targets of eight digits and four decimals
    m_lists[0]->setToolTip(tr2("Double click to edit the block", "Doppelklick bearbeitet den Fahrsatz"));
    for (int n = 1; n <= kBlockCount; ++n)
        m_lists[0]->addItem(QString::number(n));

    auto* cyclic = button(IDC_POS_CYCLIC);
    auto* stop = button(IDC_POS_STOP, QStringLiteral("Stop"));
    auto* targetLabel = label(IDC_POS_LABEL_TARGET);
    auto* actualLabel = label(IDC_POS_LABEL_ACTUAL);
    auto* targetText = field(IDC_POS_TARGET_TEXT);
    auto* targetSlider = slider(IDC_POS_TARGET_SLIDER);
    auto* actualText = label(IDC_POS_ACTUAL_TEXT);
    auto* actualSlider = slider(IDC_POS_ACTUAL_SLIDER);
    auto* limitMin = field(IDC_POS_LIMIT_MIN);
    auto* limitMax = field(IDC_POS_LIMIT_MAX);
    auto* manual = button(IDC_POS_MANUAL, tr2("Manual positioning", "Positionieren manuell"));
    auto* jogUp = button(IDC_POS_JOG_UP);
    jogUp->setIcon(style()->standardIcon(QStyle::SP_ArrowRight));
    auto* jogDown = button(IDC_POS_JOG_DOWN);
    jogDown->setIcon(style()->standardIcon(QStyle::SP_ArrowLeft));
    auto* jogParameters =
        button(IDC_POS_JOG_PARAMETERS, tr2("Activate Jogging parameters", "Tipp-Fahrsatz übernehmen"));
    auto* microstep = button(IDC_POS_MICROSTEP, tr2("Microstep ON", "Minimalschritt EIN"));
    auto* homing = button(IDC_POS_HOMING, tr2("Homing", "Referenzieren"));
    enableButton->setToolTip(qs(PageText(989))); // the key's name follows it
    accelerate(enableButton, QKeySequence(Qt::Key_F2));
    accelerate(manual, QKeySequence(Qt::Key_F3));
    accelerate(homing, QKeySequence(Qt::Key_F4));
    accelerate(cyclic, QKeySequence(Qt::Key_F5));
    accelerate(stop, QKeySequence(Qt::Key_F6));

    // Layout: status and controller on top, the block table on the left,
    // manual positioning and jogging on the right.
    auto* top = new QHBoxLayout;
    top->addWidget(enableButton);
    top->addWidget(m_indicator, 1);
    top->addWidget(new QLabel(tr2("Temperature", "Temperatur"), this));
    top->addWidget(temperature);
    top->addWidget(new QLabel(tr2("Max. current", "Maximalstrom"), this));
    top->addWidget(maxCurrent);
    QPushButton* trend = makeTrendButton(
        this, IDC_POS_TREND, m_logic->Trend(), [this] { return m_logic->ToggleTrend(); },
        [this] { m_logic->ExportTrend(); });
    top->addWidget(trend);
    // Made last, it stands at the end of the top row: Tab takes it there.
    QWidget::setTabOrder(maxCurrent, trend);
    auto* blocks = new QVBoxLayout;
    blocks->addLayout(table);
    auto* blockButtons = new QHBoxLayout;
    blockButtons->addWidget(cyclic);
    blockButtons->addWidget(stop);
    blocks->addLayout(blockButtons);
    auto* manualBox = new QGridLayout;
    manualBox->addWidget(targetLabel, 0, 0);
    manualBox->addWidget(targetText, 0, 1);
    manualBox->addWidget(targetSlider, 1, 0, 1, 3);
    manualBox->addWidget(actualLabel, 2, 0);
    manualBox->addWidget(actualText, 2, 1);
    manualBox->addWidget(actualSlider, 3, 0, 1, 3);
    manualBox->addWidget(limitMin, 4, 0);
    manualBox->addWidget(limitMax, 4, 2);
    manualBox->addWidget(manual, 5, 0);
    manualBox->addWidget(jogDown, 5, 1);
    manualBox->addWidget(jogUp, 5, 2);
    manualBox->addWidget(jogParameters, 6, 0);
    manualBox->addWidget(microstep, 6, 1);
    manualBox->addWidget(homing, 6, 2);
    manualBox->setRowStretch(7, 1);
    // The arrows were made up before down; Tab takes them as they stand.
    QWidget::setTabOrder(manual, jogDown);
    QWidget::setTabOrder(jogDown, jogUp);
    QWidget::setTabOrder(jogUp, jogParameters);
    auto* middle = new QHBoxLayout;
    middle->addLayout(blocks, 1);
    middle->addLayout(manualBox, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(status);
    layout->addLayout(top);
    layout->addLayout(middle, 1);

    setUp(*m_logic);

    auto after = [this] { sync(); };
    connect(m_lists[0], &QListWidget::currentRowChanged, this, [this, after](int row) {
        m_logic->OnBlockSelected(row);
        after();
    });
    connect(m_lists[0], &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { editBlock(m_lists[0]->row(item)); });
    connect(enableButton, &QPushButton::clicked, this, [this, after] {
        m_logic->OnEnableButton();
        after();
    });
    connect(cyclic, &QPushButton::clicked, this, [this, after] {
        m_logic->OnCyclicButton();
        after();
    });
    connect(stop, &QPushButton::clicked, this, [this, after] {
        m_logic->OnStop();
        after();
    });
    connect(manual, &QPushButton::clicked, this, [this, after] {
        m_logic->OnManualPositioning();
        after();
    });
    connect(jogParameters, &QPushButton::clicked, this, [this, after] {
        m_logic->OnJogParameters();
        after();
    });
    connect(homing, &QPushButton::clicked, this, [this, after] {
        bool ok = false;
        const int position =
            QInputDialog::getInt(this, tr2("Reference Position", "Referenzposition"),
                                 tr2("Reference position", "Referenzposition"), 0, INT32_MIN, INT32_MAX, 1, &ok);
        if (ok)
            m_logic->OnReferencing(position);
        after();
    });
    for (QPushButton* jog : {jogUp, jogDown}) {
        const int id = jog == jogUp ? IDC_POS_JOG_UP : IDC_POS_JOG_DOWN;
        connect(jog, &QPushButton::pressed, this, [this, id, after] {
            m_logic->OnJogPressed(id);
            after();
        });
        connect(jog, &QPushButton::released, this, [this, id, after] {
            m_logic->OnJogReleased(id);
            after();
        });
    }
    connect(targetSlider, &QSlider::valueChanged, this, [this, after](int position) {
        m_logic->OnTargetSlider(position);
        after();
    });
    connectField(targetText, this, [this, after](const std::string& text, bool confirmed) {
        m_logic->OnTargetText(text, confirmed);
        after();
    });
    for (int id : {IDC_POS_LIMIT_MIN, IDC_POS_LIMIT_MAX})
        connectField(static_cast<QLineEdit*>(control(id)), this,
                     [this, id, after](const std::string& text, bool confirmed) {
                         m_logic->OnLimitText(id, text, confirmed);
                         after();
                     });
    connectField(maxCurrent, this, [this, after](const std::string& text, bool confirmed) {
        m_logic->OnMaxCurrentText(text, confirmed);
        after();
    });

    sync();
    startTicks("timer2", kPollMs);
}

PositionPageWidget::~PositionPageWidget() { releaseFields(); }

void PositionPageWidget::editBlock(int block) {
    if (block < 0 || block >= kBlockCount)
        return;
    const CPositionDlg::BlockEdit fields = m_logic->BlockDialogFields(block);
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("230"));
    dialog.setWindowTitle(tr2("Positioning Parameters", "Fahrsatz bearbeiten"));
    auto* target = new QLineEdit(qs(fields.target), &dialog);
    target->setObjectName(QStringLiteral("1039"));
    QSpinBox* spins[3];
    const int ids[3] = {1034, 1035, 1036};
    const int values[3] = {fields.speed, fields.acc, fields.dec};
    for (int i = 0; i < 3; ++i) {
        spins[i] = new QSpinBox(&dialog);
        spins[i]->setObjectName(QString::number(ids[i]));
        spins[i]->setRange(1, 100);
        spins[i]->setValue(values[i]);
    }
    auto* last = new QCheckBox(
        tr2("Return to first parameter record after this record", "Nach diesem Fahrsatz zurück zum ersten Fahrsatz "),
        &dialog);
    last->setObjectName(QStringLiteral("355"));
    last->setChecked(fields.last);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    auto* form = new QFormLayout(&dialog);
    form->addRow(tr2("Target position", "Zielposition"), target);
    form->addRow(tr2("Velocity [%]", "Geschwindigkeit [%]"), spins[0]);
    form->addRow(tr2("Acceleration [%]", "Beschleunigung [%]"), spins[1]);
    form->addRow(tr2("Deceleration [%]", "Bremsverzögerung [%]"), spins[2]);
    form->addRow(last);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        CPositionDlg::BlockEdit edit{target->text().toStdString(), spins[0]->value(), spins[1]->value(),
                                     spins[2]->value(), last->isChecked()};
        if (m_logic->ApplyBlockDialog(block, edit)) {
            dialog.accept();
            return;
        }
        focusField(target);
    });
    dialog.exec();
    sync();
}

bool PositionPageWidget::event(QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter)
            return true;
    }
    return PageWidget::event(event);
}

void PositionPageWidget::syncLists() {
    const auto& rows = m_logic->BlockRows();
    for (int col = 0; col < 4; ++col) {
        QListWidget* list = m_lists[col + 1];
        const QSignalBlocker block(list);
        if (list->count() != static_cast<int>(rows.size())) {
            list->clear();
            for (size_t r = 0; r < rows.size(); ++r)
                list->addItem(QString());
        }
        for (size_t r = 0; r < rows.size(); ++r)
            list->item(static_cast<int>(r))->setText(qs(rows[r][static_cast<size_t>(col)]));
    }
    for (QListWidget* list : m_lists) {
        const QSignalBlocker block(list);
        if (list->currentRow() != m_logic->SelectedBlock() && m_logic->SelectedBlock() < list->count())
            list->setCurrentRow(m_logic->SelectedBlock());
    }
}

void PositionPageWidget::syncMore(bool controlsChanged) {
    if (!controlsChanged)
        return;
    m_indicator->show(m_logic->Indicator());
    syncLists();
    for (int id : {IDC_POS_JOG_UP, IDC_POS_JOG_DOWN}) {
        auto* jog = static_cast<QPushButton*>(control(id));
        if (jog->isDown() && !m_logic->JogHeld(id)) {
            const QSignalBlocker block(jog);
            jog->setDown(false);
        }
    }
}

} // namespace pages
