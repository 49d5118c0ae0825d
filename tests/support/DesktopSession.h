#pragma once

#include <QString>
#include <QtGlobal>

// What the helpers that start a whole desktop session for a test (a window
// manager or compositor, its buses, its clients) have in common: a session
// that cannot start is skipped, saying why, where the machine lacks what it
// needs; with TAVREL_REQUIRE_DESKTOP_SESSION=1 in the environment (CI sets
// it) it fails the test instead. A session that had what it needs and still
// did not start always fails.
namespace DesktopSession {

inline bool required()
{
    return qEnvironmentVariable("TAVREL_REQUIRE_DESKTOP_SESSION") == QLatin1String("1");
}

} // namespace DesktopSession

// At the top of a test (or in initTestCase): `session` has running(),
// unavailable() and failure().
#define TAVREL_NEED_DESKTOP_SESSION(session)                                                                           \
    do {                                                                                                               \
        if (!(session).running()) {                                                                                    \
            if ((session).unavailable() && !DesktopSession::required())                                                \
                QSKIP(qPrintable(QStringLiteral("No desktop session here: ") + (session).failure()));                  \
            QFAIL(qPrintable(QStringLiteral("The desktop session did not start: ") + (session).failure()));            \
        }                                                                                                              \
    } while (false)
