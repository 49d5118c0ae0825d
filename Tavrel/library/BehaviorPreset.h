#pragma once

#include <QString>

// The default assistant instructions per interface language, and the
// recognition of the defaults of earlier releases.
namespace BehaviorPreset {

// The built-in French default, used when the resource has no entry.
const QString &french();
// The resource's entry for AppLanguage::resolve(code), else french().
QString instructions(const QString &code);
// Whether `text` is, byte for byte, an earlier default text.
bool isPreviousDefault(const QString &text);

// Tests replace the resource file (an empty path: no resource at all);
// nothing restores the bundled table but a call with no argument.
void setResourcePathForTesting(const QString &path = QStringLiteral(":/BehaviorPresets.json"));

} // namespace BehaviorPreset
