// The checks of a downloaded package: digest, archive, contents, control.
#include "Tavrel/updates/TavrelUpdateSecurity.h"

#include "Tavrel/platform/ChildProcess.h"
#include "Tavrel/platform/FileError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace TavrelUpdateSecurity {

namespace {

// Takes the code as an argument because it may come from a ChildProcessError and not from the
// current errno.
FileError systemError(int error)
{
    return FileError(QString::fromLocal8Bit(std::strerror(error)));
}

// The fields of a Debian control file (first paragraph), continuation lines
// ignored.
QHash<QString, QString> controlFields(const QByteArray &text)
{
    // Splits each line at its first colon, so \"Version: 1.2.0-43\" gives \"Version\" and
    // \"1.2.0-43\", and a value may contain colons itself. The first empty line ends the
    // paragraph, lines without a name are skipped, and a repeated field keeps its last value.
    QHash<QString, QString> fields;
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            break;
        if (line.startsWith(' ') || line.startsWith('\t'))
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        fields.insert(QString::fromUtf8(line.left(colon)), QString::fromUtf8(line.mid(colon + 1).trimmed()));
    }
    return fields;
}

} // namespace

QString dpkgDeb()
{
    return QStringLiteral("/usr/bin/dpkg-deb");
}

// Reads the file in pieces of 1 MiB, so memory use does not grow with the package and cancellation
// is noticed between pieces. The result is lower-case hex, and verifyDownload() compares it with
// the manifest's text case-sensitively.
QString hash(const QString &path, Cancellation::Token cancellation)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(file.errorString());
    QCryptographicHash digest(QCryptographicHash::Sha256);
    QByteArray piece(1 << 20, Qt::Uninitialized);
    while (true) {
        const qint64 read = file.read(piece.data(), piece.size());
        if (read < 0)
            throw FileError(file.errorString());
        if (read == 0)
            break;
        cancellation.throwIfCancelled();
        digest.addData(QByteArrayView(piece.constData(), read));
    }
    return QString::fromLatin1(digest.result().toHex());
}

void verifyDownload(const QString &path, const TavrelUpdateManifest &manifest, Cancellation::Token cancellation)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        throw systemError(errno);
    // The digest is only worth computing for a file of the announced size.
    if (qint64(info.st_size) == manifest.bytes && hash(path, cancellation) == manifest.sha256)
        return;
    refuse();
}

// Runs a tool for its exit status alone. A failed launch is reported as a FileError with the
// system's reason, while other child process errors and an unsuccessful exit end in refuse().
void checkProcess(const QString &program, const QStringList &arguments, bool ignoreCancellation,
                  Cancellation::Token cancellation, std::chrono::milliseconds deadline)
{
    ChildProcess::Options options;
    options.program = program;
    options.arguments = arguments;
    options.grace = std::chrono::milliseconds(100);
    options.drain = std::chrono::milliseconds(100);
    // Computed once, so draining the output and waiting for the exit share a single time budget.
    const ChildProcess::Deadline end = ChildProcess::Clock::now() + deadline;
    ChildProcess::Exit exit;
    try {
        // An empty token detaches the child from the caller's cancellation, leaving the deadline
        // to bound it.
        ChildProcess child(options, ignoreCancellation ? Cancellation::Token() : cancellation);
        // The tool gets end of input at once instead of waiting for data that never comes.
        child.closeInput();
        QByteArray discarded;
        // Drained so a talkative tool never blocks on a full pipe.
        while (child.read(discarded, std::chrono::milliseconds(50), end, 1 << 20))
            discarded.clear();
        exit = child.waitForExit(end);
    } catch (const ChildProcessError &error) {
        if (error.kind() == ChildProcessError::Kind::launchFailed)
            throw systemError(error.systemError());
        refuse();
    }
    if (!exit.succeeded())
        refuse();
}

// Unpacks the package into a temporary folder beside it, then compares its control fields with the
// manifest. The folder is removed on return and on each exception thrown after its creation.
void verifyPublisher(const QString &path, const TavrelUpdateManifest &manifest, Cancellation::Token cancellation)
{
    // The whole archive must decompress, not only the parts read below.
    checkProcess(dpkgDeb(), {QStringLiteral("--fsys-tarfile"), path}, false, cancellation);

    const QString volume = QFileInfo(path).absolutePath() + QStringLiteral("/VerifiedVolume");
    const QByteArray native = QFile::encodeName(volume);
    // mkdir fails if the folder already exists, so leftovers are never mixed with this extraction.
    // CleanUp is declared after it succeeds and therefore never removes a folder this call did not
    // create.
    if (::mkdir(native.constData(), 0700) != 0)
        throw systemError(errno);
    struct CleanUp {
        QString folder;
        ~CleanUp() { QDir(folder).removeRecursively(); }
    } cleanUp{volume};

    const QString control = volume + QStringLiteral("/DEBIAN");
    const QString root = volume + QStringLiteral("/root");
    checkProcess(dpkgDeb(), {QStringLiteral("--control"), path, control}, false, cancellation);
    checkProcess(dpkgDeb(), {QStringLiteral("--extract"), path, root}, false, cancellation);
    cancellation.throwIfCancelled();

    struct stat program {};
    // lstat does not follow links, so a symbolic link at the program's path fails the regular file
    // test below.
    if (::lstat(QFile::encodeName(root + QStringLiteral("/usr/bin/tavrel")).constData(), &program) != 0)
        throw systemError(errno);
    if (!S_ISREG(program.st_mode))
        refuse();

    QFile controlFile(control + QStringLiteral("/control"));
    if (!controlFile.open(QIODevice::ReadOnly))
        throw FileError(controlFile.errorString());
    const QHash<QString, QString> fields = controlFields(controlFile.read(1'000'000));
    // A missing field reads as an empty string and fails the comparison.
    if (fields.value(QStringLiteral("Package")) != QLatin1String("tavrel"))
        refuse();
    // The package version must join both manifest fields: version 1.2.0 with build 43 requires
    // exactly \"1.2.0-43\".
    if (fields.value(QStringLiteral("Version")) !=
        manifest.version + QLatin1Char('-') + QString::number(manifest.build))
        refuse();
    if (fields.value(QStringLiteral("Architecture")) != manifest.architecture)
        refuse();
}

} // namespace TavrelUpdateSecurity
