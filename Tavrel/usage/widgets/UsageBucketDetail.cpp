#include "Tavrel/usage/widgets/UsageBucketDetail.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/usage/widgets/UsageRegionPaint.h"

#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QStyle>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

// A text of the detail, laid out once per text and font: a label lays its
// text out again at every paint, and the pointer coming over the chart
// paints the whole detail. Drawn where a label draws it.
class UsageDetailText : public QLabel {
public:
    UsageDetailText() { setTextFormat(Qt::PlainText); }

    // Lays `text` out ahead, for the move that shows it.
    void prepare(const QString &text) { layoutOf(text); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (text().isEmpty())
            return;
        QPainter painter(this);
        const QTextLayout &layout = layoutOf(text());
        const QTextLine line = layout.lineAt(0);
        const QRect area = contentsRect();
        const int align = QStyle::visualAlignment(layoutDirection(), alignment());
        // Where a label places its text: the line centred on its height,
        // against the right edge when right-aligned.
        const qreal height = line.ascent() + line.descent();
        qreal top = 0;
        if (align & Qt::AlignBottom)
            top = area.height() - height;
        else if (align & Qt::AlignVCenter)
            top = (area.height() - height) / 2;
        qreal left = 0;
        if (align & Qt::AlignRight)
            left = area.width() - line.horizontalAdvance();
        else if (align & Qt::AlignHCenter)
            left = (area.width() - line.horizontalAdvance()) / 2;
        painter.setPen(QPen(palette().brush(foregroundRole()), painter.pen().widthF()));
        const bool clip = top < 0 || line.naturalTextWidth() > area.width() || height > area.height();
        if (clip)
            painter.setClipRect(area, Qt::IntersectClip);
        layout.draw(&painter, QPointF(area.x() + left, area.y() + top));
    }

    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange)
            m_layouts.clear();
        QLabel::changeEvent(event);
    }

private:
    const QTextLayout &layoutOf(const QString &text)
    {
        auto known = m_layouts.find(text);
        if (known != m_layouts.end())
            return **known;
        // The figures of a period's buckets, their names and dates: a
        // few hundred at most, and a new font starts afresh.
        if (m_layouts.size() > 1000)
            m_layouts.clear();
        auto layout = std::make_shared<QTextLayout>(text, font(), this);
        QTextOption option;
        option.setTextDirection(layoutDirection());
        option.setFlags(QTextOption::IncludeTrailingSpaces);
        layout->setTextOption(option);
        layout->setCacheEnabled(true);
        layout->beginLayout();
        QTextLine line = layout->createLine();
        line.setLineWidth(0x01000000);
        line.setPosition(QPointF(0, 0));
        layout->endLayout();
        return **m_layouts.insert(text, std::move(layout));
    }

    QHash<QString, std::shared_ptr<QTextLayout>> m_layouts;
};

UsageBucketDetail::UsageBucketDetail(QWidget *parent)
    : QWidget(parent), m_date(text()), m_grid(new QGridLayout)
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
        QLabel *label = text();
        QLabel *value = text();
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->hide();
        value->hide();
        m_grid->addWidget(label, row, 0);
        m_grid->addWidget(value, row, 1);
        m_rows.append(std::pair{label, value});
    }
}

UsageDetailText *UsageBucketDetail::text()
{
    auto *created = new UsageDetailText;
    WindowText::apply(created, WindowText::Style::caption);
    return created;
}

void UsageBucketDetail::prepare(const QList<ActivityBucket> &buckets, const QString &metric,
                                const std::function<QString(std::optional<qint64>)> &number,
                                const UsageCalendar &calendar)
{
    // The buckets whose figures did not change keep their texts: new
    // figures (a call counted) are a bucket or two to format, not all.
    QHash<double, Prepared> kept;
    std::swap(kept, m_prepared);
    if (metric != m_preparedMetric || calendar.timeZone() != m_preparedZone ||
        calendar.firstWeekday() != m_preparedWeekday)
        kept.clear();
    m_preparedMetric = metric;
    m_preparedZone = calendar.timeZone();
    m_preparedWeekday = calendar.firstWeekday();
    for (const ActivityBucket &bucket : buckets) {
        const auto known = kept.constFind(bucket.date);
        const QStringList texts = known != kept.constEnd() && known->bucket == bucket
                                      ? known->texts
                                      : textsOf(bucket, metric, number, calendar);
        m_prepared.insert(bucket.date, Prepared{bucket, texts});
        static_cast<UsageDetailText *>(m_date)->prepare(texts.first());
        for (qsizetype i = 1; i + 1 < texts.size() && (i - 1) / 2 < m_rows.size(); i += 2) {
            static_cast<UsageDetailText *>(m_rows[(i - 1) / 2].first)->prepare(texts[i]);
            static_cast<UsageDetailText *>(m_rows[(i - 1) / 2].second)->prepare(texts[i + 1]);
        }
    }
}

QStringList UsageBucketDetail::textsOf(const ActivityBucket &bucket, const QString &metric,
                                       const std::function<QString(std::optional<qint64>)> &number,
                                       const UsageCalendar &calendar)
{
    QStringList texts{AppLanguage::locale().toString(calendar.dateOf(bucket.date), QStringLiteral("d MMM yyyy")),
                      L("Appels"), number(bucket.calls)};
    if (metric == QLatin1String("tokens")) {
        texts << L("Entrants") << (bucket.inputReports != 0 ? number(bucket.input) : QStringLiteral("—"));
        texts << L("Sortants") << (bucket.outputReports != 0 ? number(bucket.output) : QStringLiteral("—"));
        texts << L("Total") << number(bucket.tokens());
    }
    return texts;
}

QStringList UsageBucketDetail::textsFor(const ActivityBucket &bucket, const QString &metric,
                                        const std::function<QString(std::optional<qint64>)> &number,
                                        const UsageCalendar &calendar)
{
    const auto known = m_prepared.constFind(bucket.date);
    if (known != m_prepared.constEnd() && known->bucket == bucket && metric == m_preparedMetric &&
        calendar.timeZone() == m_preparedZone && calendar.firstWeekday() == m_preparedWeekday)
        return known->texts;
    return textsOf(bucket, metric, number, calendar);
}

void UsageBucketDetail::show(const ActivityBucket &bucket, const QString &metric,
                             const std::function<QString(std::optional<qint64>)> &number, const UsageCalendar &calendar)
{
    const QStringList texts = textsFor(bucket, metric, number, calendar);
    m_date->setText(texts.first());
    QList<QPair<QString, QString>> rows;
    for (qsizetype i = 1; i + 1 < texts.size(); i += 2)
        rows.append({texts[i], texts[i + 1]});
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
    // Names, dates and figures are written in the language and locale.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LocaleChange)
        m_prepared.clear();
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
    const qreal scale = devicePixelRatioF();
    const QPixmap box = background();
    UsageRegionPaint::eachBand(painter, event->region(), [&](const QRect &area) {
        painter.drawPixmap(area, box, QRectF(QPointF(area.topLeft()) * scale, QSizeF(area.size()) * scale).toRect());
    });
}
