#pragma once

#include "Tavrel/settings/SettingsSection.h"

#include <QPointer>
#include <QWidget>

class AssistantStore;
class QListWidget;
class QListWidgetItem;
class QVBoxLayout;

// The settings window's content: the section list on the left, in two
// groups (general through updates, then about, changelog and legal), and
// the page of the chosen section on the right, built anew from the page
// table each time the section is shown. It follows SettingsSelection both
// ways. While a full reset runs the list is disabled and the page stays.
class ZefraSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit ZefraSettingsView(AssistantStore *store, QWidget *parent = nullptr);
    ~ZefraSettingsView() override;

    // The page shown (inside its scroll area for "actions"); the canvas
    // placeholder when the section has no page yet.
    QWidget *page() const { return m_page; }
    SettingsSection section() const { return m_section; }
    QListWidget *sidebar() const { return m_list; }

    static constexpr int sidebarWidth = 220;

private:
    void buildList();
    void showSection(SettingsSection section);
    void pick(QListWidgetItem *item);
    void followResetting();
    void applyRowHeights();
    void applySidebarColour();

    QPointer<AssistantStore> m_store;
    QWidget *m_side = nullptr;
    QListWidget *m_list = nullptr;
    QVBoxLayout *m_detail = nullptr;
    QPointer<QWidget> m_page;
    SettingsSection m_section = SettingsSection::general;
    int m_rowHeight = 26;
};

namespace ZefraWindows {

// Opens the settings window ("settings") on `section`, or switches the open
// one to it and brings it forward; either way the window cannot then be made
// smaller than 880 by 600.
void settings(AssistantStore *store, SettingsSection section = SettingsSection::general);

inline constexpr QSize settingsMinimumSize{880, 600};

} // namespace ZefraWindows
