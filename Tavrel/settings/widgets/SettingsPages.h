#pragma once

#include "Tavrel/settings/SettingsSection.h"

#include <QWidget>

#include <functional>

class AssistantStore;

// The settings window's page table: each subsystem registers the page of its
// section once at start-up (from WindowRegistrations::install). The window
// builds a fresh page from the factory each time the section is shown, so a
// page keeps no state between two visits. A section nobody registered shows
// the bare canvas. Main thread only.
namespace SettingsPages {

// Builds the page; the window owns it. `store` may be nullptr in tests that
// need no store.
using Factory = std::function<QWidget *(AssistantStore *store)>;

// Replaces any earlier page of the section.
void registerPage(SettingsSection section, Factory factory);
bool has(SettingsSection section);
// A new page, or nullptr when none is registered.
QWidget *create(SettingsSection section, AssistantStore *store);
// Forgets every page and part (tests).
void clear();

// Parts that one page embeds from another subsystem, by name: the general
// page places "reset" (the reset section) and "quickAccess" (the quick-access
// row) when they are registered.
void registerPart(const QString &name, Factory factory);
QWidget *createPart(const QString &name, AssistantStore *store);

} // namespace SettingsPages
