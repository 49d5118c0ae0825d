#include "Tavrel/usage/widgets/UsageBucketDetail.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"

#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

UsageBucketDetail::UsageBucketDetail(QWidget *parent)
    : QWidget(parent), m_date(WindowText::label(QString(), WindowText::Style::caption)), m_grid(new QGridLayout)
{
    setObjectName(QStringLiteral("bucketDetail"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *column = new QVBoxLayout(this);
    // Its width is the chart's to give; the labels' fixed widths follow it.
    column->setSizeConstraint(QLayout::SetNoConstraint);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(6);
    QFont bold = m_date->font();
    bold.setWeight(QFont::DemiBold);
    m_date->setFont(bold);
    column->addWidget(m_date);
    m_grid->setHorizontalSpacing(12);
    m_grid->setVerticalSpacing(6);
    m_grid->setColumnStretch(1, 1);
    column->addLayout(m_grid);
    for (int row = 0; row < 4; ++row) {
        QLabel *label = WindowText::label(QString(), WindowText::Style::caption);
        QLabel *value = WindowText::label(QString(), WindowText::Style::caption);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->hide();
        value->hide();
        m_grid->addWidget(label, row, 0);
        m_grid->addWidget(value, row, 1);
        m_rows.append(std::pair{label, value});
    }
}

void UsageBucketDetail::show(const ActivityBucket &bucket, const QString &metric,
                             const std::function<QString(std::optional<qint64>)> &number, const UsageCalendar &calendar)
{
    m_date->setText(AppLanguage::locale().toString(calendar.dateOf(bucket.date), QStringLiteral("d MMM yyyy")));
    QList<QPair<QString, QString>> rows{{L("Appels"), number(bucket.calls)}};
    if (metric == QLatin1String("tokens")) {
        rows.append({L("Entrants"), bucket.inputReports != 0 ? number(bucket.input) : QStringLiteral("—")});
        rows.append({L("Sortants"), bucket.outputReports != 0 ? number(bucket.output) : QStringLiteral("—")});
        rows.append({L("Total"), number(bucket.tokens())});
    }
    m_shownRows = int(rows.size());
    QStringList names;
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        const auto &[label, value] = m_rows[i];
        const bool shown = i < rows.size();
        label->setText(shown ? rows[i].first : QString());
        value->setText(shown ? rows[i].second : QString());
        label->setVisible(shown);
        value->setVisible(shown);
        if (shown)
            names << rows[i].first;
    }
    if (names != m_names) {
        m_names = names;
        m_fittedWidth = -1;
    }
    if (m_fittedWidth != width())
        fitRows();
    QStringList spoken;
    for (const auto &[label, value] : rows)
        spoken << label + QLatin1Char(' ') + value;
    setAccessibleName(m_date->text() + QStringLiteral(", ") + spoken.join(QStringLiteral(", ")));
}

QStringList UsageBucketDetail::rows() const
{
    QStringList result{m_date->text()};
    for (const auto &[label, value] : m_rows) {
        if (!label->isHidden())
            result << label->text() + QLatin1Char('=') + value->text();
    }
    return result;
}

int UsageBucketDetail::wholeHeight() const
{
    const auto known = m_heights.constFind(m_shownRows);
    if (known != m_heights.constEnd())
        return *known;
    const int height = sizeHint().height();
    m_heights.insert(m_shownRows, height);
    return height;
}

void UsageBucketDetail::fitRows()
{
    // The names' column is as wide as its widest name, the figures take the
    // rest; every row is one line high.
    m_fittedWidth = width();
    const QMargins margins = layout()->contentsMargins();
    const int inner = std::max(0, width() - margins.left() - margins.right());
    int nameWidth = 0;
    int lineHeight = 0;
    for (qsizetype i = 0; i < m_names.size() && i < m_rows.size(); ++i) {
        const auto &[label, value] = m_rows[i];
        nameWidth = std::max(nameWidth, label->sizeHint().width());
        lineHeight = std::max({lineHeight, label->sizeHint().height(), value->sizeHint().height()});
    }
    const int valueWidth = std::max(0, inner - nameWidth - m_grid->horizontalSpacing());
    for (const auto &[label, value] : std::as_const(m_rows)) {
        label->setFixedSize(nameWidth, lineHeight);
        value->setFixedSize(valueWidth, lineHeight);
    }
    m_date->setFixedSize(inner, std::max(m_date->sizeHint().height(), m_date->fontMetrics().height()));
    layout()->activate();
}

void UsageBucketDetail::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_fittedWidth != width())
        fitRows();
}

void UsageBucketDetail::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        m_heights.clear();
        m_fittedWidth = -1;
    }
    QWidget::changeEvent(event);
}

QPixmap UsageBucketDetail::background() const
{
    const qreal scale = devicePixelRatioF();
    if (!m_background.isNull() && m_background.deviceIndependentSize() == QSizeF(size()) &&
        m_background.devicePixelRatio() == scale && m_backgroundPalette == palette().cacheKey())
        return m_background;
    QPixmap box(size() * scale);
    box.setDevicePixelRatio(scale);
    box.fill(Qt::transparent);
    QPainter painter(&box);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    QColor material = palette().color(QPalette::Window);
    material.setAlphaF(0.94);
    painter.fillPath(path, material);
    QColor edge = palette().color(QPalette::PlaceholderText);
    edge.setAlphaF(0.15);
    painter.setPen(QPen(edge, 1));
    painter.drawPath(path);
    painter.end();
    m_background = box;
    m_backgroundPalette = palette().cacheKey();
    return m_background;
}

void UsageBucketDetail::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect area = event->rect();
    const qreal scale = devicePixelRatioF();
    const QPixmap box = background();
    painter.drawPixmap(area, box, QRectF(QPointF(area.topLeft()) * scale, QSizeF(area.size()) * scale).toRect());
}
