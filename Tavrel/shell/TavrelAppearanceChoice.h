#pragma once

#include "Tavrel/shell/TavrelColorScheme.h"

#include <QString>

#include <array>
#include <optional>

// The user's appearance preference: follow the desktop, or force light or
// dark. Stored as its raw value under the "appearance" preference.
class TavrelAppearanceChoice {
public:
    enum Case { system, light, dark };

    constexpr TavrelAppearanceChoice(Case value) : m_case(value) {}
    constexpr operator Case() const { return m_case; }

    // Exactly "system", "light" or "dark"; nothing for any other text.
    static std::optional<TavrelAppearanceChoice> fromRawValue(QStringView raw);
    // In the order the settings page lists them.
    static const std::array<TavrelAppearanceChoice, 3> &allCases();
    // The stored preference; system when absent or not one of the three.
    static TavrelAppearanceChoice stored();
    static const QString &preferenceKey();

    QString rawValue() const;
    QString id() const { return rawValue(); }
    QString title() const;
    // The forced scheme; nothing for system.
    std::optional<TavrelColorScheme> scheme() const;
    // The scheme windows get when the desktop's own is `systemScheme`.
    TavrelColorScheme resolve(TavrelColorScheme systemScheme) const { return scheme().value_or(systemScheme); }

private:
    Case m_case;
};
