#include "Tavrel/schedule/ScheduleService.h"

#include "Tavrel/library/BridgeError.h"
#include "Tavrel/library/Localization.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/ChildProcess.h"
#include "Tavrel/platform/DataPaths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef TAVREL_INSTALLED_EXECUTABLE
#define TAVREL_INSTALLED_EXECUTABLE "/usr/bin/tavrel"
#endif

namespace {

using namespace std::chrono_literals;

struct Seams {
    QString systemctl;
    QString executable;
    QString installedLocation;
    std::chrono::milliseconds deadline{0};
};

Seams &seams()
{
    static Seams values;
    return values;
}

QString systemctlPath()
{
    return seams().systemctl.isEmpty() ? QStringLiteral("/usr/bin/systemctl") : seams().systemctl;
}

QString executablePath()
{
    return seams().executable.isEmpty() ? QCoreApplication::applicationFilePath() : seams().executable;
}

QString installedLocation()
{
    return seams().installedLocation.isEmpty() ? QStringLiteral(TAVREL_INSTALLED_EXECUTABLE)
                                               : seams().installedLocation;
}

// Whether `systemctl --user <arguments>` ran and exited 0. A program that
// cannot be started counts as a failure, and so does one past its deadline.
bool systemctl(const QStringList &arguments)
{
    ChildProcess::Options options;
    options.program = systemctlPath();
    options.arguments = QStringList{QStringLiteral("--user")} + arguments;
    const auto deadline = seams().deadline.count() > 0 ? seams().deadline : std::chrono::milliseconds(30s);
    try {
        const ChildProcess::Result result =
            ChildProcess::run(options, {}, ChildProcess::Clock::now() + deadline, 1024 * 1024, Cancellation::Token(),
                              ChildProcess::OverLimit::truncate);
        return result.exit.succeeded();
    } catch (const std::exception &) {
        return false;
    }
}

bool hasControlCharacter(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// One word of a command line as systemd reads it: in double quotes, with
// its specifiers and variables written literally.
QString quoted(const QString &word)
{
    QString result = QStringLiteral("\"");
    for (const QChar c : word) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
            result += QLatin1Char('\\');
        else if (c == QLatin1Char('%'))
            result += QLatin1Char('%');
        else if (c == QLatin1Char('$'))
            result += QLatin1Char('$');
        result += c;
    }
    return result + QLatin1Char('"');
}

// The words of an ExecStart value; nothing on an open quote or a bad escape.
std::optional<QStringList> splitCommand(QStringView value)
{
    QStringList words;
    qsizetype i = 0;
    while (i < value.size()) {
        if (value[i].isSpace()) {
            ++i;
            continue;
        }
        QString word;
        const bool inQuotes = value[i] == QLatin1Char('"');
        if (inQuotes)
            ++i;
        bool closed = !inQuotes;
        while (i < value.size()) {
            const QChar c = value[i];
            if (inQuotes && c == QLatin1Char('"')) {
                closed = true;
                ++i;
                break;
            }
            if (!inQuotes && c.isSpace())
                break;
            if (c == QLatin1Char('\\')) {
                if (i + 1 >= value.size())
                    return std::nullopt;
                word += value[i + 1];
                i += 2;
                continue;
            }
            if ((c == QLatin1Char('%') || c == QLatin1Char('$')) && i + 1 < value.size() && value[i + 1] == c) {
                word += c;
                i += 2;
                continue;
            }
            word += c;
            ++i;
        }
        if (!closed)
            return std::nullopt;
        words.append(word);
    }
    if (words.isEmpty())
        return std::nullopt;
    return words;
}

void removeUnitFile()
{
    const QByteArray path = QFile::encodeName(ScheduleService::unitPath());
    if (::remove(path.constData()) != 0 && errno != ENOENT)
        throw BridgeError(QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

QString ScheduleService::unitPath()
{
    return DataPaths::configHome() + QStringLiteral("/systemd/user/") + QLatin1String(unitName);
}

bool ScheduleService::installed()
{
    return QFileInfo(unitPath()).isFile();
}

std::optional<QString> ScheduleService::unitText(const QString &executable)
{
    if (executable.isEmpty() || hasControlCharacter(executable))
        return std::nullopt;
    return QStringLiteral("[Unit]\n"
                          "Description=Tavrel : tâches programmées\n"
                          "\n"
                          "[Service]\n"
                          "Type=simple\n"
                          "ExecStart=") +
           quoted(executable) +
           QStringLiteral(" --scheduler\n"
                          "Restart=always\n"
                          "RestartSec=30\n"
                          "Nice=10\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=default.target\n");
}

std::optional<QStringList> ScheduleService::execStart(const QString &unitText)
{
    const QLatin1String key("ExecStart=");
    for (const QString &line : unitText.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(key))
            return splitCommand(QStringView(trimmed).mid(key.size()));
    }
    return std::nullopt;
}

void ScheduleService::enable()
{
    const std::optional<QString> text = unitText(executablePath());
    if (!text)
        throw BridgeError(L("Application introuvable."));
    try {
        AtomicFile::ensureFolder(QFileInfo(unitPath()).absolutePath(), 0755);
        AtomicFile::write(unitPath(), text->toUtf8(), 0644);
    } catch (const FileError &error) {
        throw BridgeError(error.description());
    }
    const QString unit = QLatin1String(unitName);
    if (systemctl({QStringLiteral("daemon-reload")}) &&
        systemctl({QStringLiteral("enable"), QStringLiteral("--now"), unit}))
        return;
    // A unit file without a running worker would make the application stop
    // running due tasks itself: leave nothing installed.
    systemctl({QStringLiteral("disable"), QStringLiteral("--now"), unit});
    try {
        removeUnitFile();
    } catch (const BridgeError &) {
    }
    systemctl({QStringLiteral("daemon-reload")});
    throw BridgeError(L("Le service en arrière-plan n’a pas démarré."));
}

void ScheduleService::disable()
{
    const QString unit = QLatin1String(unitName);
    systemctl({QStringLiteral("disable"), QStringLiteral("--now"), unit});
    if (systemctl({QStringLiteral("is-active"), QStringLiteral("--quiet"), unit}))
        throw BridgeError(L("Le service en arrière-plan n’a pas pu être arrêté."));
    if (!AtomicFile::exists(unitPath()))
        return;
    removeUnitFile();
    systemctl({QStringLiteral("daemon-reload")});
}

void ScheduleService::refreshInstalledLocation()
{
    const QString executable = executablePath();
    // A development copy never takes the service over.
    if (executable != installedLocation() || !installed())
        return;
    std::optional<QByteArray> bytes;
    try {
        bytes = AtomicFile::readCapped(unitPath(), 1024 * 1024);
    } catch (const FileError &error) {
        throw BridgeError(error.description());
    }
    if (!bytes)
        return;
    const std::optional<QStringList> command = execStart(QString::fromUtf8(*bytes));
    if (!command)
        throw BridgeError(L("Le service en arrière-plan est illisible."));
    if (!command->mid(1).contains(QStringLiteral("--scheduler")) || command->first() == executable)
        return;
    disable();
    enable();
}

void ScheduleService::setSystemctlPathForTesting(const QString &path)
{
    seams().systemctl = path;
}

void ScheduleService::setExecutablePathForTesting(const QString &path)
{
    seams().executable = path;
}

void ScheduleService::setInstalledLocationForTesting(const QString &path)
{
    seams().installedLocation = path;
}

void ScheduleService::setCommandDeadlineForTesting(std::chrono::milliseconds deadline)
{
    seams().deadline = deadline;
}
