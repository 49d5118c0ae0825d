#pragma once

#include <QString>

#include <optional>

// Qt's own texts (standard buttons, the file dialogs' "Enregistrer sous",
// "Tous les fichiers (*)", "Annuler") in the interface language: Qt's "qtbase"
// catalogue of that language, from the system's Qt translations (Debian
// package qt6-translations-l10n), installed on the application and replaced
// whenever the language changes. Widgets built later take it at once; those
// shown receive a LanguageChange event.
namespace QtTranslations {

// Follows the interface language from now on: its catalogue at once, and
// the new one at every change of the language (WindowLocale). Once, at
// start-up.
void install();
// Installs the catalogue of `code` ("fr", "de", ...) in place of the one
// installed before; English needs none. False when the system has no
// catalogue for it (Qt's texts then stay in English). Cheap when the
// language did not change.
bool follow(const QString &code);
// The code whose catalogue is installed; empty for none.
QString installed();
// The folder searched, in place of Qt's translations folder (tests).
void setFolderForTesting(std::optional<QString> folder);

} // namespace QtTranslations
