#pragma once

#include <QStringView>

// Orders texts the way version numbers read: characters compared in turn,
// except that runs of decimal digits compare by their value ("1.9.0" before
// "1.10.0"). No locale, no case folding.
namespace NumericText {

// Negative, zero or positive, as `left` comes before, with or after `right`.
int compare(QStringView left, QStringView right);

} // namespace NumericText
