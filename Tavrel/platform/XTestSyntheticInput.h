#pragma once

#include "Tavrel/platform/SyntheticInput.h"

#include <memory>

// Synthetic input through the XTest extension of the X server, on a
// connection of our own. The focus check and the events are made inside
// one server grab, so that no other client can move the focus between the
// check and the events.
class XTestSyntheticInput : public SyntheticInput {
public:
    XTestSyntheticInput();
    ~XTestSyntheticInput() override;

    InterfacePermission permission() override;
    bool activate(qint32 pid) override;
    // X11 answers at once: the sending calls never suspend.
    QCoro::Task<Outcome> click(qint32 pid, ScreenPoint point, Button button, Call call) override;
    QCoro::Task<Outcome> scroll(qint32 pid, int lines, Call call) override;
    QCoro::Task<Outcome> key(qint32 pid, Key key, Call call) override;

    // The process whose window has the keyboard focus.
    std::optional<qint32> focusedProcess();
    Outcome clickNow(qint32 pid, QPoint point, Button button);
    Outcome scrollNow(qint32 pid, int lines);
    Outcome keyNow(qint32 pid, Key key);

private:
    struct Connection;
    std::unique_ptr<Connection> m_connection;
};
