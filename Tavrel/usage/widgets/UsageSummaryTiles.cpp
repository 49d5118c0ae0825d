#include "Tavrel/usage/widgets/UsageSummaryTiles.h"

#include "Tavrel/engines/widgets/WindowGlyphs.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/library/Localization.h"
#include "Tavrel/usage/widgets/UsageCardFrame.h"

#include <QGridLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>

UsageSummaryTiles::UsageSummaryTiles(QWidget *parent) : QWidget(parent), m_grid(new QGridLayout(this))
{
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setHorizontalSpacing(12);
    m_grid->setVerticalSpacing(12);
    const struct {
        const char *name;
        QString title;
        const char *symbol;
    } tiles[] = {{"tile.calls", L("Appels enregistrés"), "tavrel-bubble"},
                 {"tile.tokens", L("Tokens rapportés"), "starred"},
                 {"tile.median", L("Temps médian"), "document-open-recent"},
                 {"tile.models", L("Modèles utilisés"), "edit-copy"}};
    for (const auto &tile : tiles) {
        auto *frame = new UsageCardFrame(16, 0.25);
        frame->setObjectName(QString::fromLatin1(tile.name));
        auto *column = new QVBoxLayout(frame);
        column->setContentsMargins(17, 17, 17, 17);
        column->setSpacing(12);
        auto *symbol = new QLabel;
        symbol->setPixmap(WindowGlyphs::icon(QString::fromLatin1(tile.symbol), UsageColors::teal()).pixmap(18, 18));
        column->addWidget(symbol);
        auto *value = new QLabel;
        value->setObjectName(QStringLiteral("tileValue"));
        value->setTextFormat(Qt::PlainText);
        QFont font = value->font();
        font.setPixelSize(27);
        font.setWeight(QFont::DemiBold);
        value->setFont(font);
        value->setMinimumWidth(10);
        column->addWidget(value);
        QLabel *title = WindowText::label(tile.title, WindowText::Style::caption);
        WindowText::secondary(title);
        column->addWidget(title);
        m_tiles.append(frame);
        m_values.append(value);
    }
    arrange(4);
}

void UsageSummaryTiles::setValues(const QStringList &values)
{
    for (qsizetype i = 0; i < m_values.size() && i < values.size(); ++i)
        m_values[i]->setText(values[i]);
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
    arrange(event->size().width() >= fourColumnWidth ? 4 : 2);
}

void UsageSummaryTiles::arrange(int columns)
{
    if (columns == m_columns)
        return;
    m_columns = columns;
    for (QWidget *tile : std::as_const(m_tiles))
        m_grid->removeWidget(tile);
    for (int i = 0; i < 4; ++i)
        m_grid->setColumnStretch(i, i < columns ? 1 : 0);
    for (qsizetype i = 0; i < m_tiles.size(); ++i)
        m_grid->addWidget(m_tiles[i], int(i) / columns, int(i) % columns);
}
