#pragma once

#include <QTimer>
#include <QWidget>

// A small indeterminate progress indicator that turns while it is shown.
class PaneSpinner : public QWidget {
    Q_OBJECT
public:
    explicit PaneSpinner(int edge, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_edge, m_edge}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_edge;
    int m_angle = 0;
    QTimer m_timer;
};
