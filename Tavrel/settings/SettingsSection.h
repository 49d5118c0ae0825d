#pragma once

#include <QList>
#include <QString>

#include <optional>

// The thirteen sections of the settings window, in the order of its sidebar.
// The raw value is also the section's identifier in links, palette commands
// and callers' requests.
enum class SettingsSection {
    general,
    behavior,
    companion,
    connections,
    home,
    actions,
    activity,
    sync,
    statistics,
    updates,
    about,
    changelog,
    legal,
};

namespace SettingsSections {

// Every section in sidebar order.
const QList<SettingsSection> &allCases();
// The sections of the sidebar's second group (about, changelog, legal).
bool inTrailingGroup(SettingsSection section);

QString rawValue(SettingsSection section);
// Exactly the thirteen raw values; nothing for any other text.
std::optional<SettingsSection> fromRawValue(const QString &raw);
// The sidebar title in the interface language.
QString title(SettingsSection section);
// The symbol's name ("gearshape", "hand.raised"…), as the palette lists it.
QString symbol(SettingsSection section);
// The shell icon (freedesktop name) that draws the symbol.
QString iconName(SettingsSection section);

} // namespace SettingsSections
