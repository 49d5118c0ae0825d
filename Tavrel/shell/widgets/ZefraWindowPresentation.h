#pragma once

#include "Tavrel/shell/widgets/ZefraWindows.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

// A Boolean that presents a window while it is true.
class ZefraPresentedFlag : public QObject {
    Q_OBJECT
public:
    explicit ZefraPresentedFlag(bool value = false, QObject *parent = nullptr) : QObject(parent), m_value(value) {}
    bool value() const { return m_value; }
    void setValue(bool value);

Q_SIGNALS:
    void valueChanged(bool value);

private:
    bool m_value;
};

// An optional item, named by the text of its identifier, that presents a
// window of its own while it is set.
class ZefraPresentedItem : public QObject {
    Q_OBJECT
public:
    explicit ZefraPresentedItem(QObject *parent = nullptr) : QObject(parent) {}
    const std::optional<QString> &value() const { return m_value; }
    void setValue(std::optional<QString> itemIdentifier);

Q_SIGNALS:
    void valueChanged();

private:
    std::optional<QString> m_value;
};

// Presents a window from a flag, as a sheet would be: true opens the window
// of `identifier` (titled by ZefraWindows::title), false closes it, and
// closing the window by any means sets the flag back to false. The flag's
// value when the presentation is made is acted on at once.
class ZefraWindowPresentation : public QObject {
    Q_OBJECT
public:
    ZefraWindowPresentation(ZefraPresentedFlag *isPresented, QString identifier, ZefraWindows::ContentFactory panel,
                            QObject *parent = nullptr);
    const QString &identifier() const { return m_identifier; }

private:
    void observe(bool value);

    QPointer<ZefraPresentedFlag> m_flag;
    QString m_identifier;
    ZefraWindows::ContentFactory m_panel;
};

// Presents one window per item: setting an item opens (or brings forward)
// the window "<identifier>-<item identifier>"; clearing the item leaves open
// windows alone. Closing an item's window clears the item when it is still
// that item, then runs `onDismiss`.
class ZefraItemPresentation : public QObject {
    Q_OBJECT
public:
    using PanelFactory = std::function<QWidget *(const QString &itemIdentifier)>;

    ZefraItemPresentation(ZefraPresentedItem *item, QString identifier, std::function<void()> onDismiss,
                          PanelFactory panel, QObject *parent = nullptr);
    QString windowIdentifier(const QString &itemIdentifier) const;

private:
    void observe();

    QPointer<ZefraPresentedItem> m_item;
    QString m_identifier;
    std::function<void()> m_onDismiss;
    PanelFactory m_panel;
};

// zefraWindow(isPresented:) with an explicit, fixed identifier; the
// presentation lives as long as `owner`.
ZefraWindowPresentation *zefraWindow(QObject *owner, ZefraPresentedFlag *isPresented, const QString &identifier,
                                     ZefraWindows::ContentFactory panel);
ZefraItemPresentation *zefraWindow(QObject *owner, ZefraPresentedItem *item, const QString &identifier,
                                   std::function<void()> onDismiss, ZefraItemPresentation::PanelFactory panel);
