/*
 * Resolves the bundled pages' file paths against one folder and returns fixed publisher values.
 * path() goes through folder() on each call, so an override applies to the next path built, not to
 * content a caller has loaded already.
 */
#include "Tavrel/settings/AboutResources.h"

namespace {

std::optional<QString> &aboutFolderOverride()
{
    static std::optional<QString> folder;
    return folder;
}

} // namespace

namespace AboutResources {

QString folder()
{
    return aboutFolderOverride().value_or(QStringLiteral(":/about"));
}

void setFolderForTesting(std::optional<QString> folder)
{
    // An empty optional removes the override, and folder() falls back to the resource folder.
    aboutFolderOverride() = std::move(folder);
}

QString path(const QString &fileName)
{
    return folder() + QLatin1Char('/') + fileName;
}

const QStringList &licenceDocuments()
{
    static const QStringList names{QStringLiteral("Codex-LICENSE"), QStringLiteral("Codex-NOTICE"),
                                   QStringLiteral("Codex-Ratatui-LICENSE")};
    return names;
}

QUrl publisherPrivacyUrl()
{
    return QUrl(QStringLiteral("https://rublane.invalid/confidentialite"));
}

QString publisherMail()
{
    return QStringLiteral("contact@rublane.invalid");
}

QUrl rightsInformationUrl()
{
    return QUrl(QStringLiteral("https://www.cnil.fr/fr/les-droits-pour-maitriser-vos-donnees-personnelles"));
}

} // namespace AboutResources
