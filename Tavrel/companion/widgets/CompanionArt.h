#pragma once

#include <QImage>

#include <optional>

// The companion's picture at the head of its settings page: frame 12 of the
// "idleDiagonal" sheet, read once per process from the bundled artwork.
namespace CompanionArt {

// Nothing when the sprites cannot be read.
const std::optional<QImage> &preview();
// The same from another sprite folder, uncached (tests).
std::optional<QImage> previewFrom(const QString &folder);

} // namespace CompanionArt
