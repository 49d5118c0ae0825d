/*
 * Turns the error code of a JSON parse into one localized sentence, with reason() choosing the
 * clause and sentence() wrapping it.
 */
#include "Tavrel/transfer/ExportReadError.h"

#include "Tavrel/platform/Localization.h"

namespace {

// Each clause starts in lower case and brings its own full stop, since it lands after the colon in
// sentence().
QString reason(QJsonParseError::ParseError error)
{
    switch (error) {
    case QJsonParseError::UnterminatedObject:
        return L("un objet est mal formé ou n’est pas fermé.");
    case QJsonParseError::MissingNameSeparator:
        return L("il manque « : » après un nom.");
    case QJsonParseError::UnterminatedArray:
        return L("une liste n’est pas fermée.");
    case QJsonParseError::MissingValueSeparator:
        return L("il manque une virgule entre deux valeurs.");
    case QJsonParseError::IllegalValue:
        return L("une valeur manque ou n’est pas valide.");
    case QJsonParseError::TerminationByNumber:
        return L("le fichier s’arrête au milieu d’un nombre.");
    case QJsonParseError::IllegalNumber:
        return L("un nombre n’est pas valide.");
    case QJsonParseError::IllegalEscapeSequence:
        return L("une séquence d’échappement n’est pas valide.");
    case QJsonParseError::IllegalUTF8String:
        return L("un texte n’est pas en UTF-8 valide.");
    case QJsonParseError::UnterminatedString:
        return L("un texte n’est pas fermé.");
    case QJsonParseError::MissingObject:
        return L("un objet manque après une virgule.");
    case QJsonParseError::DeepNesting:
        return L("le document est imbriqué trop profondément.");
    case QJsonParseError::DocumentTooLarge:
        return L("le document est trop volumineux.");
    case QJsonParseError::GarbageAtEnd:
        return L("des données suivent la fin du document.");
    // Reachable: documentRoot() in ExportReader.cpp also throws when the document is null without
    // a parse error.
    case QJsonParseError::NoError:
        break;
    }
    // Also covers a code that has no case above, so the sentence never ends at its colon.
    return L("le fichier n’est pas un document JSON.");
}

} // namespace

namespace ExportReadError {

QString sentence(const QJsonParseError &error)
{
    // In French, MissingValueSeparator gives "Export illisible : il manque une virgule entre deux
    // valeurs." The error's offset is left out.
    return L("Export illisible : %@", reason(error.error));
}

} // namespace ExportReadError
