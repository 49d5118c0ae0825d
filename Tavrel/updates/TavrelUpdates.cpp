/*
 * Runs the self-update as three coroutines: a check fetches and judges the feed, a download
 * fetches and verifies the package, and an opening rechecks it before the desktop gets it. The
 * timer, network reports and the user all reach the check through check(), which fills
 * m_available; download() works from that and fills m_verifiedDownload, which openVerified()
 * needs. m_busy lets one check or download run at a time, while an opening is guarded by m_opening
 * alone. Each coroutine can outlive the manager, so it works on copies and looks at its QPointer
 * before publishing a result.
 */
#include "Tavrel/updates/TavrelUpdates.h"

#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/library/DecodingError.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/DesktopOpener.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/NumericText.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/SystemVersion.h"
#include "Tavrel/sync/ZefraNetwork.h"
#include "Tavrel/updates/TavrelInstalledPackage.h"
#include "Tavrel/updates/TavrelUpdateSecurity.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QUrl>
#include <QUuid>
#include <QtConcurrent>

#include <QCoroFuture>

#include <sys/stat.h>

namespace {

const QString automaticKey = QStringLiteral("updateAutomaticChecks");
// Written when a check starts, whatever its result, and read by checkIfDue() to space the
// automatic checks.
const QString lastAttemptKey = QStringLiteral("updateLastAttempt");
// Written only after a check succeeds; it restores m_lastCheck at the next launch.
const QString lastSuccessKey = QStringLiteral("updateLastSuccess");

// A missing text and an unreadable one give the same empty result, so a damaged entry counts as no
// date at all.
std::optional<QDateTime> storedDate(const QString &key)
{
    const std::optional<QString> text = Preferences::standard().string(key);
    if (!text)
        return std::nullopt;
    const QDateTime date = QDateTime::fromString(*text, Qt::ISODateWithMs);
    if (!date.isValid())
        return std::nullopt;
    return date;
}

void storeDate(const QString &key, const QDateTime &date)
{
    Preferences::standard().set(key, date.toUTC().toString(Qt::ISODateWithMs));
}

// The publisher's key: Base64 text, blanks and line breaks around it allowed.
std::optional<QByteArray> bundledPublicKey()
{
    QFile file(TavrelUpdateConfiguration::publicKeyPath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Trimming is needed because strictBase64() refuses even a final line break. The decoded
    // length is not tested here; parse() demands 32 bytes.
    const QByteArray text = file.read(4096).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return TavrelUpdateSecurity::strictBase64(text);
}

// Every folder made on the way gets 0700, whatever the umask says.
bool makePrivateFolders(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    QStringList missing;
    QString current = clean;
    // Climbs from the wanted folder to the first one that exists, putting each missing one in
    // front so that parents are made first. With only /a present, /a/b/c gives /a/b, then /a/b/c.
    // Folders that already exist are not in the list and keep their mode.
    while (!current.isEmpty() && !QFileInfo::exists(current)) {
        missing.prepend(current);
        const QString parent = QFileInfo(current).path();
        // The root is its own parent; without this test the climb would never end there.
        if (parent == current)
            break;
        current = parent;
    }
    for (const QString &folder : std::as_const(missing)) {
        const QByteArray native = QFile::encodeName(folder);
        // EEXIST is accepted because something else may have made the folder since the climb. The
        // isDir() test at the end still catches a plain file in its place.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (::chmod(native.constData(), 0700) != 0)
            return false;
    }
    return QFileInfo(clean).isDir();
}

// Past the errors a step reports as refused, a failure is a fault of ours
// (memory, a broken invariant): the job still ends as failed so the pane never
// stays busy, but the fault goes to the log instead of vanishing.
void logFault(const char *step, const std::exception &error)
{
    qWarning("update %s: unexpected failure: %s", step, error.what());
}

enum class VerificationOutcome { passed, cancelled, failed };

// Runs on a worker thread and touches no member of the manager. Failures come back as a value, so
// the coroutine waiting on the future can switch on it. `withContents` is true after a download
// and false for the quicker recheck before opening.
VerificationOutcome verifyPackage(const QString &path, const TavrelUpdateManifest &manifest, bool withContents,
                                  Cancellation::Token token)
{
    try {
        TavrelUpdateSecurity::verifyDownload(path, manifest, token);
        token.throwIfCancelled();
        if (withContents)
            TavrelUpdateSecurity::verifyPublisher(path, manifest, token);
        return VerificationOutcome::passed;
    } catch (const CancellationError &) {
        return VerificationOutcome::cancelled;
    } catch (const BridgeError &) {
        return VerificationOutcome::failed;
    } catch (const FileError &) {
        return VerificationOutcome::failed;
    } catch (const std::exception &error) {
        logFault("verification", error);
        return VerificationOutcome::failed;
    }
}

} // namespace

TavrelUpdates::TavrelUpdates() : TavrelUpdates(Environment{}) {}

TavrelUpdates::TavrelUpdates(Environment environment, QObject *parent)
    : QObject(parent), m_environment(std::move(environment)), m_lastCheck(storedDate(lastSuccessKey))
{}

TavrelUpdates::~TavrelUpdates()
{
    // A running job notices the cancellation and, finding the manager gone,
    // ends without touching it.
    if (m_job)
        m_job->cancel();
    if (m_opening)
        m_opening->cancel();
}

TavrelUpdates &TavrelUpdates::shared()
{
    // Built on the first call and never deleted, so its destructor does not run at exit. The first
    // call decides which thread the object belongs to, so it has to come from the main thread.
    static TavrelUpdates *updates = new TavrelUpdates;
    return *updates;
}

QString TavrelUpdates::cache()
{
    return DataPaths::cacheFolder() + QStringLiteral("/Updates");
}

bool TavrelUpdates::automaticallyChecks()
{
    return Preferences::standard().boolValue(automaticKey, false);
}

// Takes all its inputs as arguments, so the rule can be tried without a clock or a network. An
// attempt 86,399 seconds old is not due, one of 86,400 is; an invalid date means no attempt yet
// and is due at once.
bool TavrelUpdates::due(bool automatic, bool online, bool busy, const QDateTime &lastAttempt, const QDateTime &now)
{
    if (!automatic || !online || busy)
        return false;
    if (!lastAttempt.isValid())
        return true;
    return lastAttempt.secsTo(now) >= interval;
}

bool TavrelUpdates::canInstall() const
{
    if (!m_available)
        return false;
    const QString running = m_environment.systemVersion ? m_environment.systemVersion() : SystemVersion::current();
    // A system at 12.5 meets a minimum of 12.0 but not one of 13.0. Equal versions are enough.
    return NumericText::compare(running, m_available->minimumSystemVersion) >= 0;
}

ZefraNetwork &TavrelUpdates::network() const
{
    // A replaced network is only pointed to, not owned, so it must outlive the manager.
    return m_environment.network ? *m_environment.network : ZefraNetwork::shared();
}

QDateTime TavrelUpdates::now() const
{
    return m_environment.now ? m_environment.now() : QDateTime::currentDateTimeUtc();
}

// For changes of the text alone. Where m_busy changes too, m_status is assigned directly so that
// one changed() announces both.
void TavrelUpdates::setStatus(const QString &text)
{
    m_status = text;
    Q_EMIT changed();
}

void TavrelUpdates::start()
{
    // m_timer doubles as the mark that automatic checking runs, so a second start() ends here.
    if (!BundleInfo::isShippedIdentifier() || !BundleInfo::isInstalledCopy() || m_timer)
        return;
    m_lastOnline.reset();
    QPointer<TavrelUpdates> self(this);
    // Connected before the current state is read, so no change falls between the two. A report
    // that arrives twice is dropped by onlineReported().
    m_observation = connect(&network(), &ZefraNetwork::onlineChanged, this, &TavrelUpdates::onlineReported);
    const bool online = network().online();
    QMetaObject::invokeMethod(
        this,
        [self, online] {
            // stop() may run before this queued call does; onlineReported() then finds no timer
            // and does nothing.
            if (self)
                self->onlineReported(online);
        },
        Qt::QueuedConnection);
    m_timer = std::make_unique<QTimer>();
    m_timer->setTimerType(Qt::VeryCoarseTimer);
    // The timer only asks whether a check is due; the daily spacing comes from due(). With hourly
    // looks, a check that falls due while online starts about an hour late at most.
    m_timer->setInterval(m_environment.hourly);
    connect(m_timer.get(), &QTimer::timeout, this, &TavrelUpdates::checkIfDue);
    m_timer->start();
    // The first look happens at once, not an hour from now.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->m_timer)
                self->checkIfDue();
        },
        Qt::QueuedConnection);
}

void TavrelUpdates::onlineReported(bool online)
{
    // An empty m_lastOnline equals neither true nor false, so the first report after start()
    // always gets through.
    if (!m_timer || m_lastOnline == online)
        return;
    m_lastOnline = online;
    if (online)
        checkIfDue();
}

// Only asks the running job to end: m_busy and m_job stay until the job's coroutine reaches
// finishJob().
void TavrelUpdates::stop()
{
    if (m_job)
        m_job->cancel();
    m_timer.reset();
    disconnect(m_observation);
    m_lastOnline.reset();
}

void TavrelUpdates::checkIfDue()
{
    // Only automatic checks need the network watched before the user asks.
    if (automaticallyChecks())
        network().watch();
    // No stored attempt becomes an invalid date, which due() takes as due.
    const QDateTime lastAttempt = storedDate(lastAttemptKey).value_or(QDateTime());
    if (due(automaticallyChecks(), network().online(), m_busy, lastAttempt, now()))
        check();
}

void TavrelUpdates::check()
{
    if (m_busy)
        return;
    // Not yet heard is not offline: the check goes on with the first report.
    if (!network().reported()) {
        network().watch();
        // The flag keeps repeated requests down to one waiting connection, so three presses before
        // the first report still lead to one check.
        if (!m_checkAwaitsNetwork) {
            m_checkAwaitsNetwork = true;
            connect(
                &network(), &ZefraNetwork::onlineChanged, this,
                [this] {
                    // Cleared before check() so that a check which has to wait again can connect
                    // again.
                    m_checkAwaitsNetwork = false;
                    check();
                },
                Qt::SingleShotConnection);
        }
        return;
    }
    if (!network().online()) {
        setStatus(waitingText());
        return;
    }
    const std::optional<TavrelUpdateConfiguration> configuration = TavrelUpdateConfiguration::bundled();
    const std::optional<QByteArray> key = configuration ? bundledPublicKey() : std::nullopt;
    if (!configuration || !key) {
        setStatus(notConfiguredText());
        return;
    }
    // A QCoro task starts running as soon as it is called and may even finish before detach()
    // returns. The busy flag, the text and the job must therefore be set first, or finishJob()
    // could be undone by later assignments.
    m_busy = true;
    m_status = checkingText();
    // Stored before the result is known, so a failed check is not repeated at every hourly look.
    // Being offline or not configured returns earlier and does not use up the day.
    storeDate(lastAttemptKey, now());
    m_job = std::make_unique<Cancellation>();
    Async::detach(runCheck(*configuration, *key, m_job->token()));
    Q_EMIT changed();
}

// The parameters are taken by value because the coroutine's frame must own them: the caller's
// locals are gone once it suspends.
QCoro::Task<void> TavrelUpdates::runCheck(TavrelUpdateConfiguration configuration, QByteArray key,
                                          Cancellation::Token token)
{
    QPointer<TavrelUpdates> self(this);
    enum class Outcome { succeeded, cancelled, failed } outcome = Outcome::failed;
    std::optional<TavrelUpdateManifest> result;
    try {
        const QUrl feed = configuration.feedURL;
        const std::optional<QString> noFile;
        const std::optional<TavrelUpdateNetwork::Configuration> connection = m_environment.transfer;
        QCoro::Task<QByteArray> transfer = TavrelUpdateNetwork::transfer(feed, feedLimit, noFile, token, connection);
        const QByteArray body = co_await std::move(transfer);
        // Also protects the read of m_environment further down: the destructor cancels the job, so
        // a run that resumes without its manager leaves here.
        token.throwIfCancelled();
        bool numeric = false;
        qint64 build = BundleInfo::buildNumber().toLongLong(&numeric, 10);
        // A build number that does not parse counts as 0, which makes every accepted manifest
        // build, 1 or more, newer.
        if (!numeric)
            build = 0;
        QString version = BundleInfo::version();
        if (version.isEmpty())
            version = QStringLiteral("0.0.0");
        result = TavrelUpdateSecurity::parse(body, key, configuration, build, version);
        if (result) {
            // The installed package may be newer than this copy: nothing
            // older than it is offered either.
            const QString program = m_environment.packageQuery.isEmpty()
                                        ? QString::fromLatin1(TavrelInstalledPackage::queryProgram)
                                        : m_environment.packageQuery;
            QFuture<std::optional<QString>> query = QtConcurrent::run(&BackgroundPool::shared(), [program, token] {
                // Every other failure of the query already reads as no
                // package; the token is looked at again below.
                try {
                    return TavrelInstalledPackage::version(program, token);
                } catch (const CancellationError &) {
                    return std::optional<QString>();
                }
            });
            const std::optional<QString> installed = co_await query;
            // The worker turns a cancellation into "no package". Without this second look a
            // cancelled query would let the release through as if nothing were installed.
            token.throwIfCancelled();
            if (installed && !TavrelInstalledPackage::isNewer(*result, *installed))
                result.reset();
        }
        outcome = Outcome::succeeded;
    } catch (const CancellationError &) {
        outcome = Outcome::cancelled;
    } catch (const BridgeError &) {
        outcome = Outcome::failed;
    } catch (const DecodingError &) {
        outcome = Outcome::failed;
    } catch (const std::exception &error) {
        logFault("check", error);
        outcome = Outcome::failed;
    }
    // Past this point members are written, so a destroyed manager must end the run here.
    if (!self)
        co_return;
    switch (outcome) {
    case Outcome::succeeded:
        // Replaced even by an empty result, so an offer that no longer stands disappears. The
        // verified path goes with it, because it belongs to the earlier manifest. A failed or
        // cancelled check leaves both as they were.
        m_available = result;
        m_verifiedDownload.reset();
        m_lastCheck = now();
        storeDate(lastSuccessKey, *m_lastCheck);
        // canInstall() reads m_available, so that must be assigned before the text is chosen.
        m_status = !result ? upToDateText() : canInstall() ? availableText() : needsNewerSystemText();
        break;
    case Outcome::cancelled:
        m_status = cancelledText();
        break;
    case Outcome::failed:
        m_status = checkFailedText();
        break;
    }
    finishJob();
}

void TavrelUpdates::download()
{
    // canInstall() is false without an available release, which makes the dereference below valid.
    if (m_busy || !canInstall())
        return;
    const TavrelUpdateManifest manifest = *m_available;
    if (!network().online()) {
        setStatus(waitingText());
        return;
    }
    m_busy = true;
    m_status = downloadingText();
    // Forgotten at the start, so the earlier package cannot be opened while its replacement is on
    // the way.
    m_verifiedDownload.reset();
    m_job = std::make_unique<Cancellation>();
    Async::detach(runDownload(manifest, m_job->token()));
    Q_EMIT changed();
}

QCoro::Task<void> TavrelUpdates::runDownload(TavrelUpdateManifest manifest, Cancellation::Token token)
{
    QPointer<TavrelUpdates> self(this);
    // A new folder for each download gives verifyPublisher() a place where "VerifiedVolume" does
    // not exist yet, and lets a failure delete the whole folder without touching another download.
    const QString folder = cache() + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString package = folder + QStringLiteral("/Tavrel-") + manifest.version + QStringLiteral(".deb");
    VerificationOutcome outcome = VerificationOutcome::failed;
    try {
        if (!makePrivateFolders(folder))
            throw BridgeError(downloadFailedText());
        const QUrl address = manifest.url;
        const std::optional<QString> destination = package;
        const std::optional<TavrelUpdateNetwork::Configuration> connection = m_environment.transfer;
        // The manifest's signed size is passed as the limit, where the check passes feedLimit.
        QCoro::Task<QByteArray> transfer =
            TavrelUpdateNetwork::transfer(address, manifest.bytes, destination, token, connection);
        co_await std::move(transfer);
        token.throwIfCancelled();
        // Hashing and unpacking take seconds for a real package: a worker
        // thread does them, and the job's token stops them.
        QFuture<VerificationOutcome> verification =
            QtConcurrent::run(&BackgroundPool::shared(), verifyPackage, package, manifest, true, token);
        outcome = co_await verification;
        // A cancellation that arrives just as verification passes still wins, so the package is
        // removed and not offered.
        if (token.isCancelled())
            outcome = VerificationOutcome::cancelled;
    } catch (const CancellationError &) {
        outcome = VerificationOutcome::cancelled;
    } catch (const BridgeError &) {
        outcome = VerificationOutcome::failed;
    } catch (const FileError &) {
        outcome = VerificationOutcome::failed;
    } catch (const std::exception &error) {
        logFault("download", error);
        outcome = VerificationOutcome::failed;
    }
    // Stands before the test of `self` and uses only locals, so a download cut short by the
    // manager's destruction is cleaned up too.
    if (outcome != VerificationOutcome::passed)
        QDir(folder).removeRecursively();
    if (!self)
        co_return;
    switch (outcome) {
    case VerificationOutcome::passed:
        m_verifiedDownload = package;
        m_status = verifiedText();
        break;
    case VerificationOutcome::cancelled:
        m_status = cancelledText();
        break;
    case VerificationOutcome::failed:
        m_status = downloadFailedText();
        break;
    }
    finishJob();
}

// Tests the same two things as check() does before it starts a job.
bool TavrelUpdates::configured()
{
    return TavrelUpdateConfiguration::bundled() && bundledPublicKey();
}

// A path /tmp/l'an.deb becomes sudo apt install '/tmp/l'\''an.deb'. The path should be absolute:
// apt takes an argument for a local file only when it contains a slash.
QString TavrelUpdates::installCommand(const QString &path)
{
    // Inside single quotes the shell takes every character as it is, except
    // the quote itself, which closes, is escaped and opens again.
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QStringLiteral("sudo apt install '") + quoted + QLatin1Char('\'');
}

void TavrelUpdates::openVerified()
{
    // m_opening serves as the guard against a second press. The path and the manifest belong
    // together, since runCheck() drops the path whenever it replaces m_available.
    if (m_opening || !m_verifiedDownload || !m_available)
        return;
    m_opening = std::make_unique<Cancellation>();
    Async::detach(runOpen(*m_verifiedDownload, *m_available, m_opening->token()));
}

QCoro::Task<void> TavrelUpdates::runOpen(QString path, TavrelUpdateManifest manifest, Cancellation::Token token)
{
    QPointer<TavrelUpdates> self(this);
    // The file sat in the user's folder since it was verified: its digest is
    // checked again right before the desktop's handler reads it.
    QFuture<VerificationOutcome> recheck =
        QtConcurrent::run(&BackgroundPool::shared(), verifyPackage, path, manifest, false, token);
    const VerificationOutcome verified = co_await recheck;
    // A file that no longer matches is deleted with its download folder, even if the manager is
    // gone by now.
    if (verified == VerificationOutcome::failed)
        QDir(QFileInfo(path).path()).removeRecursively();
    // Only the destructor cancels this token, so m_opening needs no reset on this way out.
    if (!self || verified == VerificationOutcome::cancelled)
        co_return;
    m_opening.reset();
    if (verified == VerificationOutcome::failed) {
        // A check or download may have run during the recheck and changed the path. Only the path
        // that failed is cleared, so a newer package and its text stay.
        if (m_verifiedDownload == path) {
            m_verifiedDownload.reset();
            m_status = downloadFailedText();
        }
        Q_EMIT changed();
        co_return;
    }
    // Many desktops hand a package to an archive viewer: the pane shows the
    // command that installs it whatever the desktop does here. Where no
    // program takes it at all, the pane says so and points at that command.
    DesktopOpener::open(QUrl::fromLocalFile(path), this, [this, path](bool handled) {
        // The answer can come after another download has finished, so the text changes only while
        // this path is still the current one; opened() is emitted either way.
        if (!handled && m_verifiedDownload == path) {
            m_status = notOpenedText();
            Q_EMIT changed();
        }
        Q_EMIT opened(path, handled);
    });
}

// Shown while the package stays verified, so openVerified() can be tried again.
QString TavrelUpdates::notOpenedText()
{
    return L("Aucun programme n’a pu ouvrir le paquet. Installez-le avec la commande indiquée ci-dessous.");
}

// Reaches a check or a download, not the recheck before opening, which has its own token.
void TavrelUpdates::cancel()
{
    if (m_job)
        m_job->cancel();
}

// The last step of runCheck() and runDownload(). The signal comes after the reset so that a
// listener may start the next job at once without having its m_job thrown away.
void TavrelUpdates::finishJob()
{
    m_busy = false;
    m_job.reset();
    Q_EMIT changed();
}

QString TavrelUpdates::waitingText()
{
    return L("En attente du réseau.");
}

QString TavrelUpdates::notConfiguredText()
{
    return L("Les mises à jour ne sont pas configurées.");
}

QString TavrelUpdates::checkingText()
{
    return L("Recherche de mises à jour…");
}

QString TavrelUpdates::upToDateText()
{
    return L("Tavrel est à jour.");
}

QString TavrelUpdates::availableText()
{
    return L("Une nouvelle version est disponible.");
}

// The release stays in m_available with this text, but download() does nothing for it because
// canInstall() is false.
QString TavrelUpdates::needsNewerSystemText()
{
    return L("Cette version nécessite une version plus récente de Debian.");
}

QString TavrelUpdates::checkFailedText()
{
    return L("Impossible de vérifier les mises à jour. Aucun fichier n’a été installé.");
}

QString TavrelUpdates::downloadingText()
{
    return L("Téléchargement et vérification…");
}

QString TavrelUpdates::verifiedText()
{
    return L("Téléchargement vérifié. Ouvrez le paquet pour installer la mise à jour.");
}

// Covers a folder that could not be made, a failed transfer, a failed verification and a failed
// recheck before opening; the download's folder is removed in each case.
QString TavrelUpdates::downloadFailedText()
{
    return L("La mise à jour n’a pas pu être vérifiée. Le téléchargement a été retiré.");
}

QString TavrelUpdates::cancelledText()
{
    return L("Opération annulée.");
}
