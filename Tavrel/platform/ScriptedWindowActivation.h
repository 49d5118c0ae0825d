#pragma once

#include "Tavrel/platform/WindowActivation.h"

#include <QList>
#include <QPointer>
#include <QWindow>

// Records each activation with its token, then asks Qt as the platform's
// own would without a token.
class ScriptedWindowActivation : public WindowActivation {
public:
    struct Request {
        QPointer<QWindow> window;
        QString token;
    };
    QList<Request> requests;

    void activate(QWindow *window, const QString &token) override
    {
        requests.append({window, token});
        if (window)
            window->requestActivate();
    }
};
