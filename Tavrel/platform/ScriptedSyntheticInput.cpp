#include "Tavrel/platform/ScriptedSyntheticInput.h"

bool ScriptedSyntheticInput::activate(qint32 pid)
{
    m_activations.append(pid);
    const bool found = m_permission.allowed && m_windows.contains(pid);
    if (found && m_activationFocuses)
        m_focused = pid;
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

SyntheticInput::Outcome ScriptedSyntheticInput::click(qint32 pid, QPoint point, Button button)
{
    if (auto refused = refusal(pid))
        return *refused;
    m_events.append(QStringLiteral("click %1,%2 %3")
                        .arg(point.x())
                        .arg(point.y())
                        .arg(button == Button::right ? QStringLiteral("right") : QStringLiteral("left")));
    return Outcome::sent;
}

SyntheticInput::Outcome ScriptedSyntheticInput::scroll(qint32 pid, int lines)
{
    if (auto refused = refusal(pid))
        return *refused;
    m_events.append(QStringLiteral("scroll %1").arg(lines));
    return Outcome::sent;
}

SyntheticInput::Outcome ScriptedSyntheticInput::key(qint32 pid, Key key)
{
    if (m_missingKeys.contains(int(key)))
        return Outcome::failed;
    if (auto refused = refusal(pid))
        return *refused;
    m_events.append(QStringLiteral("key ") + keyName(key));
    return Outcome::sent;
}
