/*
 * Maps each settings section to its identifier, symbol, icon and title. One static table supplies
 * the first three and the order of allCases(), while title() uses a switch so that its texts go
 * through L() at each call and follow the interface language. A new section therefore needs an
 * enumerator, a table row at the same position and a case in title().
 */
#include "Tavrel/settings/SettingsSection.h"

#include "Tavrel/platform/Localization.h"

namespace {

struct Row {
    SettingsSection section;
    const char *raw;
    const char *symbol;
    const char *icon;
};

// Row order must equal enumerator order, because row() uses the enumerator's value as the index.
// companion, for instance, has value 2 and finds the third row. Symbols and icons may repeat, as
// activity and changelog show, so only the raw value identifies a section.
const Row rows[] = {
    {SettingsSection::general, "general", "gearshape", "preferences-system"},
    {SettingsSection::behavior, "behavior", "slider.horizontal.3", "tavrel-sliders"},
    {SettingsSection::companion, "companion", "pawprint", "tavrel-pawprint"},
    {SettingsSection::connections, "connections", "person.crop.circle", "user-available"},
    {SettingsSection::home, "home", "house", "go-home"},
    {SettingsSection::actions, "actions", "hand.raised", "tavrel-hand-raised"},
    {SettingsSection::activity, "activity", "clock.arrow.circlepath", "document-open-recent"},
    {SettingsSection::sync, "sync", "icloud", "emblem-shared"},
    {SettingsSection::statistics, "statistics", "chart.bar.xaxis", "tavrel-chart-bar"},
    {SettingsSection::updates, "updates", "arrow.down.circle", "tavrel-arrow-down-circle"},
    {SettingsSection::about, "about", "info.circle", "help-about"},
    {SettingsSection::changelog, "changelog", "clock.arrow.circlepath", "document-open-recent"},
    {SettingsSection::legal, "legal", "lock.shield", "tavrel-lock-shield"},
};

const Row &row(SettingsSection section)
{
    // No bounds check: the argument has to be one of the declared enumerators.
    return rows[static_cast<int>(section)];
}

} // namespace

namespace SettingsSections {

const QList<SettingsSection> &allCases()
{
    // Built once on first use from the table, so the list cannot drift from it; callers share the
    // same list by reference.
    static const QList<SettingsSection> cases = [] {
        QList<SettingsSection> list;
        for (const Row &each : rows)
            list.append(each.section);
        return list;
    }();
    return cases;
}

bool inTrailingGroup(SettingsSection section)
{
    return section == SettingsSection::about || section == SettingsSection::changelog ||
           section == SettingsSection::legal;
}

QString rawValue(SettingsSection section)
{
    return QString::fromLatin1(row(section).raw);
}

std::optional<SettingsSection> fromRawValue(const QString &raw)
{
    for (const Row &each : rows) {
        // The match is exact and case-sensitive: "general" is found, "General" is not.
        if (raw == QLatin1String(each.raw))
            return each.section;
    }
    return std::nullopt;
}

QString title(SettingsSection section)
{
    // Without a default label, compilers can warn about an enumerator that has no title. The empty
    // return below serves values outside the enumeration.
    switch (section) {
    case SettingsSection::general:
        return L("Général");
    case SettingsSection::behavior:
        return L("Comportement");
    case SettingsSection::companion:
        return L("Compagnon");
    case SettingsSection::connections:
        return L("Connexions");
    case SettingsSection::home:
        return L("Maison");
    case SettingsSection::actions:
        return L("Permissions");
    case SettingsSection::activity:
        return L("Historique des actions");
    case SettingsSection::sync:
        return L("Synchronisation");
    case SettingsSection::statistics:
        return L("Statistiques");
    case SettingsSection::updates:
        return L("Mises à jour");
    case SettingsSection::about:
        return L("À propos");
    case SettingsSection::changelog:
        return L("Nouveautés");
    case SettingsSection::legal:
        return L("Confidentialité");
    }
    return {};
}

QString symbol(SettingsSection section)
{
    return QString::fromLatin1(row(section).symbol);
}

QString iconName(SettingsSection section)
{
    return QString::fromLatin1(row(section).icon);
}

} // namespace SettingsSections
