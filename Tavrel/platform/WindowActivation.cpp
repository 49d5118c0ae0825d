/*
 * Chooses how a window is brought forward and handles the text of activation tokens. An object
 * given to `setShared` wins; otherwise the X11 form serves Qt's xcb platform and Qt's own request
 * serves the others.
 */
#include "Tavrel/platform/WindowActivation.h"

#include "Tavrel/platform/X11WindowActivation.h"

#include <QGuiApplication>
#include <QWindow>

namespace {

// Wayland and the rest: Qt's own request. Qt's Wayland shell integration
// activates with XDG_ACTIVATION_TOKEN when the environment holds one (and
// then removes it), so the token is handed over there.
class QtWindowActivation : public WindowActivation {
public:
    void activate(QWindow *window, const QString &token) override
    {
        if (!window)
            return;
        // Has to come before requestActivate(), which is where the variable is read.
        if (!token.isEmpty() && QGuiApplication::platformName() == QLatin1String("wayland"))
            qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
        window->requestActivate();
    }
};

WindowActivation *&chosen()
{
    static WindowActivation *activation = nullptr;
    return activation;
}

} // namespace

WindowActivation &WindowActivation::shared()
{
    if (chosen())
        return *chosen();
    static X11WindowActivation x11;
    static QtWindowActivation qt;
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        return x11;
    return qt;
}

void WindowActivation::setShared(WindowActivation *activation)
{
    chosen() = activation;
}

std::optional<quint32> WindowActivation::timeOf(const QString &token)
{
    // The last marker counts, as the text before it is free: "a_TIME5_TIME42" gives 42. Everything
    // after the marker's five characters must be the number.
    const qsizetype at = token.lastIndexOf(QLatin1String("_TIME"));
    if (at < 0)
        return std::nullopt;
    bool ok = false;
    const qulonglong time = QStringView(token).mid(at + 5).toULongLong(&ok);
    // Zero is X11's CurrentTime, not a moment, and a value above 32 bits would be cut by the cast
    // below.
    if (!ok || time == 0 || time > 0xffffffffULL)
        return std::nullopt;
    return quint32(time);
}

QString WindowActivation::tokenForTime(quint32 time)
{
    return QStringLiteral("_TIME%1").arg(time);
}

bool WindowActivation::acceptable(const QString &token)
{
    if (token.isEmpty() || token.size() > 256)
        return false;
    for (const QChar c : token) {
        // Leaves 0x21 to 0x7e: no space, control character or non-ASCII letter.
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return false;
    }
    return true;
}
