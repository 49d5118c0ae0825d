/*
 * Returns a status kept in a field; setting it announces the change, while a refresh is only
 * counted and leaves it alone.
 */
#pragma once

#include "Tavrel/platform/ModelAvailability.h"

// Test double: the status the test sets, answered at once; counts refreshes.
class ScriptedModelAvailability : public ModelAvailability {
    Q_OBJECT
public:
    explicit ScriptedModelAvailability(Status status = Status::available, QObject *parent = nullptr)
        : ModelAvailability(parent), m_status(status)
    {}

    Status status() const override { return m_status; }
    void refresh() override { ++m_refreshes; }

    void setStatus(Status status)
    {
        // Stored before the signal, so a directly connected slot reads the new status. Setting the
        // same status again still emits.
        m_status = status;
        Q_EMIT statusChanged();
    }
    int refreshCount() const { return m_refreshes; }

private:
    Status m_status;
    int m_refreshes = 0;
};
