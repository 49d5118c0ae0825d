/*
 * Builds four tiles, each a symbol over a figure over a title, and lays them out in four columns
 * or two. The tiles and their figures are stored in the same order, so one index means the same
 * tile for the symbols, the values and the grid cells. A figure keeps no fitted size: it works it
 * out from its text and width whenever it paints or is asked, so new values and resizes need no
 * refitting step.
 */
#include "Tavrel/usage/widgets/UsageSummaryTiles.h"

#include "Tavrel/engines/widgets/WindowGlyphs.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/usage/widgets/UsageCardFrame.h"

#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <iterator>

// A tile's figure: always one line, shrinking to fit down to 0.6 of its
// size, cut with an ellipsis only past that. Shrunk, it is drawn scaled
// from its full size rather than in a smaller font: each size would be a font
// loaded from disk during the page's first paint, where the full size's
// advances scale exactly with the drawing.
class UsageTileValue : public QLabel {
public:
    static constexpr int pixelSize = 27;
    static constexpr double smallestScale = 0.6;

    explicit UsageTileValue(QWidget *parent) : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setFont(UsageSummaryTiles::valueFont(font()));
        setMinimumWidth(10);
        // The text's own width is left out of the layout, so a long figure shrinks in its tile
        // instead of widening it.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }

    // The pixel size the text is drawn at in the current width.
    int fittedPixelSize() const
    {
        const int width = contentsRect().width();
        const int advance = fontMetrics().horizontalAdvance(text());
        if (advance <= width)
            return pixelSize;
        // Rounded down so that the scaled text does not exceed the width. An advance of 200 in 150
        // pixels gives 20.25, drawn at 20; in 100 pixels it gives 13, raised to the smallest size,
        // 17.
        return std::max(smallestPixelSize(), int(std::floor(double(pixelSize) * width / advance)));
    }
    bool elided() const
    {
        // The scaled advance against the width, multiplied out to stay in whole numbers: an
        // advance of 200 in 100 pixels gives 200 * 17 = 3400 over 2700, so it is cut; in 150
        // pixels, 4000 against 4050 fits.
        return fontMetrics().horizontalAdvance(text()) * fittedPixelSize() > contentsRect().width() * pixelSize;
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect area = contentsRect();
        const double scale = double(fittedPixelSize()) / pixelSize;
        // Moved before scaling, so that the offset of the contents stays in widget pixels.
        painter.translate(area.topLeft());
        painter.scale(scale, scale);
        // The area in full-size units, since the painter shrinks whatever is drawn: 100 pixels at
        // 17/27 become about 158.8, and the text is elided against that width with the unscaled
        // font metrics.
        const QRectF scaled(0, 0, area.width() / scale, area.height() / scale);
        painter.drawText(scaled, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, int(scaled.width())));
    }

private:
    // Rounded up: 27 * 0.6 is 16.2, so the smallest size is 17.
    static int smallestPixelSize() { return int(std::ceil(pixelSize * smallestScale)); }
};

QStringList UsageSummaryTiles::symbols()
{
    // The constructor pairs these with its titles by index, so both lists must keep the same order
    // and length.
    return {QStringLiteral("tavrel-bubble"), QStringLiteral("starred"), QStringLiteral("document-open-recent"),
            QStringLiteral("edit-copy")};
}

QFont UsageSummaryTiles::valueFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(UsageTileValue::pixelSize);
    font.setWeight(QFont::DemiBold);
    return font;
}

UsageSummaryTiles::UsageSummaryTiles(QWidget *parent) : QWidget(parent), m_grid(new QGridLayout(this))
{
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setHorizontalSpacing(12);
    m_grid->setVerticalSpacing(12);
    const QStringList symbolNames = symbols();
    const struct {
        const char *name;
        QString title;
    } tiles[] = {{"tile.calls", L("Appels enregistrés")},
                 {"tile.tokens", L("Tokens rapportés")},
                 {"tile.median", L("Temps médian")},
                 {"tile.models", L("Modèles utilisés")}};
    for (std::size_t index = 0; index < std::size(tiles); ++index) {
        const auto &tile = tiles[index];
        // Made in the tiles, as the tiles are in their page: styled once,
        // as they are made, rather than again as they join it.
        auto *frame = new UsageCardFrame(16, 0.25, this);
        frame->setObjectName(QString::fromLatin1(tile.name));
        auto *column = new QVBoxLayout(frame);
        column->setContentsMargins(17, 17, 17, 17);
        column->setSpacing(12);
        auto *symbol = new QLabel(frame);
        symbol->setPixmap(
            WindowGlyphs::icon(symbolNames.at(qsizetype(index)), UsageColors::teal()).pixmap(symbolSize, symbolSize));
        column->addWidget(symbol);
        auto *value = new UsageTileValue(frame);
        value->setObjectName(QStringLiteral("tileValue"));
        column->addWidget(value);
        QLabel *title = WindowText::label(tile.title, WindowText::Style::caption, frame);
        WindowText::secondary(title);
        column->addWidget(title);
        m_tiles.append(frame);
        m_values.append(value);
    }
    // The column count starts at 0, so this first call does place the tiles.
    arrange(4);
}

void UsageSummaryTiles::setValues(const QStringList &values)
{
    // Stops at the shorter list: surplus values are dropped, and tiles without a value keep their
    // text.
    for (qsizetype i = 0; i < m_values.size() && i < values.size(); ++i)
        m_values[i]->setText(values[i]);
}

int UsageSummaryTiles::shownPixelSize(qsizetype index) const
{
    return m_values.at(index)->fittedPixelSize();
}

bool UsageSummaryTiles::elided(qsizetype index) const
{
    return m_values.at(index)->elided();
}

QStringList UsageSummaryTiles::values() const
{
    QStringList result;
    for (const QLabel *value : m_values)
        result << value->text();
    return result;
}

void UsageSummaryTiles::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // At 596 the tiles take one row, at 595 two.
    arrange(event->size().width() >= fourColumnWidth ? 4 : 2);
}

void UsageSummaryTiles::arrange(int columns)
{
    // Most resizes keep the column count and leave the grid untouched.
    if (columns == m_columns)
        return;
    m_columns = columns;
    // Only the grid cells are given up; the tiles remain children of this widget.
    for (QWidget *tile : std::as_const(m_tiles))
        m_grid->removeWidget(tile);
    // Unused columns go back to a stretch of 0, otherwise the empty third and fourth would still
    // take their share of the width.
    for (int i = 0; i < 4; ++i)
        m_grid->setColumnStretch(i, i < columns ? 1 : 0);
    // The last tile, index 3, goes to row 0, column 3 of four, or row 1, column 1 of two.
    for (qsizetype i = 0; i < m_tiles.size(); ++i)
        m_grid->addWidget(m_tiles[i], int(i) / columns, int(i) % columns);
}
