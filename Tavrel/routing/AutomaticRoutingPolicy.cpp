/*
 * Maps the three policies to and from the text kept in the preferences, and to their translated
 * wording. The function current reads the stored text and passes it to fromRawValue, which
 * compares it with the rawValue of the entries of allCases; a text that matches none ends as
 * balanced.
 */
#include "Tavrel/routing/AutomaticRoutingPolicy.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"

std::optional<AutomaticRoutingPolicy> AutomaticRoutingPolicy::fromRawValue(QStringView raw)
{
    for (AutomaticRoutingPolicy policy : allCases()) {
        if (raw == policy.rawValue())
            return policy;
    }
    return std::nullopt;
}

const QList<AutomaticRoutingPolicy> &AutomaticRoutingPolicy::allCases()
{
    // A policy absent from this list cannot be read back from the preferences, since fromRawValue
    // searches nothing else.
    static const QList<AutomaticRoutingPolicy> cases{balanced, localFirst, localOnly};
    return cases;
}

AutomaticRoutingPolicy AutomaticRoutingPolicy::current()
{
    return current(Preferences::standard());
}

AutomaticRoutingPolicy AutomaticRoutingPolicy::current(const Preferences &preferences)
{
    const std::optional<QString> stored = preferences.string(QString::fromLatin1(preferenceKey));
    if (!stored)
        return balanced;
    return fromRawValue(*stored).value_or(balanced);
}

// These strings are what saved preferences are compared with: if one were renamed, an earlier
// choice would no longer be recognised and would turn into balanced.
QString AutomaticRoutingPolicy::rawValue() const
{
    switch (m_case) {
    case balanced:
        return QStringLiteral("balanced");
    case localFirst:
        return QStringLiteral("localFirst");
    case localOnly:
        return QStringLiteral("localOnly");
    }
    // Reached only by a value outside the enumeration, for example from a cast.
    return QStringLiteral("balanced");
}

QString AutomaticRoutingPolicy::title() const
{
    switch (m_case) {
    case balanced:
        return L("Équilibré");
    case localFirst:
        return L("Privilégier le modèle local");
    case localOnly:
        return L("Rester sur cet ordinateur");
    }
    return {};
}

QString AutomaticRoutingPolicy::detail() const
{
    switch (m_case) {
    case balanced:
        return L("Le modèle local pour les demandes courtes ; un service connecté pour les autres tâches. "
                 "Le choix reste visible.");
    case localFirst:
        return L("Le modèle local est privilégié lorsque le contexte le permet. Un service externe peut être "
                 "utilisé pour les demandes complexes.");
    case localOnly:
        return L("En mode Auto, aucun message n’est envoyé à un service externe. Si le modèle local est "
                 "indisponible ou le contexte trop long, Tavrel vous le signale.");
    }
    return {};
}
