#pragma once

#include <QSize>
#include <QString>

#include <optional>

// The sizes a widget comes in, as the desktop's widget hosts offer them.
enum class WidgetFamily { small, medium, large };

namespace WidgetFamilies {

std::optional<WidgetFamily> fromName(const QString &name);
QString name(WidgetFamily family);
// About 170×170, 364×170 and 364×382 logical pixels.
QSize size(WidgetFamily family);

} // namespace WidgetFamilies
