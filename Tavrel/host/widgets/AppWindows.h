#pragma once

#include <QHash>
#include <QString>
#include <QWidget>

#include <functional>

class AssistantStore;

// The secondary screens the main window and the menus reach, each opened by
// the subsystem that owns it. A screen whose subsystem has not registered
// it is simply not opened: its control does nothing. Main thread only.
struct AppWindows {
    static AppWindows &shared();

    // The settings window on a section, by its SettingsSection raw value.
    std::function<void(AssistantStore *store, const QString &section)> settings;
    std::function<void()> about;
    std::function<void(AssistantStore *store)> globalSearch;
    std::function<void(AssistantStore *store)> commandCenter;

    // The content of a window the main window presents from one of its
    // flags, by the content view's type name ("ProjectSheet",
    // "CodexImportView", "PasteImportView", "ProjectPromptView",
    // "ProjectImportView", "AgentSettingsView", "ScheduleView",
    // "ArchiveImportView"); the window's identifier is that name.
    using ScreenFactory = std::function<QWidget *(AssistantStore *store)>;
    QHash<QString, ScreenFactory> screens;

    void showSettings(AssistantStore *store, const QString &section = QStringLiteral("general")) const;
    void showAbout() const;
    void showGlobalSearch(AssistantStore *store) const;
    void showCommandCenter(AssistantStore *store) const;
    bool hasScreen(const QString &typeName) const { return bool(screens.value(typeName)); }

    // Forgets every registration (tests).
    void reset() { *this = AppWindows(); }
};
