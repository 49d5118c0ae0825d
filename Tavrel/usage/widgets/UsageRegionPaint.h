#pragma once

#include <QPainter>
#include <QRegion>

#include <algorithm>

namespace UsageRegionPaint {

// Calls `draw` for each rectangle of `region`, cut in bands, with the
// painter clipped to it: the pointer's repaints over the chart (the rule's
// two strips, a label of the detail) are then a few small copies and fills
// on plain rectangles. Over the region as a whole, each would be clipped
// line by line and, past a hundred lines, handed to the raster engine's
// thread pool and waited for.
template <typename Draw> void eachBand(QPainter &painter, const QRegion &region, Draw draw)
{
    constexpr int band = 64;
    for (const QRect &rect : region) {
        for (int top = rect.top(); top <= rect.bottom(); top += band) {
            const QRect part(rect.left(), top, rect.width(), std::min(band, rect.bottom() + 1 - top));
            painter.setClipRect(part);
            draw(part);
        }
    }
    painter.setClipping(false);
}

} // namespace UsageRegionPaint
