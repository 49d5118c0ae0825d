#pragma once

#include <QWidget>

class QTimer;

// Three dots that rise one after the other while a reply is written; at
// rest while paused or when the desktop asks for less motion. Their timer
// runs only while they are on screen.
class CompanionThinkingDots : public QWidget {
    Q_OBJECT
public:
    explicit CompanionThinkingDots(bool paused = false, QWidget *parent = nullptr);

    // Dot `index` (0 to 2) at `seconds` since 2001: 0 at rest, up to 1.
    static double level(double seconds, int index, bool still);
    void setPaused(bool paused);
    bool still() const;
    QSize sizeHint() const override { return {28, 20}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateTimer();

    bool m_paused;
    QTimer *m_timer;
};
