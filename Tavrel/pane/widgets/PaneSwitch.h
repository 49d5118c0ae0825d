#pragma once

#include <QAbstractButton>

// A small on/off switch with its title beside it.
class PaneSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit PaneSwitch(const QString &title, QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};
