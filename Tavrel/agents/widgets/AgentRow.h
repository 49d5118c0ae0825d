#pragma once

#include "Tavrel/library/AgentConfig.h"

#include <QAbstractButton>

class EngineMark;
class QLabel;

// One agent in the agents window: its badge, its name and what it runs on,
// and a chevron. The whole row is one flat button.
class AgentRow : public QAbstractButton {
    Q_OBJECT
public:
    explicit AgentRow(const AgentConfig &agent, QWidget *parent = nullptr);

    QUuid agentID() const { return m_id; }
    // "Orchestrateur", else the engine's display name, else the engine text.
    static QString subtitle(const AgentConfig &agent);
    QString subtitleText() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QUuid m_id;
    EngineMark *m_mark = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_subtitle = nullptr;
    bool m_hovered = false;
};
