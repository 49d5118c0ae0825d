#pragma once

#include <QWidget>

class AssistantStore;
class QAbstractButton;
class QVBoxLayout;

// The statistics section of the settings window: a title, the source
// switch, and the in-application statistics or the external accounts below.
// Every opening starts on "Dans Tavrel"; the page left behind keeps nothing.
class ZefraStatisticsSettings : public QWidget {
    Q_OBJECT
public:
    static constexpr int switchMaximumWidth = 380;

    explicit ZefraStatisticsSettings(AssistantStore *store, QWidget *parent = nullptr);

    // The fonts of the section as it opens (its title, the page's), for
    // loading them ahead.
    static QList<QFont> fonts();

    bool external() const { return m_external; }
    void setExternal(bool external);
    QWidget *content() const { return m_content; }
    QWidget *sourceSwitch() const { return m_switch; }

private:
    AssistantStore *m_store;
    bool m_external = false;
    QWidget *m_switch;
    QAbstractButton *m_inApp;
    QAbstractButton *m_accounts;
    QVBoxLayout *m_column;
    QWidget *m_content = nullptr;
};
