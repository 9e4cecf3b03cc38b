#include "pages/PVPageWidget.h"

#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "objectdirectory/ObjectDirectory.h"
#include "pages/PVDlg.h"
#include "pages/RampendefDlg.h"
#include "pages/RampendefPageWidget.h"
#include "pages/TrendWindow.h"
#include "ui/WindowPlacement.h"

namespace pages {

namespace {
constexpr int kPollMs = 10;
} // namespace

QWidget* createPVPageWidget(CObjectDirectory& od, QWidget* parent) { return new PVPageWidget(od, parent); }

PVPageWidget::PVPageWidget(CObjectDirectory& od, QWidget* parent, plat::Clock* clock)
    : PageWidget(kPVDialogId, CPVDlg::Caption(), parent), m_od(od), m_clock(clock),
      m_logic(std::make_unique<CPVDlg>(od, clock)) {
    auto* status = textBox(IDC_PV_STATUS, 50);
    auto* acc = slider(IDC_PV_ACC_SLIDER);
    auto* dec = slider(IDC_PV_DEC_SLIDER);
    auto* accText = field(IDC_PV_ACC_TEXT);
    auto* decText = field(IDC_PV_DEC_TEXT);
    auto* target = slider(IDC_PV_TARGET_SLIDER);
    auto* targetText = field(IDC_PV_TARGET_TEXT);
    slider(IDC_PV_ACTUAL_SLIDER);
    label(IDC_PV_ACTUAL_TEXT);
    auto* onOff = button(IDC_PV_ON_OFF);
    accelerate(onOff, QKeySequence(Qt::Key_F5));
    label(IDC_PV_TEMPERATURE);
    for (int id : {IDC_PV_ACC_MIN_LABEL, IDC_PV_ACC_MAX_LABEL, IDC_PV_TARGET_MIN_LABEL, IDC_PV_TARGET_MAX_LABEL})
        label(id);
    auto* singleRamp = new QPushButton(tr2("Single ramp ...", "Einzelrampe ..."), this);
    singleRamp->setObjectName(QString::fromLatin1(kSingleRampButton));
    singleRamp->setAutoDefault(false);

    auto* grid = new QGridLayout;
    int row = 0;
    // Tab as the page reads: each value's field on its title's line, then
    // its slider below, then the buttons under the sliders.
    QWidget* previous = status;
    auto next = [&previous](QWidget* w) {
        QWidget::setTabOrder(previous, w);
        previous = w;
    };
    auto sliderRow = [&](const QString& title, int sliderId, int textId, int minId, int maxId) {
        grid->addWidget(new QLabel(title, this), row, 0);
        if (textId)
            grid->addWidget(control(textId), row, 3);
        if (textId)
            next(control(textId));
        next(control(sliderId));
        ++row;
        if (minId)
            grid->addWidget(control(minId), row, 0);
        grid->addWidget(control(sliderId), row, 1);
        if (maxId)
            grid->addWidget(control(maxId), row, 2);
        ++row;
    };
    sliderRow(tr2("Acceleration", "Beschleunigung"), IDC_PV_ACC_SLIDER, IDC_PV_ACC_TEXT, IDC_PV_ACC_MIN_LABEL,
              IDC_PV_ACC_MAX_LABEL);
    sliderRow(tr2("Deceleration", "Bremsverzögerung"), IDC_PV_DEC_SLIDER, IDC_PV_DEC_TEXT, 0, 0);
    sliderRow(tr2("Target Velocity [rpm]", "Zielgeschwindigkeit [rpm]"), IDC_PV_TARGET_SLIDER, IDC_PV_TARGET_TEXT,
              IDC_PV_TARGET_MIN_LABEL, IDC_PV_TARGET_MAX_LABEL);
    sliderRow(tr2("Velocity Actual Value [rpm]", "Istgeschwindigkeit [rpm]"), IDC_PV_ACTUAL_SLIDER, IDC_PV_ACTUAL_TEXT,
              0, 0);
    grid->setColumnStretch(1, 1);
    QPushButton* trend = makeTrendButton(
        this, IDC_PV_TREND, m_logic->Trend(), [this] { return m_logic->ToggleTrend(); },
        [this] { m_logic->ExportTrend(); });
    next(onOff);
    next(trend);
    next(singleRamp);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(onOff);
    bottom->addWidget(new QLabel(tr2("Temperature", "Temperatur"), this));
    bottom->addWidget(control(IDC_PV_TEMPERATURE));
    bottom->addStretch(1);
    bottom->addWidget(trend);
    bottom->addWidget(singleRamp);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(status);
    layout->addLayout(grid);
    layout->addLayout(bottom);
    layout->addStretch(1);

    setUp(*m_logic);

    for (QSlider* s : {acc, dec, target}) {
        const int id = s->objectName().toInt();
        connect(s, &QSlider::valueChanged, this, [this, id](int position) {
            m_logic->OnSlider(id, position);
            sync();
        });
    }
    for (QLineEdit* e : {accText, decText, targetText}) {
        const int id = e->objectName().toInt();
        connectField(e, this, [this, id](const std::string& text, bool confirmed) {
            m_logic->OnFieldText(id, text, confirmed);
            sync();
        });
    }
    connect(onOff, &QPushButton::clicked, this, [this] {
        m_logic->OnOnOffButton();
        sync();
    });
    connect(singleRamp, &QPushButton::clicked, this, [this] { openSingleRamp(); });

    sync();
    startTicks("timer3", kPollMs);
}

PVPageWidget::~PVPageWidget() {
    releaseFields();
    delete m_rampWindow; // its page unregisters itself first
}

std::vector<PageLogic*> PVPageWidget::pageLogics() const {
    std::vector<PageLogic*> logics = PageWidget::pageLogics();
    if (m_ramp)
        logics.push_back(&m_ramp->logic());
    return logics;
}

RampendefPageWidget* PVPageWidget::openSingleRamp() {
    if (!m_rampWindow) {
        m_rampWindow = new QDialog(this);
        m_rampWindow->setWindowTitle(qs(CRampendefDlg::Caption()));
        m_ramp = new RampendefPageWidget(m_od, m_rampWindow, m_clock);
        auto* layout = new QVBoxLayout(m_rampWindow);
        layout->addWidget(m_ramp);
        m_rampWindow->resize(900, 620);
        quillon::PlaceOnScreen(m_rampWindow, this);
        // While the ramp page is shown it steers the drive; the velocity
        // page takes it back when the window closes.
        connect(m_rampWindow, &QDialog::finished, this, [this] {
            if (isVisible())
                m_logic->OnSetActive();
            sync();
        });
    }
    m_logic->OnKillActive();
    m_rampWindow->show();
    m_rampWindow->raise();
    return m_ramp;
}

} // namespace pages
