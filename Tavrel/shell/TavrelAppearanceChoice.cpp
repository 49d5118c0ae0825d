/*
 * Converts the appearance preference between its enum case, stored text, shown title and forced
 * colour scheme. Reading goes from Preferences through stored() to fromRawValue(), which tests the
 * text against rawValue() of each entry in allCases(). A new case therefore has to be added to
 * that array as well as to the switches, or its stored text would not be recognised.
 */
#include "Tavrel/shell/TavrelAppearanceChoice.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"

std::optional<TavrelAppearanceChoice> TavrelAppearanceChoice::fromRawValue(QStringView raw)
{
    for (const TavrelAppearanceChoice choice : allCases())
        if (raw == choice.rawValue())
            return choice;
    return std::nullopt;
}

const std::array<TavrelAppearanceChoice, 3> &TavrelAppearanceChoice::allCases()
{
    static const std::array<TavrelAppearanceChoice, 3> cases{system, light, dark};
    return cases;
}

const QString &TavrelAppearanceChoice::preferenceKey()
{
    static const QString key = QStringLiteral("appearance");
    return key;
}

TavrelAppearanceChoice TavrelAppearanceChoice::stored()
{
    const auto raw = Preferences::standard().string(preferenceKey());
    if (!raw)
        return system;
    // Unrecognised text falls back here without being rewritten, so "Dark" reads as system and
    // stays in the preferences.
    return fromRawValue(*raw).value_or(system);
}

QString TavrelAppearanceChoice::rawValue() const
{
    switch (m_case) {
    case system:
        return QStringLiteral("system");
    case light:
        return QStringLiteral("light");
    case dark:
        return QStringLiteral("dark");
    }
    return {};
}

QString TavrelAppearanceChoice::title() const
{
    switch (m_case) {
    case system:
        return L("Suivre le système");
    case light:
        return L("Clair");
    case dark:
        return L("Sombre");
    }
    return {};
}

std::optional<TavrelColorScheme> TavrelAppearanceChoice::scheme() const
{
    switch (m_case) {
    case system:
        return std::nullopt;
    case light:
        return TavrelColorScheme::light;
    case dark:
        return TavrelColorScheme::dark;
    }
    return std::nullopt;
}
