#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>

#include <optional>

class MutterInput;

// Answers the desktop portal's dialogs in a GNOME session as its user would:
// finds them on the accessibility bus, presses their buttons through their
// accessible actions and, where GTK gives no action (the screen-cast
// chooser's list row), through the keyboard of MutterInput. Each step is
// checked on the dialog itself before the next. Blocking, with the event
// loop turning while it waits: for tests only.
class PortalDialogs {
public:
    // The dialogs' titles in the session's language (English).
    static inline const QString screenShareTitle = QStringLiteral("Screen Share");
    static inline const QString remoteDesktopTitle = QStringLiteral("Remote desktop");

    explicit PortalDialogs(MutterInput &input, QDBusConnection sessionBus = QDBusConnection::sessionBus());
    ~PortalDialogs();
    PortalDialogs(const PortalDialogs &) = delete;
    PortalDialogs &operator=(const PortalDialogs &) = delete;

    QString failure() const { return m_failure; }

    // Whether a dialog with that title is shown now.
    bool shown(const QString &title);
    // Waits until it is shown; false after `timeoutMs`.
    bool waitFor(const QString &title, int timeoutMs);
    // Waits until no dialog with that title is shown.
    bool waitUntilGone(const QString &title, int timeoutMs);

    // The screen-cast chooser: the monitor chosen, "Remember this selection"
    // kept on, "Share" pressed.
    bool shareScreen(int timeoutMs);
    // The remote-desktop dialog: "Allow remote interaction" switched on (off
    // by default), or left off when `interaction` is false, and "Share"
    // pressed.
    bool allowRemoteDesktop(int timeoutMs, bool interaction = true);
    // "Cancel" in the dialog with that title.
    bool cancel(const QString &title, int timeoutMs);

private:
    struct Element {
        QString service;
        QString path;
    };
    bool connectToAccessibility();
    std::optional<Element> dialog(const QString &title);
    std::optional<Element> find(const Element &from, const QString &role, const QString &name, int depth = 0);
    QList<Element> children(const Element &element);
    QString roleOf(const Element &element);
    QString nameOf(const Element &element);
    bool hasState(const Element &element, int state);
    bool doAction(const Element &element, const QString &action);
    bool waitForState(const Element &element, int state, bool wanted, int timeoutMs);
    // The roles and names below an element, for a failure's message.
    QString outline(const Element &element, int depth = 0);

    MutterInput &m_input;
    QDBusConnection m_session;
    std::optional<QDBusConnection> m_accessibility;
    QString m_connectionName;
    QString m_failure;
};
