#pragma once

#include <QObject>

// A wheel turned over a page that scrolls moves the page, never a setting:
// combo boxes, spin boxes and sliders inside a scroll area take the wheel
// only once they have the focus (from a click or the keyboard, never from
// the wheel itself); until then the wheel goes to the scroll area around
// them. A user reading down a settings page changed settings without
// noticing otherwise.
class ScrollingPageWheel : public QObject {
    Q_OBJECT
public:
    // Once, at start-up (and by tests that build pages).
    static void install();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using QObject::QObject;
};
