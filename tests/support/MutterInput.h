#pragma once

#include <QDBusConnection>
#include <QPointF>
#include <QString>
#include <QStringList>

// Real pointer and keyboard input into a GNOME session, as from its own mouse
// and keyboard, through mutter's remote-desktop API on the session bus
// (org.gnome.Mutter.RemoteDesktop with a linked screen-cast stream of the
// monitor, for absolute positions). mutter 43 lets any client of the session
// bus use it without a dialog: a test driver for pressing a portal dialog's
// keys or a global shortcut, never a way for the application around the
// user's consent. Blocking calls: for tests only. While the shell's overview
// is shown it takes the pointer and keys from every window (GnomeSession
// closes the one it shows at start).
class MutterInput {
public:
    enum class Button { left = 0x110, right = 0x111, middle = 0x112 };

    // Starts the remote-desktop session on `bus` (the session's) for the
    // monitor `connector`; failure() says why when it could not.
    explicit MutterInput(QDBusConnection bus = QDBusConnection::sessionBus(),
                         QString connector = QStringLiteral("Meta-0"));
    ~MutterInput();
    MutterInput(const MutterInput &) = delete;
    MutterInput &operator=(const MutterInput &) = delete;

    bool ready() const { return m_failure.isEmpty(); }
    QString failure() const { return m_failure; }

    // Each returns false, with failure() saying why, when mutter refused.
    bool moveTo(QPointF point); // compositor pixels of the monitor
    bool click(Button button = Button::left);
    bool clickAt(QPointF point, Button button = Button::left);
    // Vertical wheel steps; positive scrolls down.
    bool scroll(int steps);
    // A key by its X keysym name ("Tab", "space", "Return", "BackSpace",
    // "a"…) or a single character, pressed and released.
    bool key(const QString &name);
    // Holds every key but the last, presses the last, releases all:
    // "ctrl+alt+k", "alt+space".
    bool combo(const QString &keys);
    bool type(const QString &text);

    // The keysym of a key name, 0 when unknown.
    static quint32 keysym(const QString &name);

private:
    bool call(const QString &method, const QList<QVariant> &arguments);
    bool keysymEvent(quint32 keysym, bool down);

    QDBusConnection m_bus;
    QString m_session;
    QString m_stream;
    QString m_failure;
};
