#pragma once

#include "Tavrel/platform/widgets/StatusItem.h"

#include <QMenu>

#include <memory>

// Test double: keeps its menu and counts the items alive and ever made.
class RecordingStatusItem : public StatusItem {
    Q_OBJECT
public:
    struct Counts {
        int made = 0;
        int alive = 0;
    };

    explicit RecordingStatusItem(Counts &counts) : m_counts(counts)
    {
        ++m_counts.made;
        ++m_counts.alive;
    }
    ~RecordingStatusItem() override
    {
        --m_counts.alive;
        if (m_menu)
            m_menu.release()->deleteLater();
    }

    // As the tray's: the previous menu may be the one whose entry runs now.
    void setMenu(QMenu *menu) override
    {
        if (m_menu)
            m_menu.release()->deleteLater();
        m_menu.reset(menu);
    }
    QMenu *menu() const override { return m_menu.get(); }

private:
    Counts &m_counts;
    std::unique_ptr<QMenu> m_menu;
};
