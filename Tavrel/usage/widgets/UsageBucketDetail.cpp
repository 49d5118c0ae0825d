#include "Tavrel/usage/widgets/UsageBucketDetail.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/usage/widgets/UsageRegionPaint.h"

#include <QEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QStyle>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

// The box's inner margin, the space between the date and the rows, between
// rows, and between a row's name and its figure.
constexpr int margin = 12;
constexpr int spacing = 6;
constexpr int nameSpacing = 12;

// Every text is one line: its layout's size, rounded up as a label's size
// hint is.
QSize sizeOf(const QTextLayout &layout)
{
    const QTextLine line = layout.lineAt(0);
    return {int(std::ceil(line.naturalTextWidth())), int(std::ceil(line.height()))};
}

} // namespace

UsageBucketDetail::UsageBucketDetail(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("bucketDetail"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFont(bodyFont());
}

QFont UsageBucketDetail::bodyFont()
{
    return WindowText::font(WindowText::Style::caption);
}

QFont UsageBucketDetail::dateFontOf(const QFont &body)
{
    QFont bold = body;
    bold.setWeight(QFont::DemiBold);
    return bold;
}

UsageBucketDetail::~UsageBucketDetail() = default;

QFont UsageBucketDetail::dateFont() const
{
    return dateFontOf(font());
}

const QTextLayout &UsageBucketDetail::layoutOf(const QString &text, bool date) const
{
    // A label lays its text out again at every paint, and each move over
    // the chart paints the detail: laid out once per text and font here.
    QHash<QString, std::shared_ptr<QTextLayout>> &layouts = date ? m_dateLayouts : m_rowLayouts;
    auto known = layouts.find(text);
    if (known != layouts.end())
        return **known;
    // The dates and figures of a period's buckets and the rows' names: a
    // year by day is 365 dates and four figures each.
    if (layouts.size() > 4000)
        layouts.clear();
    auto layout =
        std::make_shared<QTextLayout>(text, date ? dateFont() : font(), const_cast<UsageBucketDetail *>(this));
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
    return **layouts.insert(text, std::move(layout));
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
    if (texts == m_texts && m_placedWidth == width())
        return;
    const QStringList before = m_texts;
    const QList<QRect> placed = m_areas;
    m_texts = texts;
    placeTexts();
    // Another bar keeps the names and most places: only the texts that
    // changed are drawn again, over the box and the plot beneath them.
    if (m_areas != placed || before.size() != texts.size()) {
        update();
    } else {
        QRegion changed;
        for (qsizetype i = 0; i < texts.size(); ++i) {
            if (texts[i] != before[i])
                changed += m_areas[i];
        }
        update(changed);
    }
    QStringList spoken;
    for (qsizetype i = 1; i + 1 < texts.size(); i += 2)
        spoken << texts[i] + QLatin1Char(' ') + texts[i + 1];
    setAccessibleName(texts.first() + QStringLiteral(", ") + spoken.join(QStringLiteral(", ")));
}

QStringList UsageBucketDetail::rows() const
{
    if (m_texts.isEmpty())
        return {QString()};
    QStringList result{m_texts.first()};
    for (qsizetype i = 1; i + 1 < m_texts.size(); i += 2)
        result << m_texts[i] + QLatin1Char('=') + m_texts[i + 1];
    return result;
}

void UsageBucketDetail::placeTexts() const
{
    // The date across the box, then the rows: the names' column as wide as
    // its widest name, the figures against the right edge. Each row is one
    // line of the tallest of its texts, every row as high.
    m_placedWidth = width();
    m_areas.clear();
    if (m_texts.isEmpty())
        return;
    const int inner = std::max(0, width() - 2 * margin);
    if (m_fontLine < 0) {
        m_dateFontLine = QFontMetrics(dateFont()).height();
        m_fontLine = fontMetrics().height();
    }
    const int dateHeight = std::max(m_dateFontLine, sizeOf(layoutOf(m_texts.first(), true)).height());
    int nameWidth = 0;
    int lineHeight = m_fontLine;
    for (qsizetype i = 1; i < m_texts.size(); ++i) {
        const QSize size = sizeOf(layoutOf(m_texts[i], false));
        if (i % 2 == 1)
            nameWidth = std::max(nameWidth, size.width());
        lineHeight = std::max(lineHeight, size.height());
    }
    const int valueLeft = margin + nameWidth + nameSpacing;
    const int valueWidth = std::max(0, inner - nameWidth - nameSpacing);
    const QRect whole = rect();
    m_areas.append(QStyle::visualRect(layoutDirection(), whole, QRect(margin, margin, inner, dateHeight)));
    int top = margin + dateHeight + spacing;
    for (qsizetype i = 1; i + 1 < m_texts.size(); i += 2) {
        m_areas.append(QStyle::visualRect(layoutDirection(), whole, QRect(margin, top, nameWidth, lineHeight)));
        m_areas.append(QStyle::visualRect(layoutDirection(), whole, QRect(valueLeft, top, valueWidth, lineHeight)));
        top += lineHeight + spacing;
    }
}

const QList<QRect> &UsageBucketDetail::areas() const
{
    // A width given while hidden reaches the detail only once shown.
    if (m_placedWidth != width())
        placeTexts();
    return m_areas;
}

int UsageBucketDetail::wholeHeight() const
{
    if (areas().isEmpty())
        return 2 * margin;
    return m_areas.last().bottom() + 1 + margin;
}

QSize UsageBucketDetail::sizeHint() const
{
    return {width(), wholeHeight()};
}

QList<UsageBucketDetail::ShownText> UsageBucketDetail::shownTexts() const
{
    QList<ShownText> shown;
    const QList<QRect> &placed = areas();
    for (qsizetype i = 0; i < m_texts.size() && i < placed.size(); ++i) {
        const Qt::Alignment alignment =
            i == 0 || i % 2 == 1 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignRight | Qt::AlignVCenter;
        shown.append({m_texts[i], placed[i], i == 0 ? dateFont() : font(), alignment});
    }
    return shown;
}

void UsageBucketDetail::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_placedWidth != width())
        placeTexts();
}

void UsageBucketDetail::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
        m_dateLayouts.clear();
        m_rowLayouts.clear();
        m_fontLine = -1;
        placeTexts();
        update();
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
    painter.setPen(QPen(palette().brush(foregroundRole()), painter.pen().widthF()));
    const QRect asked = event->rect();
    const QList<QRect> &placed = areas();
    for (qsizetype i = 0; i < m_texts.size() && i < placed.size(); ++i) {
        const QRect area = placed[i];
        if (m_texts[i].isEmpty() || !area.intersects(asked))
            continue;
        const QTextLayout &layout = layoutOf(m_texts[i], i == 0);
        const QTextLine line = layout.lineAt(0);
        const Qt::Alignment alignment = i == 0 || i % 2 == 1 ? Qt::AlignLeft : Qt::AlignRight;
        const int align = QStyle::visualAlignment(layoutDirection(), alignment);
        // Where a label places its text: the line centred on its height,
        // against the right edge when right-aligned; nothing outside its
        // area, as a label's own bounds would cut it.
        const qreal height = line.ascent() + line.descent();
        const qreal top = (area.height() - height) / 2;
        const qreal left = align & Qt::AlignRight ? area.width() - line.horizontalAdvance() : 0;
        painter.setClipRect(area);
        layout.draw(&painter, QPointF(area.x() + left, area.y() + top));
    }
}
