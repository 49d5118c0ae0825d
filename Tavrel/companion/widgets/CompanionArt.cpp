#include "Tavrel/companion/widgets/CompanionArt.h"

#include "Tavrel/companion/CompanionSpriteAtlas.h"

#include <exception>

namespace CompanionArt {

std::optional<QImage> previewFrom(const QString &folder)
{
    try {
        CompanionSpriteAtlas atlas(folder);
        std::optional<CompanionSpriteAtlas::Frame> frame = atlas.frame(QStringLiteral("idleDiagonal"), 12);
        if (!frame)
            return std::nullopt;
        // A copy of its own: the atlas and its sheets go now.
        return frame->image.copy();
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

const std::optional<QImage> &preview()
{
    static const std::optional<QImage> picture = previewFrom(CompanionSpriteAtlas::resourceFolder());
    return picture;
}

} // namespace CompanionArt
