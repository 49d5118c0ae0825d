#pragma once

#include "Tavrel/mac/MacAction.h"

#include <QSet>
#include <QString>

#include <array>
#include <optional>

// How far the engines may act on this computer without asking.
class MacPermissionMode {
public:
    enum Case { readOnly, confirmChanges, fullAccess };

    constexpr MacPermissionMode(Case value) : m_case(value) {}
    constexpr operator Case() const { return m_case; }

    // Exactly one of the three raw values, letter case included.
    static std::optional<MacPermissionMode> fromRawValue(QStringView raw);
    static const std::array<MacPermissionMode, 3> &allCases();
    // The actions that only read: the whole of what readOnly allows.
    static QSet<MacAction> readActions();

    QString rawValue() const;
    QString id() const { return rawValue(); }
    QString title() const;
    QString detail() const;
    // Whether the mode lets the action run at all; whether it still needs
    // the user's approval is the gate's decision.
    bool allows(MacAction action) const;

private:
    Case m_case;
};
