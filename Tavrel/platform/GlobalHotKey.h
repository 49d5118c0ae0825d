#pragma once

#include <QGuiApplication>
#include <QKeySequence>
#include <QObject>
#include <QCoroTask>

// A key combination that reaches this application from anywhere on the
// desktop. One combination at a time; grabbing again replaces it. Main
// thread only. `activated` is queued, never emitted from inside the
// windowing system's event dispatch.
class GlobalHotKey : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        grabbed,
        unavailable, // no global keys on this desktop (not X11, offscreen),
                     // a key refused by acceptable(), or the grab failed
        taken,       // another client holds the combination
        // The desktop lets no application take a key (GNOME and others on
        // Wayland): a shortcut of the desktop's own that runs the
        // quick-access command brings the key instead.
        needsDesktopShortcut,
    };

    using QObject::QObject;

    // One chord that no application needs for typing: with Ctrl, Alt or
    // Super, or a function key. A bare "A" grabbed for the whole desktop
    // could not be typed anywhere any more; nor could Ctrl+C copy anywhere,
    // so the platform's standard bindings (copy, paste, undo, save, find…)
    // are refused too.
    static bool acceptable(const QKeySequence &key)
    {
        if (key.count() != 1)
            return false;
        const QKeyCombination chord = key[0];
        const int code = chord.key();
        if (code == Qt::Key_unknown || code == 0 || code == Qt::Key_Control || code == Qt::Key_Alt ||
            code == Qt::Key_Shift || code == Qt::Key_Meta || code == Qt::Key_Super_L || code == Qt::Key_Super_R ||
            code == Qt::Key_AltGr)
            return false;
        if (isStandardBinding(chord))
            return false;
        if (code >= Qt::Key_F1 && code <= Qt::Key_F35)
            return true;
        return bool(chord.keyboardModifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    }

    static bool isStandardBinding(QKeyCombination chord)
    {
        // The bindings come from the platform theme, which needs the
        // application object.
        if (!qGuiApp)
            return false;
        for (int standard = QKeySequence::HelpContents; standard <= QKeySequence::Cancel; ++standard) {
            const QList<QKeySequence> bindings = QKeySequence::keyBindings(QKeySequence::StandardKey(standard));
            for (const QKeySequence &binding : bindings)
                if (binding.count() == 1 && binding[0] == chord)
                    return true;
        }
        return false;
    }

    virtual Outcome grab(const QKeySequence &key) = 0;
    virtual void release() = 0;
    virtual bool isGrabbed() const = 0;

    // Where a key needs a desktop shortcut: whether this one can add it to
    // the desktop's settings itself (GNOME), which it does only when the
    // user asks. Elsewhere the user binds the command in the desktop's own
    // settings.
    virtual bool addsDesktopShortcut() const { return false; }
    virtual void addDesktopShortcut(const QKeySequence &key) { (void)key; }
    // Removes the desktop shortcut this added, if any; the user's stay.
    virtual void removeDesktopShortcut() {}
    // Done once the desktop's settings hold what was asked.
    virtual QCoro::Task<void> desktopShortcutWritten() { co_return; }

Q_SIGNALS:
    // The combination was pressed; `timestamp` is the windowing system's
    // time of the press (0 when unknown), for activating a window.
    void activated(quint32 timestamp);
};
