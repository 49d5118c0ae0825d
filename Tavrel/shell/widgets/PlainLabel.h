#pragma once

#include <QPalette>
#include <QString>

class QLabel;

// Labels whose text is shown as written and wrapped to the width they get:
// a translated sentence or a name from outside is never read as rich text.
namespace PlainLabel {

// A wrapped plain-text label in `role`, its font scaled by `scale`.
QLabel *make(const QString &text = {}, QPalette::ColorRole role = QPalette::WindowText, qreal scale = 1.0);
// The small dimmed note under a setting or a group of settings.
QLabel *caption(const QString &text = {});

} // namespace PlainLabel
