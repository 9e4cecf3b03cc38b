#include "pages/ODViewPageWidget.h"

#include <QAbstractTableModel>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>
#include <functional>

#include "objectdirectory/ObjectDirectory.h"
#include "pages/ODView.h"
#include "pages/TrendWindow.h"

namespace pages {

namespace {

// The grid's body: model row r is grid row r + 1, the grid's row 0 is the
// horizontal header.
class GridModel final : public QAbstractTableModel {
public:
    explicit GridModel(CODView& logic, QObject* parent) : QAbstractTableModel(parent), m_logic(logic) {}

    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : std::max(0, m_logic.RowCount() - 1);
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : m_logic.ColumnCount(); }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid())
            return {};
        const Cell& cell = m_logic.CellAt(index.row() + 1, index.column());
        switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            return qs(cell.text);
        case Qt::BackgroundRole:
            if (cell.colour != kNoColour)
                return windowsColour(cell.colour);
            return {};
        case Qt::ToolTipRole:
            if (!cell.tip.empty())
                return qs(cell.tip);
            return {};
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (role != Qt::DisplayRole)
            return {};
        if (orientation == Qt::Horizontal)
            return qs(GridHeaderText(m_logic.CellAt(0, section).text));
        return section + 1;
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags flags = QAbstractTableModel::flags(index);
        if (m_logic.IsEditable(index.row() + 1, index.column()))
            flags |= Qt::ItemIsEditable;
        return flags;
    }

    // Only the cells that changed are repainted.
    void cellsChanged(const std::vector<std::pair<int, int>>& cells) {
        for (const auto& [row, col] : cells) {
            const QModelIndex at = index(row - 1, col);
            emit dataChanged(at, at, {Qt::DisplayRole, Qt::BackgroundRole, Qt::ToolTipRole});
        }
    }

    void reset() {
        beginResetModel();
        endResetModel();
    }

private:
    CODView& m_logic;
};

// The drop-down editors of columns 2, 3 and 4. A chosen item goes to
// SelectItem, a typed text (columns 2 and 3) to EditCell.
class GridDelegate final : public QStyledItemDelegate {
    // The editor's property holding the text of its cell when it opened.
    static constexpr const char* kOpenedWith = "openedWith";

public:
    GridDelegate(CODView& logic, std::function<void()> changed, QObject* parent)
        : QStyledItemDelegate(parent), m_logic(logic), m_changed(std::move(changed)) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override {
        auto* combo = new QComboBox(parent);
        combo->setEditable(index.column() != kColFormat && index.column() != kColCyclic);
        combo->setInsertPolicy(QComboBox::NoInsert);
        for (const std::string& item : m_logic.EditorItems(index.row() + 1, index.column()))
            combo->addItem(qs(item));
        return combo;
    }

    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        auto* combo = static_cast<QComboBox*>(editor);
        // The view fills an open editor again whenever its cell changes; a
        // value that comes in while the operator types must not replace
        // what is typed. The editor shows its cell as it was when opened.
        if (combo->property(kOpenedWith).isValid())
            return;
        const QString text = qs(m_logic.CellAt(index.row() + 1, index.column()).text);
        combo->setProperty(kOpenedWith, text);
        const int at = combo->findText(text);
        if (at >= 0)
            combo->setCurrentIndex(at);
        if (combo->isEditable())
            combo->setEditText(text);
    }

    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override {
        auto* combo = static_cast<QComboBox*>(editor);
        const int row = index.row() + 1;
        const int col = index.column();
        const QString text = combo->currentText();
        // Nothing the operator changed, or nothing the cell does not show.
        if (text == combo->property(kOpenedWith).toString() || text == qs(m_logic.CellAt(row, col).text))
            return;
        const int item = combo->findText(text);
        if (item >= 0)
            m_logic.SelectItem(row, col, item);
        else
            m_logic.EditCell(row, col, text.toStdString());
        m_changed();
    }

private:
    CODView& m_logic;
    std::function<void()> m_changed;
};

} // namespace

struct ODViewPageWidget::Widgets {
    GridModel* model = nullptr;
    QTableView* grid = nullptr;
    QListWidget* controlWord = nullptr;
    QListWidget* statusWord = nullptr;
    QPointer<TrendWindow> trend;
};

QWidget* createODViewPageWidget(CObjectDirectory& od, QWidget* parent) { return new ODViewPageWidget(od, parent); }

ODViewPageWidget::ODViewPageWidget(CObjectDirectory& od, QWidget* parent, plat::Clock* clock)
    : PageWidget(kODViewDialogId, CODView::Caption(), parent), m_logic(std::make_unique<CODView>(od, clock)),
      m_w(std::make_unique<Widgets>()) {
    auto* status = textBox(IDC_OD_STATUS, 60);
    // Unlike the drive pages' buttons, these keep Qt's auto-default.
    auto* readSelected = named(new QPushButton(this), IDC_OD_READ_SELECTED);
    auto* cyclic = named(new QPushButton(this), IDC_OD_CYCLIC);
    accelerate(readSelected, QKeySequence(Qt::Key_F7));
    accelerate(cyclic, QKeySequence(Qt::Key_F8));
    auto* admin = named(new QPushButton(this), IDC_OD_ADMIN);
    auto* trend = named(new QPushButton(tr2("Trend", "Verlauf"), this), IDC_OD_TREND);
    trend->setToolTip(tr2("Puts the selected object on the live trend or takes it off",
                          "Nimmt das gewählte Objekt in den Verlauf auf oder daraus heraus"));
    label(IDC_OD_TEXT1);
    auto* text2 = textBox(IDC_OD_TEXT2, 60);
    for (int id : {IDC_OD_LABEL_CONTROL_WORD, IDC_OD_LABEL_STATUS_WORD, IDC_OD_LABEL_STATE_MACHINE, IDC_OD_DRIVE_STATE,
                   IDC_OD_RUNNING_TIME})
        label(id);
    m_w->controlWord = named(new QListWidget(this), IDC_OD_CONTROL_WORD);
    m_w->statusWord = named(new QListWidget(this), IDC_OD_STATUS_WORD);
    for (QListWidget* list : {m_w->controlWord, m_w->statusWord})
        for (int bit = 0; bit < 16; ++bit) {
            auto* item = new QListWidgetItem(list);
            item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
            item->setCheckState(Qt::Unchecked);
        }

    // The grid comes after the set-up, which fills the cells.
    setUp(*m_logic);

    m_w->model = new GridModel(*m_logic, this);
    m_w->grid = new QTableView(this);
    m_w->grid->setObjectName(QString::number(IDC_OD_GRID));
    m_w->grid->setModel(m_w->model);
    m_w->grid->setItemDelegate(new GridDelegate(
        *m_logic, [this] { sync(); }, m_w->grid));
    m_w->grid->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                               QAbstractItemView::EditKeyPressed);
    m_w->grid->verticalHeader()->setVisible(false);
    m_w->grid->verticalHeader()->setDefaultSectionSize(m_w->grid->fontMetrics().height() + 4);
    m_w->grid->setWordWrap(false);
    // Every column as wide as its widest text (the names above all); the
    // grid scrolls sideways rather than cutting one.
    m_w->grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    m_w->grid->resizeColumnsToContents();

    // The grid was made last: Tab goes from the buttons to the grid, then
    // to the bits beside it and the text below, as the page reads. The
    // grid is one stop; the arrow keys move within it.
    m_w->grid->setTabKeyNavigation(false);
    QWidget::setTabOrder(trend, m_w->grid);
    QWidget::setTabOrder(m_w->grid, m_w->controlWord);
    QWidget::setTabOrder(m_w->controlWord, m_w->statusWord);
    QWidget::setTabOrder(m_w->statusWord, text2);

    auto* layout = new QGridLayout(this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(readSelected);
    buttons->addWidget(cyclic);
    buttons->addWidget(admin);
    buttons->addWidget(trend);
    buttons->addWidget(control(IDC_OD_TEXT1));
    buttons->addStretch();
    layout->addWidget(status, 0, 0, 1, 2);
    layout->addLayout(buttons, 1, 0, 1, 2);
    layout->addWidget(m_w->grid, 2, 0, 1, 2);
    auto* words = new QVBoxLayout;
    words->addWidget(control(IDC_OD_LABEL_CONTROL_WORD));
    words->addWidget(m_w->controlWord);
    words->addWidget(control(IDC_OD_LABEL_STATUS_WORD));
    words->addWidget(m_w->statusWord);
    words->addWidget(control(IDC_OD_LABEL_STATE_MACHINE));
    words->addWidget(control(IDC_OD_DRIVE_STATE));
    auto* running = new QHBoxLayout;
    running->addWidget(new QLabel(tr2("Time running", "Laufzeit"), this));
    running->addWidget(control(IDC_OD_RUNNING_TIME));
    words->addLayout(running);
    layout->addLayout(words, 2, 2);
    layout->addWidget(text2, 3, 0, 1, 3);
    layout->setColumnStretch(0, 1);

    connect(readSelected, &QPushButton::clicked, this, [this] {
        const QModelIndexList selected = m_w->grid->selectionModel()->selectedIndexes();
        std::optional<std::pair<int, int>> rows;
        for (const QModelIndex& index : selected) {
            const int row = index.row() + 1;
            rows = rows ? std::make_pair(std::min(rows->first, row), std::max(rows->second, row))
                        : std::make_pair(row, row);
        }
        m_logic->OnReadSelected(rows);
        sync();
    });
    connect(trend, &QPushButton::clicked, this, [this] { toggleTrendOfSelected(); });
    connect(cyclic, &QPushButton::clicked, this, [this] {
        m_logic->OnCyclicSwitch();
        sync();
    });
    connect(m_w->controlWord, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        m_logic->OnControlWordCheck(m_w->controlWord->row(item), item->checkState() == Qt::Checked);
        sync();
    });

    sync();
    startTicks("timer1", static_cast<int>(kODViewTickMs));
}

ODViewPageWidget::~ODViewPageWidget() {
    // The grid, its model and the trend read the logic while they go;
    // they go first.
    delete m_w->trend.data();
    delete m_w->grid;
    delete m_w->model;
}

QTableView* ODViewPageWidget::grid() const { return m_w->grid; }

bool ODViewPageWidget::runTick() {
    // The trend's window draws on a timer of its own.
    m_logic->OnTimer();
    return true;
}

void ODViewPageWidget::toggleTrendOfSelected() {
    const QModelIndex current = m_w->grid->currentIndex();
    if (!current.isValid())
        return;
    const bool on = m_logic->ToggleTrend(current.row() + 1);
    sync();
    if (!on)
        return;
    m_w->trend = ShowTrendWindow(this, m_logic->Live(), [this] { m_logic->ExportTrend(); });
}

QWidget* ODViewPageWidget::trendWindow() const { return m_w->trend.data(); }

void ODViewPageWidget::syncMore(bool controlsChanged) {
    const std::vector<std::pair<int, int>> dirty = m_logic->TakeDirtyCells();
    if (!dirty.empty())
        m_w->model->cellsChanged(dirty);
    if (!controlsChanged)
        return;
    // Programmatic checks are no operator's changes.
    const struct {
        QListWidget* list;
        const BitTexts& texts;
        uint16_t checks;
    } lists[] = {{m_w->controlWord, m_logic->ControlWordTexts(), m_logic->ControlWordChecks()},
                 {m_w->statusWord, m_logic->StatusWordTexts(), m_logic->StatusWordChecks()}};
    for (const auto& l : lists) {
        const QSignalBlocker block(l.list);
        for (int bit = 0; bit < 16; ++bit) {
            QListWidgetItem* item = l.list->item(bit);
            item->setText(qs(l.texts[static_cast<size_t>(bit)]));
            item->setCheckState((l.checks >> bit) & 1 ? Qt::Checked : Qt::Unchecked);
        }
    }
}

} // namespace pages
