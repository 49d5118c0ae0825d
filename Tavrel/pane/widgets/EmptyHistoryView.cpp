/*
 * Shows a centred symbol and a line of text for an empty trash or archive. refresh() chooses both
 * from the store's history mode, at construction and again at each listViewChanged, so one widget
 * serves both views.
 */
#include "Tavrel/pane/widgets/EmptyHistoryView.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"

#include <QLabel>
#include <QVBoxLayout>

EmptyHistoryView::EmptyHistoryView(AssistantStore &store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("emptyHistory"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 100, 0, 100);
    layout->setSpacing(14);
    m_icon = new QLabel(this);
    m_icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_icon);
    m_text = new QLabel(this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setForegroundRole(QPalette::PlaceholderText);
    QFont title3 = m_text->font();
    title3.setPixelSize(17);
    m_text->setFont(title3);
    layout->addWidget(m_text);
    layout->addStretch(1);
    connect(&store, &AssistantStore::listViewChanged, this, &EmptyHistoryView::refresh);
    // The signal reports later changes only, so the first content is set by hand.
    refresh();
}

void EmptyHistoryView::refresh()
{
    // Every mode other than "trash" gets the archive's symbol and text.
    const bool trash = m_store.historyMode() == QLatin1String("trash");
    m_symbol = trash ? QStringLiteral("trash") : QStringLiteral("archivebox");
    // Taken from the palette at each refresh, so the faint symbol suits light and dark themes.
    QColor tertiary = palette().color(QPalette::WindowText);
    tertiary.setAlphaF(0.3f);
    m_icon->setPixmap(PaneSymbols::pixmap(m_symbol, 46, devicePixelRatioF(), tertiary));
    m_text->setText(trash ? L("La corbeille est vide.") : L("Aucune conversation archivée."));
}
