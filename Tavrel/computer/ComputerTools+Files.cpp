// The actions that work in the working folder: listing, reading and writing
// files, and running commands.
#include "Tavrel/computer/ComputerTools.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/computer/ComputerCommand.h"
#include "Tavrel/computer/WorkspaceAccess.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/TextUnits.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 fileLimit = 1'000'000; // bytes read or written
constexpr qsizetype listLimit = 200;
constexpr qsizetype commandLimit = 12'000; // user-perceived characters
constexpr qint64 defaultLength = 3'500;
constexpr qint64 maximumLength = 16'000;

// Takes the code as an argument because callers close their descriptor first, and close() may
// overwrite errno.
[[noreturn]] void systemFailure(int code)
{
    throw FileError(QString::fromLocal8Bit(std::strerror(code)));
}

[[noreturn]] void tooLarge()
{
    throw BridgeError(L("Le fichier est trop volumineux."));
}

// Opens only a regular file, judged on the open descriptor, and reads at
// most one byte past the limit: a FIFO, a device or a growing file can
// neither block the run nor be read without bound.
QByteArray readRegularFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. O_NOFOLLOW refuses a link in the last path
    // component only; links among the parent folders are still followed.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0)
        systemFailure(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int code = errno;
        ::close(fd);
        systemFailure(code);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw BridgeError(L("Seuls les fichiers ordinaires peuvent être lus."));
    }
    // Turns an oversized file away before any reading. The loop below still counts for itself,
    // since the file can grow after fstat.
    if (info.st_size > fileLimit) {
        ::close(fd);
        tooLarge();
    }
    QByteArray bytes;
    bytes.reserve(qsizetype(info.st_size));
    char buffer[65536];
    while (bytes.size() <= fileLimit) {
        // With 1,000,000 bytes already held, want is 1: that extra byte is what tells a file of
        // exactly the limit from a longer one.
        const qint64 want = std::min<qint64>(sizeof buffer, fileLimit + 1 - bytes.size());
        const ssize_t count = ::read(fd, buffer, size_t(want));
        if (count < 0) {
            // A signal arrived before any data was read, so the same read is simply tried again.
            if (errno == EINTR)
                continue;
            const int code = errno;
            ::close(fd);
            systemFailure(code);
        }
        if (count == 0)
            break;
        bytes.append(buffer, count);
    }
    ::close(fd);
    if (bytes.size() > fileLimit)
        tooLarge();
    return bytes;
}

// Size, file type, system errors and invalid UTF-8 all surface as exceptions; writeFile relies on
// this to learn that the old content cannot be previewed.
QString readText(const QString &path)
{
    const std::optional<QString> text = TextUnits::decodeUtf8(readRegularFile(path));
    if (!text)
        throw BridgeError(L("Le fichier n’est pas un texte UTF-8."));
    return *text;
}

// Stops after listLimit names. Entries starting with a dot, "." and ".." among them, are skipped
// and do not count towards the 200.
QStringList visibleEntries(const QString &folder)
{
    DIR *directory = ::opendir(QFile::encodeName(folder).constData());
    if (!directory)
        systemFailure(errno);
    QStringList names;
    // readdir returns null both at the end and on failure; only errno tells the two apart, so it
    // must start at zero.
    errno = 0;
    // In the order the file system gives them: the planner sees what is there.
    while (names.size() < listLimit) {
        const dirent *entry = ::readdir(directory);
        if (!entry)
            break;
        if (entry->d_name[0] == '.')
            continue;
        names.append(QFile::decodeName(entry->d_name));
    }
    // Saved before closedir, which may change errno.
    const int code = errno;
    ::closedir(directory);
    // A full list means the loop ended on its own limit, not on a null entry, so errno says
    // nothing about a failure then.
    if (code != 0 && names.size() < listLimit)
        systemFailure(code);
    return names;
}

// Keeps the permission bits of the regular file being replaced, so a 0755 script stays executable;
// the mask drops the file type bits. Anything else, a new file included, gets 0644.
mode_t modeForReplacing(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode))
        return info.st_mode & 07777;
    return 0644;
}

} // namespace

// The root is fetched before the consent, so a run without a working folder fails with its own
// message instead of opening a dialog first.
QCoro::Task<ComputerToolResult> ComputerTools::listFiles(QJsonObject args, QString provider)
{
    const QString root = workingRoot();
    co_await authorizeFiles(provider);
    // A path that is absent or not a string means the working folder itself.
    const QString path = optionalString(QStringLiteral("path"), args).value_or(QStringLiteral("."));
    const QString folder = WorkspaceAccess::url(path, root);
    co_return ComputerToolResult{visibleEntries(folder).join(QLatin1Char('\n')), std::nullopt, std::nullopt};
}

// Returns a window of the text counted in user-perceived characters, not bytes. The whole file is
// read and decoded on each call, so fileLimit applies even when a short window is asked for.
QCoro::Task<ComputerToolResult> ComputerTools::readFile(QJsonObject args, QString provider)
{
    const QString root = workingRoot();
    co_await authorizeFiles(provider);
    const QString path = string(QStringLiteral("path"), args);
    const QString location = WorkspaceAccess::url(path, root);
    const QString text = readText(location);
    // A negative offset becomes 0, and so does one that is not a whole number, such as 2.5,
    // because integer() gives nothing for it.
    const qint64 offset = std::max<qint64>(0, integer(QStringLiteral("offset"), args).value_or(0));
    // Missing gives 3,500, 0 gives 1 and 50,000 gives 16,000.
    const qint64 length =
        std::clamp<qint64>(integer(QStringLiteral("length"), args).value_or(defaultLength), 1, maximumLength);
    // A text never has more graphemes than UTF-16 units, so capping at size + 1 loses no valid
    // position while keeping a huge offset within qsizetype: for 10 units, an offset of a billion
    // becomes 11.
    const qsizetype start = TextUnits::graphemeOffset(text, qsizetype(std::min<qint64>(offset, text.size() + 1)));
    const QStringView rest = QStringView(text).mid(start);
    co_return ComputerToolResult{TextUnits::graphemePrefix(rest, qsizetype(length)), std::nullopt, std::nullopt};
}

// Arguments, location and size are all checked before the approval, so a request that cannot
// succeed never bothers the user. The approval concerns this one change and its preview;
// authorizeFiles is not involved.
QCoro::Task<ComputerToolResult> ComputerTools::writeFile(QJsonObject args, QString provider)
{
    const QString root = workingRoot();
    const QString path = string(QStringLiteral("path"), args);
    const QString text = string(QStringLiteral("text"), args);
    const QString location = WorkspaceAccess::url(path, root);
    // The limit applies to encoded bytes: 600,000 times "é" makes 1,200,000 bytes and is refused.
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() > fileLimit)
        tooLarge();
    // Refused before asking: replacing a folder cannot succeed, and the
    // temporary file would be made beside it, outside the working folder.
    struct stat target {};
    const bool exists = ::stat(QFile::encodeName(location).constData(), &target) == 0;
    if (exists && S_ISDIR(target.st_mode))
        throw BridgeError(L("Un dossier ne peut pas être remplacé par un fichier."));
    // The old text stays empty unless readText succeeds below.
    Preview preview{QString(), text, std::nullopt};
    try {
        preview.before = readText(location);
    } catch (const std::exception &) {
        // A new file or a special one starts empty; an existing file that
        // cannot be shown must not look like a new one.
        if (exists && S_ISREG(target.st_mode))
            preview.note =
                L("Le fichier existant (%d octets) n’est pas affiché ; il sera remplacé.", qint64(target.st_size));
    }
    // Built from the resolved location and the provider, not from the new text, so the rule is
    // about the file rather than one particular content.
    const RememberedPermission rule =
        RememberedPermission::rule(QStringLiteral("writeFile"), location, provider, L("Modifier %@", location));
    // Named: g++ 12 leaks a task written inside co_await in a condition.
    auto approvalTask = approveAction(ComputerAction::writeFile, L("Modifier un fichier"), path, preview, rule);
    const bool approved = co_await std::move(approvalTask);
    if (!approved)
        throw CancellationError();
    m_cancellation.throwIfCancelled();
    // A link or folder changed while the dialog was open: what the user
    // approved is no longer what would be written.
    if (WorkspaceAccess::url(path, root) != location || QFileInfo(location).isDir())
        throw BridgeError(L("Veuillez relire la fenêtre avant d’agir."));
    // The mode is looked up now, not before the dialog, so a permission change made in the
    // meantime is kept. The bytes were encoded from the same text the preview showed.
    AtomicFile::write(location, bytes, modeForReplacing(location));
    co_return ComputerToolResult{L("Fichier enregistré : %@", path), std::nullopt, std::nullopt};
}

QCoro::Task<ComputerToolResult> ComputerTools::runCommand(QJsonObject args, QString provider)
{
    const QString root = workingRoot();
    const QString command = string(QStringLiteral("command"), args);
    // size() counts UTF-16 units and is never below the grapheme count, so the costly count runs
    // only for long commands. 6,500 emoji of two units each make 13,000 units but still pass.
    if (command.size() > commandLimit && TextUnits::graphemeCount(command) > commandLimit)
        tooLarge();
    const QString details = root + QStringLiteral("\n\n") + command + QStringLiteral("\n\n") +
                            L("La commande s’exécute avec les droits de votre compte sur cet ordinateur.");
    // Folder and command together form the target, so the same command in another folder does not
    // match this rule.
    const RememberedPermission rule = RememberedPermission::rule(
        QStringLiteral("command"), WorkspaceAccess::canonical(root) + QLatin1Char('\n') + command, provider,
        L("Commande identique dans %@", root));
    auto commandApproval =
        approveAction(ComputerAction::runCommand, L("Exécuter une commande"), details, std::nullopt, rule);
    const bool commandApproved = co_await std::move(commandApproval);
    if (!commandApproved)
        throw CancellationError();
    const ComputerCommand::Report report = co_await ComputerCommand::runReporting(command, root, m_cancellation);
    // Left for perform, which records the run as interrupted when the number is above zero.
    m_commandEndedProcesses = report.endedProcesses;
    co_return ComputerToolResult{report.text, std::nullopt, std::nullopt};
}
