#pragma once

#include <QImage>
#include <QList>
#include <QPoint>

#include <cstdlib>

// A window with transparent pixels (the companion's) as the server holds
// it, against pictures of the whole screen: what shows through it and what
// is its own.
struct WindowPixels {
    QList<QPoint> opaque;
    QList<QPoint> clear;

    explicit WindowPixels(const QImage &drawn)
    {
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) {
                const int alpha = qAlpha(drawn.pixel(x, y));
                if (alpha == 255)
                    opaque.append(QPoint(x, y));
                else if (alpha == 0)
                    clear.append(QPoint(x, y));
            }
    }
};

// How many of `points` look the same in `a` at `aOrigin` + point and in `b`
// at `bOrigin` + point, within a compositor's rounding.
inline int alikePixels(const QImage &a, QPoint aOrigin, const QImage &b, QPoint bOrigin, const QList<QPoint> &points)
{
    int count = 0;
    for (const QPoint &point : points) {
        const QRgb one = a.pixel(aOrigin + point);
        const QRgb other = b.pixel(bOrigin + point);
        count += std::abs(qRed(one) - qRed(other)) <= 8 && std::abs(qGreen(one) - qGreen(other)) <= 8 &&
                 std::abs(qBlue(one) - qBlue(other)) <= 8;
    }
    return count;
}
