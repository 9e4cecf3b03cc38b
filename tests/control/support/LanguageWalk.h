// The walk over a window's visible words: every label, button, group
// title, tab, grid title and cell, list item, chart legend and axis
// title, window title and tool tip, judged against the string tables of
// both languages. A word the other language's table has and this one's
// has not is a word in the wrong language; a label or button narrower than its text shows it cut;
// a visible label without text or picture is a hole in the window.
#pragma once
#include <algorithm>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractItemModel>
#include <QChart>
#include <QChartView>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLegend>
#include <QAbstractSeries>
#include <QAbstractAxis>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QTabWidget>
#include <QTableView>
#include <QWidget>

namespace languagewalk {

// What a person reads: no mnemonic marks, no outer blanks.
inline QString readable(QString text) {
    text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
    return text.trimmed();
}

// The texts of one column of the string table.
inline QSet<QString> tableTexts(bool english) {
    QSet<QString> texts;
#define TAMSEL_TEXT(number, german, english_) texts.insert(readable(QString::fromUtf8(english ? english_ : german)));
#include "control/resources/StringTable.inc"
#undef TAMSEL_TEXT
    texts.remove(QString());
    return texts;
}

// The smallest screen every window must fit.
inline const QSize kScreen(1280, 800);

class Walk {
public:
    explicit Walk(bool english) : m_english(english), m_own(tableTexts(english)), m_other(tableTexts(!english)) {}

    // Walks the window and every visible widget in it; the window itself
    // must fit the smallest screen the tool is made for.
    void window(QWidget* top, const QString& where) {
        word(top->windowTitle(), where + QStringLiteral(": title"));
        const QSize needed = top->minimumSizeHint().expandedTo(top->minimumSize());
        if (top->width() > kScreen.width() || top->height() > kScreen.height() || needed.width() > kScreen.width() ||
            needed.height() > kScreen.height())
            m_faults << where + QStringLiteral(": %1 x %2 (at least %3 x %4) does not fit %5 x %6")
                                    .arg(top->width())
                                    .arg(top->height())
                                    .arg(needed.width())
                                    .arg(needed.height())
                                    .arg(kScreen.width())
                                    .arg(kScreen.height());
        for (QWidget* w : top->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(top) || !w->isVisible())
                continue;
            const QString name =
                where + QLatin1Char('/') +
                (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName());
            if (!w->toolTip().isEmpty())
                word(w->toolTip(), name + QStringLiteral(" tip"));
            if (auto* label = qobject_cast<QLabel*>(w)) {
                const bool picture = !label->pixmap().isNull() || label->movie();
                if (!picture && label->text().trimmed().isEmpty())
                    m_faults << name + QStringLiteral(": empty label");
                word(label->text(), name);
                if (!label->wordWrap() && !picture && label->width() < label->sizeHint().width())
                    m_faults << name + QStringLiteral(": \"%1\" cut (%2 of %3 px)")
                                           .arg(label->text())
                                           .arg(label->width())
                                           .arg(label->sizeHint().width());
            } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
                word(button->text(), name);
                if (!button->text().isEmpty() && button->width() < button->minimumSizeHint().width())
                    m_faults << name + QStringLiteral(": \"%1\" cut").arg(button->text());
            } else if (auto* box = qobject_cast<QGroupBox*>(w)) {
                word(box->title(), name);
            } else if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
                for (int i = 0; i < tabs->count(); ++i)
                    word(tabs->tabText(i), name + QStringLiteral(" tab"));
            } else if (auto* header = qobject_cast<QHeaderView*>(w)) {
                if (QAbstractItemModel* model = header->model())
                    for (int i = 0; i < model->columnCount(); ++i)
                        word(model->headerData(i, header->orientation()).toString(), name + QStringLiteral(" title"));
            } else if (auto* items = qobject_cast<QAbstractItemView*>(w)) {
                // The words in a list or grid (a result's kind, a state);
                // the first rows tell, a long directory need not be read whole.
                if (QAbstractItemModel* model = items->model())
                    for (int r = 0; r < std::min(model->rowCount(), 200); ++r)
                        for (int c = 0; c < model->columnCount(); ++c)
                            word(model->index(r, c).data().toString(), name + QStringLiteral(" cell"));
            } else if (auto* chartView = qobject_cast<QChartView*>(w)) {
                QChart* chart = chartView->chart();
                for (QAbstractSeries* series : chart->series())
                    word(series->name(), name + QStringLiteral(" legend"));
                for (QAbstractAxis* axis : chart->axes())
                    word(axis->titleText(), name + QStringLiteral(" axis"));
            }
        }
    }

    // Every fault found so far, one a line.
    QStringList faults() const { return m_faults; }
    // The texts judged (for a test to see that the walk saw something).
    int words() const { return m_words; }

private:
    void word(const QString& raw, const QString& where) {
        const QString text = readable(raw);
        if (text.isEmpty())
            return;
        ++m_words;
        for (const QString& part : text.split(QLatin1Char('\n'))) {
            const QString line = part.trimmed();
            if (m_other.contains(line) && !m_own.contains(line))
                m_faults << where + QStringLiteral(": \"%1\" is %2")
                                        .arg(line, m_english ? QStringLiteral("German") : QStringLiteral("English"));
        }
    }

    bool m_english;
    QSet<QString> m_own;
    QSet<QString> m_other;
    QStringList m_faults;
    int m_words = 0;
};

} // namespace languagewalk
