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
    std::optional<qint32> focusedProcess() override;
    Outcome click(qint32 pid, QPoint point, Button button) override;
    Outcome scroll(qint32 pid, int lines) override;
    Outcome key(qint32 pid, Key key) override;

private:
    struct Connection;
    std::unique_ptr<Connection> m_connection;
};
