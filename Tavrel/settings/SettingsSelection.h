#pragma once

#include "Tavrel/settings/SettingsSection.h"

#include <QObject>

// The section the settings window shows, shared by the window and by every
// caller that opens it: a caller sets it before the window exists, so a new
// window starts there and an open one switches at once. Not persisted.
// Main thread only.
class SettingsSelection : public QObject {
    Q_OBJECT
public:
    static SettingsSelection &shared();

    SettingsSection section() const { return m_section; }
    void setSection(SettingsSection section);

Q_SIGNALS:
    void sectionChanged(SettingsSection section);

private:
    SettingsSelection() = default;
    SettingsSection m_section = SettingsSection::general;
};
