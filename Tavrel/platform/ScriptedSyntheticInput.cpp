/*
 * Imitates input sent to a focused window without touching the desktop. A test sets permission,
 * windows and focus; activate() may then move the focus, and click, scroll and key go through
 * refusal() before they add a line to the shared record. A refused event leaves no line.
 */
#include "Tavrel/platform/ScriptedSyntheticInput.h"

bool ScriptedSyntheticInput::activate(qint32 pid)
{
    m_activations.append(pid);
    const bool found = m_permission.allowed && m_windows.contains(pid);
    if (found && m_activationFocuses)
        m_focused = pid;
    // Runs after the focus has moved, so a hook that changes the focus again makes the next event
    // return notFocused.
    if (m_afterActivation)
        m_afterActivation();
    return found;
}

std::optional<SyntheticInput::Outcome> ScriptedSyntheticInput::refusal(qint32 pid) const
{
    if (!m_permission.allowed)
        return Outcome::unavailable;
    if (m_focused != pid)
        return Outcome::notFocused;
    return std::nullopt;
}

QCoro::Task<SyntheticInput::Outcome> ScriptedSyntheticInput::click(qint32 pid, ScreenPoint point, Button button, Call)
{
    if (auto refused = refusal(pid))
        co_return *refused;
    m_events.append(QStringLiteral("click %1,%2 %3")
                        .arg(point.pixel.x())
                        .arg(point.pixel.y())
                        .arg(button == Button::right ? QStringLiteral("right") : QStringLiteral("left")));
    co_return Outcome::sent;
}

QCoro::Task<SyntheticInput::Outcome> ScriptedSyntheticInput::scroll(qint32 pid, int lines, Call)
{
    if (auto refused = refusal(pid))
        co_return *refused;
    m_events.append(QStringLiteral("scroll %1").arg(lines));
    co_return Outcome::sent;
}

QCoro::Task<SyntheticInput::Outcome> ScriptedSyntheticInput::key(qint32 pid, Key key, Call)
{
    // Tested before refusal(), so a removed key gives `failed` even without permission or focus.
    if (m_missingKeys.contains(int(key)))
        co_return Outcome::failed;
    if (auto refused = refusal(pid))
        co_return *refused;
    m_events.append(QStringLiteral("key ") + keyName(key));
    co_return Outcome::sent;
}
