#pragma once

#include <QList>
#include <QWidget>

// The calls of the last seven days as bars, oldest on the left, in a teal
// gradient with rounded corners and no axes.
class SevenDayChart : public QWidget {
    Q_OBJECT
public:
    explicit SevenDayChart(QList<qint64> calls, int height, QWidget *parent = nullptr);

    const QList<qint64> &calls() const { return m_calls; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QList<qint64> m_calls;
};
