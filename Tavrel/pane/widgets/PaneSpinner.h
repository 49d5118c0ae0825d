#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

// A small indeterminate progress indicator that turns while it is shown,
// one step every 60 ms. A step is drawn with whatever else its window
// paints in the step's first moments (a streamed answer's frame, say):
// only when nothing else is painted does a step cost a paint of its own.
class PaneSpinner : public QWidget {
    Q_OBJECT
public:
    explicit PaneSpinner(int edge, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_edge, m_edge}; }

    static constexpr int stepMs = 60;
    // How long a step waits for its window to paint something else.
    static constexpr int foldMs = 25;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    qint64 dueStep() const { return m_clock.elapsed() / stepMs; }
    // Asks for the due step to be drawn, if it is not the one shown.
    void advance();
    void armTimer();

    int m_edge;
    qint64 m_shownStep = 0;
    QElapsedTimer m_clock;
    QTimer m_timer;
    QPointer<QWidget> m_window;
};
