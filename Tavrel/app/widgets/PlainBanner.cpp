/*
 * Shows one message of the store beside an icon, for a kind fixed at construction. The constructor
 * builds and styles the labels, connects the store's signals to update(), then calls it once so
 * that the text is there from the start. update() reads the store afresh and changes the text
 * alone, never the row's visibility.
 */
#include "Tavrel/app/widgets/PlainBanner.h"

#include "Tavrel/shell/widgets/MainIcons.h"
#include "Tavrel/host/widgets/MainWindowHost.h"
#include "Tavrel/store/AssistantStore.h"

#include <QHBoxLayout>
#include <QLabel>

PlainBanner::PlainBanner(MainWindowHost &view, Kind kind) : m_view(view), m_kind(kind)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(30, 6, 30, 6);
    m_symbol = new QLabel;
    const QString symbol =
        kind == Kind::error ? QStringLiteral("dialog-warning") : QStringLiteral("dialog-information");
    m_symbol->setPixmap(MainIcons::icon(symbol).pixmap(16, 16));
    m_symbol->setAlignment(Qt::AlignTop);
    m_text = new QLabel;
    // Markup in a message shows as typed: "<b>" stays three characters.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (kind == Kind::error) {
        QPalette palette = m_text->palette();
        palette.setColor(QPalette::WindowText, QColor(0xd9, 0x6b, 0x00));
        m_text->setPalette(palette);
    } else if (kind == Kind::info) {
        m_text->setForegroundRole(QPalette::PlaceholderText);
    }
    layout->addWidget(m_symbol);
    layout->addWidget(m_text, 1);
    AssistantStore &store = view.store();
    // Each kind listens to all three signals; one meant for another kind only sets the same text
    // again.
    connect(&store, &AssistantStore::errorMessageChanged, this, &PlainBanner::update);
    connect(&store, &AssistantStore::infoMessageChanged, this, &PlainBanner::update);
    connect(&store, &AssistantStore::availabilityChanged, this, &PlainBanner::update);
    update();
}

QString PlainBanner::text() const
{
    return m_text->text();
}

void PlainBanner::update()
{
    const AssistantStore &store = m_view.store();
    switch (m_kind) {
    case Kind::error:
        // Without a message the label is emptied, so an old error does not linger.
        m_text->setText(store.errorMessage().value_or(QString()));
        break;
    case Kind::info:
        m_text->setText(store.infoMessage().value_or(QString()));
        break;
    case Kind::availability:
        m_text->setText(store.availabilityText());
        break;
    }
}
