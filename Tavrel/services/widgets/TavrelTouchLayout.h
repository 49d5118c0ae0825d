#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>

// The touch-adaptive sizes of one window. Installed once at the root of
// every window (a root decorator of TavrelSurface), it decides whether the
// window uses the large sizes: the "touchLayout" choice, and for
// "automatic" whether a touch screen is attached, tested when the root is
// built and again whenever a screen is added, removed or resized. When the
// flag changes, the controls below the root take the application style's
// taller metrics and the marked rows and targets grow or shrink at once.
class TavrelTouchLayout : public QObject {
    Q_OBJECT
public:
    explicit TavrelTouchLayout(QWidget *root);

    bool enabled() const { return m_enabled; }
    bool capable() const { return m_capable; }
    QWidget *root() const { return m_root; }

    // Installs the root decorator and the taller control metrics; once, at
    // start-up (and by tests that build windows).
    static void install();
    // Whether any input device is a touch screen.
    static bool touchCapable();
    // The layout of the window `widget` lies in, if any.
    static TavrelTouchLayout *of(const QWidget *widget);
    // The flag for `widget`: false outside any window root.
    static bool touch(const QWidget *widget);

    static constexpr int compactRow = 26;
    static constexpr int touchRow = 44;
    static constexpr int compactTarget = 28;
    static constexpr int touchTarget = 44;
    // The height the style gives controls while the flag is on.
    static constexpr int largeControl = 36;

Q_SIGNALS:
    void enabledChanged(bool enabled);

private:
    void recompute();
    void screensChanged();
    void restyle();

    QPointer<QWidget> m_root;
    bool m_capable = false;
    bool m_enabled = false;
};

// The minimum height of a list row under the touch layout of `widget`.
int tavrelTouchRow(const QWidget *widget);
// The minimum size of a small button or icon that must take a finger.
QSize tavrelTouchTarget(const QWidget *widget);
// Runs `apply` with the flag of `widget`'s window now, whenever the flag
// changes, and when the widget moves to another window. Ends with the
// widget.
void tavrelFollowTouch(QWidget *widget, std::function<void(bool touch)> apply);
