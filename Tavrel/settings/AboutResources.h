#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// Where the about, release-notes and legal pages find their bundled files,
// and the publisher's release values, kept here and nowhere else.
namespace AboutResources {

// ":/about" unless a test points elsewhere.
QString folder();
void setFolderForTesting(std::optional<QString> folder);
// The path of a file of that folder.
QString path(const QString &fileName);

// The licence documents of the Codex agent, in the order the terms page
// lists them (base names; the files end in ".txt").
const QStringList &licenceDocuments();

inline constexpr const char *productName = "Tavrel";
inline constexpr const char *publisherName = "Rublane";
// The publisher's addresses. Release values the publisher provides; the
// ".invalid" placeholders open nothing real.
QUrl publisherPrivacyUrl();
QString publisherMail();
// The French data-protection authority's page on personal-data rights.
QUrl rightsInformationUrl();

} // namespace AboutResources
