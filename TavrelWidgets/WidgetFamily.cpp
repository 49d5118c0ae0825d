/*
 * Maps each widget size to its name and its fixed pixel dimensions; parsing goes through the same
 * switch that writes the names.
 */
#include "TavrelWidgets/WidgetFamily.h"

namespace WidgetFamilies {

std::optional<WidgetFamily> fromName(const QString &name)
{
    // A new size must be added to this list as well, or its name is refused as unknown. The
    // comparison is case-sensitive: "Medium" gives nothing.
    for (WidgetFamily family : {WidgetFamily::small, WidgetFamily::medium, WidgetFamily::large}) {
        if (name == WidgetFamilies::name(family))
            return family;
    }
    return std::nullopt;
}

QString name(WidgetFamily family)
{
    switch (family) {
    case WidgetFamily::small:
        return QStringLiteral("small");
    case WidgetFamily::medium:
        return QStringLiteral("medium");
    case WidgetFamily::large:
        return QStringLiteral("large");
    }
    return {};
}

QSize size(WidgetFamily family)
{
    switch (family) {
    case WidgetFamily::small:
        return {170, 170};
    case WidgetFamily::medium:
        return {364, 170};
    case WidgetFamily::large:
        return {364, 382};
    }
    return {170, 170};
}

} // namespace WidgetFamilies
