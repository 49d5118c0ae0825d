#pragma once

#include <QWidget>

// The rounded fill the dashboard's tiles and cards stand on: the palette's
// card colour (a faint veil in dark) that follows the appearance.
class UsageCardFrame : public QWidget {
    Q_OBJECT
public:
    UsageCardFrame(double radius, double darkOpacity, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_radius;
    double m_darkOpacity;
};

// The colours of the usage figures.
namespace UsageColors {
QColor teal();
QColor indigo();
} // namespace UsageColors
