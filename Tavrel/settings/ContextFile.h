#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The file that carries the assistant instructions and the global personal
// context out of the application and back in: one UTF-8 JSON object
// {"context", "instructions", "version": 1}. A plain-text or Markdown file
// is read whole as the context.
namespace ContextFile {

// Larger files are refused before anything is read into the editors.
inline constexpr qint64 maximumSize = 1'000'000;

// What a file gives; an absent field leaves the edited text as it is.
struct Contents {
    std::optional<QString> instructions;
    std::optional<QString> context;
    bool operator==(const Contents &) const = default;
};

// The reading rules over the file's bytes. Throws BridgeError when the
// bytes are not UTF-8 or exceed maximumSize.
Contents parse(const QByteArray &bytes);
// Reads and parses the file. Throws BridgeError (missing, too large, not
// UTF-8) or FileError (the system's own reason).
Contents read(const QString &path);

// The pretty-printed object with sorted keys, as the writer emits it.
QByteArray encode(const QString &instructions, const QString &context);
// Replaces the file at `path` atomically. Throws FileError.
void write(const QString &path, const QString &instructions, const QString &context);

// "Tavrel - Contexte.json", the middle word in the interface language.
QString defaultFileName();

} // namespace ContextFile
