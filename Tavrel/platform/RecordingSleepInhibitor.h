#pragma once

#include "Tavrel/platform/SleepInhibitor.h"

#include <QStringList>

// Test double: records "begin" and "end" in order and tells whether it holds.
class RecordingSleepInhibitor : public SleepInhibitor {
public:
    void begin() override
    {
        m_events.append(QStringLiteral("begin"));
        m_held = true;
    }
    void end() override
    {
        m_events.append(QStringLiteral("end"));
        m_held = false;
    }

    bool held() const { return m_held; }
    const QStringList &events() const { return m_events; }

private:
    QStringList m_events;
    bool m_held = false;
};
