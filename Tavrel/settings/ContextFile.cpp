/*
 * Moves the two editable texts between a file and memory. read() limits the size, loads the bytes
 * and hands them to parse(), which decides between the JSON object and plain text; write() stores
 * what encode() produces. Failures leave by exception, so a caller never gets half-read contents.
 */
#include "Tavrel/settings/ContextFile.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/TextUnits.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace ContextFile {

namespace {

BridgeError tooLarge()
{
    return BridgeError(L("Le fichier de contexte dépasse la taille maximale de 1 Mo."));
}

} // namespace

Contents parse(const QByteArray &bytes)
{
    if (bytes.size() > maximumSize)
        throw tooLarge();
    // Decoded before anything else: a file that is not UTF-8 must never
    // empty the context.
    const std::optional<QString> text = TextUnits::decodeUtf8(bytes);
    if (!text)
        throw BridgeError(L("Le fichier de contexte n’est pas un texte UTF-8."));

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Text that is not JSON, and JSON that is not an object, such as [1, 2], becomes the context
    // verbatim; the instructions stay absent.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return Contents{std::nullopt, *text};

    const QJsonObject object = document.object();
    Contents contents;
    const QJsonValue instructions = object.value(QLatin1String("instructions"));
    if (instructions.isString())
        contents.instructions = instructions.toString();

    const bool hasContext = object.contains(QLatin1String("context"));
    const bool hasGlobalContext = object.contains(QLatin1String("globalContext"));
    if (!hasContext && !hasGlobalContext) {
        // A file that carries only instructions says nothing about the
        // context; its JSON text is no context either.
        if (!object.contains(QLatin1String("instructions")))
            contents.context = *text;
        return contents;
    }
    // "context" wins when both keys exist. A value that is not a string, as in {"context": 5},
    // makes the whole file text the context.
    const QJsonValue context = object.value(QLatin1String(hasContext ? "context" : "globalContext"));
    contents.context = context.isString() ? context.toString() : *text;
    return contents;
}

Contents read(const QString &path)
{
    const QFileInfo info(path);
    // Checked before reading so that an oversized file gets the translated size message instead of
    // a FileError.
    if (info.isFile() && info.size() > maximumSize)
        throw tooLarge();
    std::optional<QByteArray> bytes;
    try {
        bytes = AtomicFile::readCapped(path, maximumSize);
    } catch (const FileError &) {
        // It grew past the limit while being read.
        if (QFileInfo(path).isFile() && QFileInfo(path).size() > maximumSize)
            throw tooLarge();
        throw;
    }
    // No bytes and no exception is reported as a missing file; an existing empty file goes on to
    // parse() and gives an empty context.
    if (!bytes)
        throw BridgeError(L("Le fichier « %@ » est introuvable.", info.fileName()));
    return parse(*bytes);
}

QByteArray encode(const QString &instructions, const QString &context)
{
    const QJsonObject object{
        {QStringLiteral("context"), context},
        {QStringLiteral("instructions"), instructions},
        {QStringLiteral("version"), 1},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

void write(const QString &path, const QString &instructions, const QString &context)
{
    // Mode 0600 lets only the file's owner read and write these personal texts.
    AtomicFile::write(path, encode(instructions, context), 0600);
}

QString defaultFileName()
{
    return QStringLiteral("Tavrel - ") + L("Contexte") + QStringLiteral(".json");
}

} // namespace ContextFile
