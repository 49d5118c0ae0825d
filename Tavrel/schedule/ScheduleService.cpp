/*
 * Installs, inspects and removes a systemd user unit by writing its file and running systemctl.
 * The calls that do the work take a Settings value, which settings() fills from defaults and from
 * process-wide test overrides. unitText() produces the file's content, while execStart() and
 * unitAddresses() read it back, so the writer and the readers must agree on quoting and on the
 * variable names. After the file is written or removed, daemon-reload has to follow, because the
 * manager otherwise keeps the definition it loaded before.
 */
#include "Tavrel/schedule/ScheduleService.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/ChildProcess.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/engines/ProviderEndpoint.h"

#include <QRegularExpression>
#include <QUrl>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef TAVREL_INSTALLED_EXECUTABLE
// refreshInstalledLocation() compares the running executable with this path before it takes over a
// unit written by another copy. A build can define its own path beforehand.
#define TAVREL_INSTALLED_EXECUTABLE "/usr/bin/tavrel"
#endif

namespace {

using namespace std::chrono_literals;

// No lock guards these values, so a test sets them before another thread can call settings().
struct Seams {
    QString systemctl;
    QString executable;
    QString installedLocation;
    std::chrono::milliseconds deadline{0};
};

// Built on the first call, so the order in which static objects are initialised does not matter.
Seams &seams()
{
    static Seams values;
    return values;
}

// With `succeeded` false, an empty `failure` means that the command ran and exited with an error,
// and `output` may say why. A filled one means that it never ended by itself, or that enableWith()
// found a better reason.
struct SystemctlRun {
    bool succeeded = false; // ran before its deadline and exited 0
    QString output;         // its standard output and error, merged
    QString failure;        // why it did not run to its end, when it did not
};

// `systemctl --user <arguments>`. A program that cannot be started counts as
// a failure, and so does one past its deadline; a cancelled one throws.
SystemctlRun runSystemctl(const ScheduleService::Settings &settings, const QStringList &arguments,
                          Cancellation::Token token = {})
{
    ChildProcess::Options options;
    options.program = settings.systemctl;
    options.arguments = QStringList{QStringLiteral("--user")} + arguments;
    // systemctl reports its errors on standard error, and startFailure() searches for them in
    // `output`.
    options.mergeErrorIntoOutput = true;
    try {
        // The deadline is counted from here, so each command gets the whole of it. An enableWith()
        // that goes through its six commands can therefore wait up to about six times 30 s with
        // the default.
        const ChildProcess::Result result =
            ChildProcess::run(options, {}, ChildProcess::Clock::now() + settings.deadline, 1024 * 1024,
                              std::move(token), ChildProcess::OverLimit::truncate);
        return {result.exit.succeeded(), QString::fromUtf8(result.output), {}};
    } catch (const CancellationError &) {
        // Passed on before the handlers below, so that the caller sees a cancellation and not a
        // failed command.
        throw;
    } catch (const ChildProcessError &error) {
        if (error.kind() == ChildProcessError::Kind::timedOut)
            return {false, {}, L("La commande systemctl n’a pas répondu à temps.")};
        return {false, {}, L("La commande systemctl n’a pas pu être lancée.")};
    } catch (const std::exception &) {
        return {false, {}, L("La commande systemctl n’a pas pu être lancée.")};
    }
}

// For steps where only yes or no matters: the output and the reason are dropped, and no token is
// passed, so the wait ends only with the command or its deadline.
bool systemctl(const ScheduleService::Settings &settings, const QStringList &arguments)
{
    return runSystemctl(settings, arguments).succeeded;
}

// Why the service did not start, from the command that failed: the user's
// service manager missing says what is missing, else systemd's own first
// line.
QString startFailure(const SystemctlRun &run)
{
    // A reason that is already set wins over the output; the empty branch below only skips the
    // search.
    QString reason = run.failure;
    if (!reason.isEmpty()) {
    } else if (run.output.contains(QLatin1String("Failed to connect to bus")) ||
               run.output.contains(QLatin1String("Failed to connect to user scope bus")) ||
               run.output.contains(QLatin1String("$DBUS_SESSION_BUS_ADDRESS")) ||
               run.output.contains(QLatin1String("XDG_RUNTIME_DIR"))) {
        reason = L("Aucun gestionnaire systemd de session n’est joignable pour votre compte.");
    } else {
        // systemd prints what enable did ("Created symlink …") before the
        // start's failure: only a line that says why counts.
        const QStringList lines = run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The first line left after the skipped ones is taken. From "Created symlink …" followed
        // by "Job failed", the reason is "Job failed".
        for (const QString &line : lines) {
            if (line.startsWith(QLatin1String("Created symlink")) || line.startsWith(QLatin1String("Removed ")))
                continue;
            // Cut to 300 characters to keep the message short whatever the manager printed.
            reason = line.trimmed().left(300);
            break;
        }
    }
    const QString sentence = L("Le service en arrière-plan n’a pas démarré.");
    return reason.isEmpty() ? sentence : sentence + QLatin1Char(' ') + reason;
}

// Why the manager could not run the unit, from `systemctl --user show -p
// Result,ExecMainStatus`, in our words; empty when it does not say.
QString managerReason(const QString &shown, const QString &executable)
{
    // A property that is missing keeps these start values, and a status that is not a number reads
    // as 0, so neither leads to a reason by itself.
    QString result;
    int status = 0;
    for (const QString &line : shown.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Properties are found by name, not by position. "ExecMainStatus=203" loses its first 15
        // characters and gives 203.
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("Result=")))
            result = trimmed.mid(7);
        else if (trimmed.startsWith(QLatin1String("ExecMainStatus=")))
            status = trimmed.mid(15).toInt();
    }
    // 203 is systemd's EXIT_EXEC: the program could not be executed.
    if (status == 203)
        return L("Le programme %@ n’a pas pu être lancé.", executable);
    // Tested after the status, because a program that could not be executed also ends with the
    // result "exit-code" and would get this vaguer message.
    if (result == QLatin1String("exit-code") || result == QLatin1String("signal") ||
        result == QLatin1String("core-dump"))
        return L("Le service s’est arrêté aussitôt après son lancement.");
    return {};
}

// Characters a quoted command word cannot hold as they are: systemd would
// read the backslash and the quote as escapes, a control character breaks
// the line, and systemd refuses an executable name holding an apostrophe.
bool unusableInUnit(const QString &path)
{
    // A space and "%" are accepted, since quoted() takes care of both. An empty text passes too,
    // so unitText() tests for that separately.
    return std::any_of(path.cbegin(), path.cend(), [](QChar c) {
        return c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('\\') ||
               c.category() == QChar::Other_Control;
    });
}

// Shared by the code that writes addresses and the code that reads them, so both accept the same
// names. At least one character must stand in the middle: TAVREL_CHAT_BASE_URL matches,
// TAVREL_BASE_URL does not.
const QRegularExpression &serviceAddressName()
{
    static const QRegularExpression pattern(QStringLiteral("^TAVREL_[A-Z0-9_]+_BASE_URL$"));
    return pattern;
}

// One word of a command line as systemd reads it: in double quotes, "%"
// doubled so that no specifier is expanded. The program's word gets no
// variable expansion, so "$" stays as it is.
QString quoted(const QString &word)
{
    // Quotes and backslashes are not escaped here, so the caller must first have refused them with
    // unusableInUnit(). The path /opt/50% off/tavrel becomes "/opt/50%% off/tavrel".
    QString result = QStringLiteral("\"");
    for (const QChar c : word) {
        if (c == QLatin1Char('%'))
            result += QLatin1Char('%');
        result += c;
    }
    return result + QLatin1Char('"');
}

// The words of an ExecStart value; nothing on an open quote or a bad escape.
std::optional<QStringList> splitCommand(QStringView value)
{
    // Reads back what quoted() writes: "/opt/a b/tavrel" in quotes followed by --scheduler gives
    // two words, the first with its space and without its quotes.
    QStringList words;
    qsizetype i = 0;
    while (i < value.size()) {
        if (value[i].isSpace()) {
            ++i;
            continue;
        }
        QString word;
        // A quote opens a quoted word only at the word's start; further on in an unquoted word it
        // is an ordinary character.
        const bool inQuotes = value[i] == QLatin1Char('"');
        if (inQuotes)
            ++i;
        // An unquoted word may end with the text, but a quoted one must meet its closing quote.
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
            // Both characters are consumed at once, so an escaped quote never reaches the test
            // that closes the word. A backslash at the very end has nothing to escape and makes
            // the value invalid.
            if (c == QLatin1Char('\\')) {
                if (i + 1 >= value.size())
                    return std::nullopt;
                word += value[i + 1];
                i += 2;
                continue;
            }
            // Undoes the doubling done by quoted(): "50%%" gives "50%". A single percent sign is
            // kept as it is.
            if (c == QLatin1Char('%') && i + 1 < value.size() && value[i + 1] == c) {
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
    // A returned list holds at least one word, which lets callers use first() without a test.
    if (words.isEmpty())
        return std::nullopt;
    return words;
}

// The service addresses of a unit's Environment= lines.
QProcessEnvironment unitAddresses(const QString &unitText)
{
    // When a name occurs twice, the later entry replaces the earlier one.
    QProcessEnvironment addresses;
    const QLatin1String key("Environment=");
    for (const QString &line : unitText.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.startsWith(key))
            continue;
        // One line can carry several entries. A line that cannot be split adds none, and the
        // reading goes on with the next.
        const std::optional<QStringList> entries = splitCommand(QStringView(trimmed).mid(key.size()));
        for (const QString &entry : entries.value_or(QStringList())) {
            // Only the first "=" separates name and value, so a value that contains "=" stays
            // whole. An entry without a name or without "=" is skipped.
            const qsizetype equals = entry.indexOf(QLatin1Char('='));
            if (equals > 0 && serviceAddressName().match(entry.left(equals)).hasMatch())
                addresses.insert(entry.left(equals), entry.mid(equals + 1));
        }
    }
    return addresses;
}

// A file that is already gone counts as removed, so the rollback in enableWith() and a removal by
// someone else in the meantime raise no error.
void removeUnitFile(const ScheduleService::Settings &settings)
{
    const QByteArray path = QFile::encodeName(settings.unitPath);
    if (::remove(path.constData()) != 0 && errno != ENOENT)
        throw BridgeError(QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

// Each value falls back to its default separately, so a test can replace one and keep the others.
ScheduleService::Settings ScheduleService::settings()
{
    const Seams &set = seams();
    Settings settings;
    settings.unitPath = unitPath();
    settings.systemctl = set.systemctl.isEmpty() ? QStringLiteral("/usr/bin/systemctl") : set.systemctl;
    // applicationFilePath() needs the application object to exist already.
    settings.executable = set.executable.isEmpty() ? QCoreApplication::applicationFilePath() : set.executable;
    settings.installedLocation =
        set.installedLocation.isEmpty() ? QStringLiteral(TAVREL_INSTALLED_EXECUTABLE) : set.installedLocation;
    settings.deadline = set.deadline.count() > 0 ? set.deadline : std::chrono::milliseconds(30s);
    settings.environment = QProcessEnvironment::systemEnvironment();
    return settings;
}

QString ScheduleService::unitPath()
{
    return DataPaths::configHome() + QStringLiteral("/systemd/user/") + QLatin1String(unitName);
}

// A directory of that name does not count; a link to a file does.
bool ScheduleService::installed()
{
    return QFileInfo(unitPath()).isFile();
}

std::optional<QString> ScheduleService::unitText(const QString &executable, const QProcessEnvironment &environment)
{
    if (executable.isEmpty() || unusableInUnit(executable))
        return std::nullopt;
    QString addresses;
    QStringList names = environment.keys();
    // Sorted so that equal environments give identical bytes: refreshInstalledLocation() compares
    // the file with the current text to decide whether to write.
    names.sort();
    for (const QString &name : std::as_const(names)) {
        if (!serviceAddressName().match(name).hasMatch())
            continue;
        // An address refused below is left out and the unit is still written, whereas an unusable
        // executable path gives no text at all.
        const QString value = environment.value(name).trimmed();
        // Only what the application itself would use; never a character
        // that would need more than the quotes.
        if (value.isEmpty() || unusableInUnit(value) || value.contains(QLatin1Char(' ')) ||
            !ProviderEndpoint::acceptableBaseUrl(QUrl(value, QUrl::StrictMode)))
            continue;
        addresses += QStringLiteral("Environment=") + quoted(name + QLatin1Char('=') + value) + QLatin1Char('\n');
    }
    // refreshInstalledLocation() recognises the unit by the --scheduler argument, so the two must
    // change together. After the worker ends, the manager waits 30 s before it starts it again,
    // and status() does not report it as running during that wait.
    return QStringLiteral("[Unit]\n"
                          "Description=Tavrel : tâches programmées\n"
                          "\n"
                          "[Service]\n"
                          "Type=exec\n"
                          "ExecStart=") +
           quoted(executable) +
           QStringLiteral(" --scheduler\n"
                          "Restart=always\n"
                          "RestartSec=30\n"
                          "Nice=10\n") +
           addresses +
           QStringLiteral("\n"
                          "[Install]\n"
                          "WantedBy=default.target\n");
}

// Values are neither trimmed nor checked here, unlike in unitText(), so the list can hold an entry
// that the unit does not.
QStringList ScheduleService::serviceAddresses(const QProcessEnvironment &environment)
{
    QStringList entries;
    QStringList names = environment.keys();
    names.sort();
    for (const QString &name : std::as_const(names)) {
        if (serviceAddressName().match(name).hasMatch())
            entries.append(name + QLatin1Char('=') + environment.value(name));
    }
    return entries;
}

// The first matching line decides. The "=" belongs to the key, so a line such as "ExecStartPre="
// is not taken for it.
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

ScheduleService::Status ScheduleService::status()
{
    return status(settings());
}

ScheduleService::Status ScheduleService::status(const Settings &settings, Cancellation::Token token)
{
    token.throwIfCancelled();
    // The default Status means absent, and it is returned without starting systemctl.
    if (!QFileInfo(settings.unitPath).isFile())
        return {};
    const QString unit = QLatin1String(unitName);
    const SystemctlRun shown = runSystemctl(settings,
                                            {QStringLiteral("show"), QStringLiteral("-p"),
                                             QStringLiteral("ActiveState,SubState,Result,ExecMainStatus"), unit},
                                            std::move(token));
    if (!shown.succeeded) {
        if (!shown.failure.isEmpty())
            return {Status::State::notRunning, shown.failure};
        // The command ran but exited with an error, which is read as a manager that could not be
        // reached.
        return {Status::State::notRunning,
                L("Aucun gestionnaire systemd de session n’est joignable pour votre compte.")};
    }
    QString active;
    QString sub;
    for (const QString &line : shown.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("ActiveState=")))
            active = trimmed.mid(12);
        else if (trimmed.startsWith(QLatin1String("SubState=")))
            sub = trimmed.mid(9);
    }
    if (active == QLatin1String("active") && sub == QLatin1String("running"))
        return {Status::State::running, {}};
    QString program;
    // The program's path comes from the unit, because another copy of the application may have
    // written it. The lambda turns a read error into no value, so the state is still reported.
    if (const std::optional<QByteArray> bytes = [&settings] {
            try {
                return AtomicFile::readCapped(settings.unitPath, 1024 * 1024);
            } catch (const FileError &) {
                return std::optional<QByteArray>();
            }
        }()) {
        if (const std::optional<QStringList> command = execStart(QString::fromUtf8(*bytes)))
            program = command->first();
    }
    QString reason = managerReason(shown.output, program);
    // Used only when the manager gave no more exact reason. A unit in another state, such as
    // "activating", keeps an empty reason.
    if (reason.isEmpty() && (active == QLatin1String("inactive") || active.isEmpty()))
        reason = L("Le service est arrêté.");
    return {Status::State::notRunning, reason};
}

void ScheduleService::enable()
{
    enableWith(settings());
}

// Nothing is written until the path is known to fit a unit. From the write on, each step runs only
// if the one before succeeded, and a failed step leads to the rollback at the end.
void ScheduleService::enableWith(const Settings &settings)
{
    const QString &executable = settings.executable;
    if (executable.isEmpty())
        throw BridgeError(L("Application introuvable."));
    const std::optional<QString> text = unitText(executable, settings.environment);
    if (!text)
        throw BridgeError(L("Le chemin de l’application contient un caractère que le service ne peut pas utiliser."));
    try {
        AtomicFile::ensureFolder(QFileInfo(settings.unitPath).absolutePath(), 0755);
        AtomicFile::write(settings.unitPath, text->toUtf8(), 0644);
    } catch (const FileError &error) {
        throw BridgeError(error.description());
    }
    const QString unit = QLatin1String(unitName);
    // With Type=exec a program that cannot be executed fails the start
    // itself; one that ends at once shows as not active.
    SystemctlRun failed = runSystemctl(settings, {QStringLiteral("daemon-reload")});
    // `failed` holds the result of the latest step, even a successful one, so the rollback reports
    // the first step that went wrong.
    if (failed.succeeded) {
        failed = runSystemctl(settings, {QStringLiteral("enable"), QStringLiteral("--now"), unit});
        if (failed.succeeded) {
            failed = runSystemctl(settings, {QStringLiteral("is-active"), QStringLiteral("--quiet"), unit});
            if (failed.succeeded)
                return;
            // With --quiet there is no output to draw a reason from, so one is set here. A more
            // exact answer from the manager replaces it below.
            failed.failure = L("Le service s’est arrêté aussitôt après son lancement.");
        }
        // Asked before the rollback, which clears the unit's result.
        const SystemctlRun shown = runSystemctl(
            settings, {QStringLiteral("show"), QStringLiteral("-p"), QStringLiteral("Result,ExecMainStatus"), unit});
        if (shown.succeeded) {
            const QString reason = managerReason(shown.output, executable);
            if (!reason.isEmpty())
                failed.failure = reason;
        }
    }
    // A unit file without a running worker would make the application stop
    // running due tasks itself: leave nothing installed.
    systemctl(settings, {QStringLiteral("disable"), QStringLiteral("--now"), unit});
    // The file goes only after the unit was disabled, while the manager could still find it. A
    // removal error is dropped so that the caller learns why the start failed, not why the
    // clean-up did.
    try {
        removeUnitFile(settings);
    } catch (const BridgeError &) {
    }
    systemctl(settings, {QStringLiteral("daemon-reload")});
    throw BridgeError(startFailure(failed));
}

void ScheduleService::disable()
{
    disableWith(settings());
}

void ScheduleService::disableWith(const Settings &settings)
{
    const QString unit = QLatin1String(unitName);
    // The result is ignored, since the check that follows decides whether the unit is really
    // stopped.
    systemctl(settings, {QStringLiteral("disable"), QStringLiteral("--now"), unit});
    // Throwing before the removal keeps the file, so installed() stays true while the worker still
    // runs.
    if (systemctl(settings, {QStringLiteral("is-active"), QStringLiteral("--quiet"), unit}))
        throw BridgeError(L("Le service en arrière-plan n’a pas pu être arrêté."));
    if (!AtomicFile::exists(settings.unitPath))
        return;
    // If the removal throws, the reload is skipped: the file has not changed.
    removeUnitFile(settings);
    systemctl(settings, {QStringLiteral("daemon-reload")});
}

// A unit that already starts this program only gets its text updated. One that starts another
// program is stopped and installed anew, and only by the installed copy.
void ScheduleService::refreshInstalledLocation()
{
    // A copy that can be changed: addresses kept from the old unit are added to its environment
    // below.
    Settings set = settings();
    if (!QFileInfo(set.unitPath).isFile())
        return;
    const QString &executable = set.executable;
    std::optional<QByteArray> bytes;
    try {
        bytes = AtomicFile::readCapped(set.unitPath, 1024 * 1024);
    } catch (const FileError &error) {
        throw BridgeError(error.description());
    }
    if (!bytes)
        return;
    const std::optional<QStringList> command = execStart(QString::fromUtf8(*bytes));
    if (!command)
        throw BridgeError(L("Le service en arrière-plan est illisible."));
    // mid(1) leaves out the program itself. A unit whose arguments lack --scheduler does not have
    // the form unitText() writes and is left alone.
    if (!command->mid(1).contains(QStringLiteral("--scheduler")))
        return;
    // A start the user gave no address to (from the desktop's menu, or a
    // program the worker opened) says nothing of the worker's: the unit's
    // stay.
    if (serviceAddresses(set.environment).isEmpty()) {
        // Added to the settings and not to the text, so that both the update and the
        // reinstallation below carry them. unitText() checks them again like other addresses.
        const QProcessEnvironment kept = unitAddresses(QString::fromUtf8(*bytes));
        for (const QString &name : kept.keys())
            set.environment.insert(name, kept.value(name));
    }
    if (command->first() == executable) {
        // Written by an earlier build for this same program: brought up to
        // the current text, and the manager told.
        const std::optional<QString> current = unitText(executable, set.environment);
        // With identical bytes there is nothing to write or reload. When no text can be made, the
        // existing unit stays.
        if (!current || current->toUtf8() == *bytes)
            return;
        try {
            AtomicFile::write(set.unitPath, current->toUtf8(), 0644);
        } catch (const FileError &error) {
            throw BridgeError(error.description());
        }
        // A reload does not restart the unit, so a running worker continues with its old settings
        // until its next start.
        systemctl(set, {QStringLiteral("daemon-reload")});
        return;
    }
    // A development copy never takes the service over.
    if (executable != set.installedLocation)
        return;
    // Stopped first, because "enable --now" does not restart an active unit and the other copy's
    // worker would go on running. If stopping throws, the new unit is not written.
    disableWith(set);
    enableWith(set);
}

// Like the three setters below, this affects later settings() calls only; a Settings value already
// copied keeps what it has.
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
