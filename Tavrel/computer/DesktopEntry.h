#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// One freedesktop desktop entry (a ".desktop" file), read by our own parser:
// the keys of its [Desktop Entry] group, localised names and the Exec line
// split into a program and its arguments without any shell.
struct DesktopEntry {
    // Larger files are not desktop entries anyone wrote by hand.
    static constexpr qint64 maximumFileSize = 1'000'000;

    QString filePath;
    QString type;
    QString name;                           // the untranslated Name
    QHash<QString, QString> localizedNames; // "fr", "fr_CA", "sr@latin" → Name[…]
    QString genericName;
    QString exec; // the string value, general escapes already undone
    QString tryExec;
    QString workingDirectory; // the Path key
    QString icon;
    QStringList categories;
    bool noDisplay = false;
    bool hidden = false;
    bool terminal = false;

    // Nothing when the bytes are not UTF-8 or hold no [Desktop Entry] group.
    static std::optional<DesktopEntry> parse(const QByteArray &content);
    // Reads at most maximumFileSize bytes; nothing for an unreadable,
    // oversized or malformed file.
    static std::optional<DesktopEntry> read(const QString &filePath);

    // The desktop-file identifier of a file found under an applications
    // folder: its path below that folder with "/" turned into "-", without
    // ".desktop".
    static QString identifier(const QString &applicationsFolder, const QString &filePath);

    // Name[ll_CC], then Name[ll], then Name, for a language such as "fr" or
    // "pt_BR".
    QString localizedName(const QString &language) const;

    // An application that may be shown and started: Type=Application, not
    // Hidden, an Exec line and, when TryExec is given, that program present.
    bool isLaunchable() const;
    bool tryExecSatisfied() const;

    // The command of the Exec line for opening without files: program first,
    // field codes expanded or removed as the freedesktop Desktop Entry rules say. Nothing
    // when the line is malformed or would need a shell (an unquoted
    // reserved character such as "|", ";", "$" or "~").
    std::optional<QStringList> command(const QString &language = {}) const;

    // The Exec line split into arguments with the quoting rules; field codes
    // left in place. Nothing for malformed or shell-dependent lines.
    static std::optional<QStringList> splitExec(const QString &exec);
};
