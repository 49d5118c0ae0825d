#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

class Preferences;

// The user's choice of how far Auto may leave this computer, stored as its
// identifier under the preference "automaticRoutingPolicy".
class AutomaticRoutingPolicy {
public:
    enum Case { balanced, localFirst, localOnly };

    constexpr AutomaticRoutingPolicy(Case value) : m_case(value) {}
    constexpr operator Case() const { return m_case; }

    static constexpr const char *preferenceKey = "automaticRoutingPolicy";

    // The policy whose identifier equals `raw` exactly; nothing otherwise.
    static std::optional<AutomaticRoutingPolicy> fromRawValue(QStringView raw);
    static const QList<AutomaticRoutingPolicy> &allCases();
    // Read anew on every call so that a change in the settings applies to the
    // next request; a missing or unknown value is balanced.
    static AutomaticRoutingPolicy current();
    static AutomaticRoutingPolicy current(const Preferences &preferences);

    QString rawValue() const;
    QString id() const { return rawValue(); }
    QString title() const;
    QString detail() const;

private:
    Case m_case;
};
