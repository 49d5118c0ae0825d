/*
 * Turns two observable values, a flag and an optional item identifier, into open windows. A
 * presentation listens to its value and calls ZefraWindows::open() with a close action that writes
 * the value back. That write signals again, but the controller has left the registry by then: the
 * flag's second pass through observe() finds nothing to close, and the item's finds no value. The
 * close actions hold copies and QPointers, since a window can outlive its presentation.
 */
#include "Tavrel/shell/widgets/ZefraWindowPresentation.h"

void ZefraPresentedFlag::setValue(bool value)
{
    // An equal value signals nothing, which ends the round trip between window and flag.
    if (m_value == value)
        return;
    m_value = value;
    Q_EMIT valueChanged(value);
}

void ZefraPresentedItem::setValue(std::optional<QString> itemIdentifier)
{
    // Setting the item already held does not signal, so it does not bring that item's window
    // forward either.
    if (m_value == itemIdentifier)
        return;
    m_value = std::move(itemIdentifier);
    Q_EMIT valueChanged();
}

ZefraWindowPresentation::ZefraWindowPresentation(ZefraPresentedFlag *isPresented, QString identifier,
                                                 ZefraWindows::ContentFactory panel, QObject *parent)
    : QObject(parent), m_flag(isPresented), m_identifier(std::move(identifier)), m_panel(std::move(panel))
{
    connect(isPresented, &ZefraPresentedFlag::valueChanged, this, &ZefraWindowPresentation::observe);
    // The flag is read directly here, so isPresented must not be null.
    observe(isPresented->value());
}

void ZefraWindowPresentation::observe(bool value)
{
    if (!value) {
        ZefraWindows::close(m_identifier);
        return;
    }
    QPointer<ZefraPresentedFlag> flag = m_flag;
    ZefraWindows::open(
        m_identifier, ZefraWindows::titleSource(m_identifier), ZefraWindows::defaultSize,
        [flag] {
            if (flag)
                flag->setValue(false);
        },
        m_panel);
}

ZefraItemPresentation::ZefraItemPresentation(ZefraPresentedItem *item, QString identifier,
                                             std::function<void()> onDismiss, PanelFactory panel, QObject *parent)
    : QObject(parent), m_item(item), m_identifier(std::move(identifier)), m_onDismiss(std::move(onDismiss)),
      m_panel(std::move(panel))
{
    connect(item, &ZefraPresentedItem::valueChanged, this, &ZefraItemPresentation::observe);
    observe();
}

QString ZefraItemPresentation::windowIdentifier(const QString &itemIdentifier) const
{
    return m_identifier + QLatin1Char('-') + itemIdentifier;
}

void ZefraItemPresentation::observe()
{
    if (!m_item || !m_item->value())
        return;
    const QString itemIdentifier = *m_item->value();
    const QString identifier = windowIdentifier(itemIdentifier);
    QPointer<ZefraPresentedItem> item = m_item;
    const std::function<void()> onDismiss = m_onDismiss;
    const PanelFactory panel = m_panel;
    ZefraWindows::open(
        identifier, ZefraWindows::titleSource(identifier), ZefraWindows::defaultSize,
        [item, itemIdentifier, onDismiss] {
            // When the item has moved on from "a" to "b", closing the window of "a" leaves "b"
            // set; onDismiss still runs for "a".
            if (item && item->value() == itemIdentifier)
                item->setValue(std::nullopt);
            if (onDismiss)
                onDismiss();
        },
        [panel, itemIdentifier] { return panel ? panel(itemIdentifier) : nullptr; });
}

ZefraWindowPresentation *zefraWindow(QObject *owner, ZefraPresentedFlag *isPresented, const QString &identifier,
                                     ZefraWindows::ContentFactory panel)
{
    return new ZefraWindowPresentation(isPresented, identifier, std::move(panel), owner);
}

ZefraItemPresentation *zefraWindow(QObject *owner, ZefraPresentedItem *item, const QString &identifier,
                                   std::function<void()> onDismiss, ZefraItemPresentation::PanelFactory panel)
{
    return new ZefraItemPresentation(item, identifier, std::move(onDismiss), std::move(panel), owner);
}
