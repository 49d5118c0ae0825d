#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <optional>

// The seventeen things an agent can do on the user's computer. Plans,
// approvals, the executor and the journal all speak in these names; the raw
// value is the case name, compared exactly.
class ComputerAction {
public:
    enum Case {
        reply,
        listApps,
        listFiles,
        readFile,
        writeFile,
        runCommand,
        openApp,
        openURL,
        inspectApp,
        click,
        clickPoint,
        scroll,
        typeText,
        key,
        screenshot,
        homeStatus,
        homeAction,
    };

    constexpr ComputerAction(Case value) : m_case(value) {}
    constexpr operator Case() const { return m_case; }

    // Exact match only: no trimming, no case folding.
    static std::optional<ComputerAction> fromRawValue(QStringView raw);
    static const std::array<ComputerAction, 17> &allCases();
    // The raw values in declaration order.
    static QStringList allActions();

    QString rawValue() const;
    // The localised name shown in the action journal.
    QString historyTitle() const;
    // Actions that only read (the set the read-only mode allows).
    bool isReadAction() const;

private:
    Case m_case;
};

inline size_t qHash(ComputerAction action, size_t seed = 0)
{
    return qHash(int(ComputerAction::Case(action)), seed);
}
