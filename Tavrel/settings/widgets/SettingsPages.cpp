/*
 * Keeps two process-wide maps of factories, one by section and one by part name; creating looks a
 * factory up and runs it for a new widget.
 */
#include "Tavrel/settings/widgets/SettingsPages.h"

#include <QMap>

namespace {

// Made on first use, so registration does not depend on the order of static initialisation.
QMap<SettingsSection, SettingsPages::Factory> &table()
{
    static QMap<SettingsSection, SettingsPages::Factory> pages;
    return pages;
}

QMap<QString, SettingsPages::Factory> &parts()
{
    static QMap<QString, SettingsPages::Factory> registered;
    return registered;
}

} // namespace

namespace SettingsPages {

void registerPage(SettingsSection section, Factory factory)
{
    table().insert(section, std::move(factory));
}

bool has(SettingsSection section)
{
    // An absent section yields an empty function, so it counts the same as an empty factory.
    return bool(table().value(section));
}

QWidget *create(SettingsSection section, AssistantStore *store)
{
    // A copy, so the factory survives even if running it changes the table.
    const Factory factory = table().value(section);
    return factory ? factory(store) : nullptr;
}

void clear()
{
    table().clear();
    parts().clear();
}

void registerPart(const QString &name, Factory factory)
{
    parts().insert(name, std::move(factory));
}

QWidget *createPart(const QString &name, AssistantStore *store)
{
    const Factory factory = parts().value(name);
    return factory ? factory(store) : nullptr;
}

} // namespace SettingsPages
