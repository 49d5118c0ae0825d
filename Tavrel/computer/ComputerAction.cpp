/*
 * Translates between an action's case, its raw name, its journal title and its read-only flag
 * through one table. The case's number is the index into that table, so the enum and the table
 * must keep the same order and length.
 */
#include "Tavrel/computer/ComputerAction.h"

#include "Tavrel/platform/Localization.h"

namespace {

// A row is found by position, not by name: readFile has the value 3 and so reads infos[3]. A row
// out of place would give an action another's title and read flag.
struct ActionInfo {
    const char *raw;
    const char *historyTitle;
    // Decides what read-only mode allows, so true belongs only to actions that change nothing.
    bool read;
};

// Declaration order is the order of allActions() and of the planner schemas.
constexpr std::array<ActionInfo, 17> infos{{
    {"reply", "Réponse", true},
    {"listApps", "Consulter les applications", true},
    {"listFiles", "Lister les fichiers", true},
    {"readFile", "Lire un fichier", true},
    {"writeFile", "Modifier un fichier", false},
    {"runCommand", "Exécuter une commande", false},
    {"openApp", "Ouvrir une application", false},
    {"openURL", "Ouvrir une adresse web", false},
    {"inspectApp", "Lire une application", true},
    {"click", "Cliquer dans une application", false},
    {"clickPoint", "Cliquer dans une application", false},
    {"scroll", "Faire défiler une application", false},
    {"typeText", "Écrire dans une application", false},
    {"key", "Envoyer une touche", false},
    {"screenshot", "Capturer l’écran", true},
    {"homeStatus", "Lire les actions Maison", true},
    {"homeAction", "Action Maison", false},
}};

} // namespace

// Tries the cases in turn; an unknown or empty name, or "ReadFile" for "readFile", gives nothing.
std::optional<ComputerAction> ComputerAction::fromRawValue(QStringView raw)
{
    for (const ComputerAction action : allCases()) {
        if (raw == QLatin1String(infos[size_t(action.m_case)].raw))
            return action;
    }
    return std::nullopt;
}

const std::array<ComputerAction, 17> &ComputerAction::allCases()
{
    // Built on the first call, then shared, so callers can keep the reference.
    static const std::array<ComputerAction, 17> cases{reply,    listApps, listFiles,  readFile,   writeFile,  runCommand,
                                                 openApp,  openURL,  inspectApp, click,      clickPoint, scroll,
                                                 typeText, key,      screenshot, homeStatus, homeAction};
    return cases;
}

QStringList ComputerAction::allActions()
{
    QStringList list;
    for (const ActionInfo &info : infos)
        list.append(QString::fromLatin1(info.raw));
    return list;
}

QString ComputerAction::rawValue() const
{
    return QString::fromLatin1(infos[size_t(m_case)].raw);
}

QString ComputerAction::historyTitle() const
{
    return L(infos[size_t(m_case)].historyTitle);
}

bool ComputerAction::isReadAction() const
{
    return infos[size_t(m_case)].read;
}
