#pragma once

#include "Tavrel/computer/ComputerAction.h"

#include <QSet>
#include <QString>

#include <array>
#include <optional>

// How far the engines may act on this computer without asking.
class ComputerPermissionMode {
public:
    enum Case { readOnly, confirmChanges, fullAccess };

    constexpr ComputerPermissionMode(Case value) : m_case(value) {}
    constexpr operator Case() const { return m_case; }

    // Exactly one of the three raw values, letter case included.
    static std::optional<ComputerPermissionMode> fromRawValue(QStringView raw);
    static const std::array<ComputerPermissionMode, 3> &allCases();
    // The actions that only read: the whole of what readOnly allows.
    static QSet<ComputerAction> readActions();

    QString rawValue() const;
    QString id() const { return rawValue(); }
    QString title() const;
    QString detail() const;
    // Whether the mode lets the action run at all; whether it still needs
    // the user's approval is the gate's decision.
    bool allows(ComputerAction action) const;

private:
    Case m_case;
};
