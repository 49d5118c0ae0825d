/*
 * Takes a picture of a monitor through the desktop's ScreenCast portal and one PipeWire frame.
 * capture() and requestPermission() both go through castOnce(), which waits for its turn, opens a
 * session with startCast(), reads a frame if asked, then ends the session and hands the turn on,
 * also after a failure. The restore token links the runs: startCast() spends the one held and
 * stores what Start gives back, and permission() goes by whether there is one. A captured frame
 * also sets the bounds and scale that mainDisplayBounds() and nativePoint() use afterwards.
 */
#include "Tavrel/platform/PortalScreenCapture.h"

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/LazyLibrary.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/NextEmission.h"
#include "Tavrel/platform/OffThread.h"
#include "Tavrel/platform/PermissionAnswers.h"
#include "Tavrel/platform/PipeWirePart.h"
#include "Tavrel/platform/PortalRequest.h"
#include "Tavrel/platform/ProgramParts.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScreen>

#include <cmath>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(portalCaptureLog, "tavrel.capture.portal")

// Kept until the user revokes it.
constexpr uint persistUntilRevoked = 2;
constexpr qint64 restoreTokenCap = 4096;

// The key of a sentence, not yet translated: requireScreenCast() passes it through L(), while
// permission() hands over the key itself.
const char *const screenCastMissingKey =
    "Ce bureau n’offre pas le portail de partage d’écran (ScreenCast) : la capture de l’écran n’y est pas disponible.";

struct PipeWireFunctions {
    // Taking the type from the declaration makes the compiler notice when the function's signature
    // changes.
    decltype(&::tavrel_pipewire_read_frame) readFrame;
};

// get() gives null when the functions cannot be had; readFrame() then puts error() in its message.
const LazyLibrary::Functions<PipeWireFunctions> pipeWire(
    ProgramParts::pipewire,
    [](LazyLibrary &library, PipeWireFunctions &functions) {
        functions.readFrame = TAVREL_LAZY_FUNCTION(library, tavrel_pipewire_read_frame);
    },
    LazyLibrary::Origin::Program);

} // namespace

// Wakes the PipeWire read from any thread: a cancelled run, a closed session.
struct PortalScreenCapture::FrameStop {
    // The counter starts at 0 and becomes readable at the first signal. It stays so until read, so
    // a signal sent before the reader begins to wait is not lost. Non-blocking, so that signal()
    // cannot hold up the thread that calls it.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    FrameStop() = default;
    // A copy would close the same descriptor a second time, by then perhaps another file's.
    FrameStop(const FrameStop &) = delete;
    FrameStop &operator=(const FrameStop &) = delete;
    ~FrameStop()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // An eventfd takes writes of exactly eight bytes. A failed write is ignored: when the counter
    // is full, the descriptor is readable already and the reader wakes anyway.
    void signal() const
    {
        const quint64 one = 1;
        if (fd >= 0 && ::write(fd, &one, sizeof one) < 0)
            return;
    }
};

namespace {

// Filled by the thread that reads the stream and handed back whole, so that the two threads share
// no half-written image.
struct FrameResult {
    PipeWireFrameOutcome outcome = PipeWireFrameOutcome::ended;
    QImage image;
    QString detail;
};

// A missing, blank or unreadable file all give nothing, which means the desktop has to ask again.
// Surrounding white space is dropped, so "abc" followed by a newline gives "abc". Exceptions stop
// here because the constructor calls this, and a bad file must not prevent the object from being
// made.
std::optional<QString> readRestoreToken(const QString &file)
{
    try {
        const auto bytes = AtomicFile::readCapped(file, restoreTokenCap);
        if (!bytes)
            return std::nullopt;
        const QString token = QString::fromUtf8(bytes->trimmed());
        if (token.isEmpty())
            return std::nullopt;
        return token;
    } catch (const std::exception &) {
        qCWarning(portalCaptureLog) << "the screen-cast restore token could not be read; the desktop will ask again";
        return std::nullopt;
    }
}

} // namespace

// The token is read from m_tokenFile and not from the parameter, which has been moved from.
// m_tokenFile must therefore stay declared before m_restoreToken, since members are initialised in
// the order of their declaration.
PortalScreenCapture::PortalScreenCapture(QString tokenFile, QDBusConnection bus, Deadlines deadlines)
    : m_tokenFile(tokenFile.isEmpty() ? defaultTokenFile() : std::move(tokenFile)), m_bus(std::move(bus)),
      m_deadlines(deadlines), m_restoreToken(readRestoreToken(m_tokenFile))
{}

PortalScreenCapture::~PortalScreenCapture()
{
    m_life.cancel();
}

QString PortalScreenCapture::defaultTokenFile()
{
    return DataPaths::dataFolder() + QStringLiteral("/screen-cast-restore-token");
}

// A portal known to be missing comes before a token held, since the token is of no use without it.
// While the list of portals is unknown, only the token decides.
InterfacePermission PortalScreenCapture::permission()
{
    const DesktopSession &session = DesktopSession::current();
    if (session.portalsKnown() && !session.hasPortal(DesktopSession::screenCastPortal))
        return InterfacePermission::refused(screenCastMissingKey);
    if (m_restoreToken)
        return InterfacePermission::granted();
    return notYetAllowed();
}

// The monitor last captured comes first, because captures and points refer to it; the primary
// screen stands in until then. Without a QGuiApplication there are no screens to ask, hence the
// cast.
std::optional<QRectF> PortalScreenCapture::mainDisplayBounds()
{
    if (m_bounds)
        return m_bounds;
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return std::nullopt;
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        return QRectF(screen->geometry());
    return std::nullopt;
}

// Turns a point in logical coordinates into the monitor's pixels, using the origin and scale of
// the last capture. With the origin at (1920, 0) and a scale of 1.5, the point (2020, 50) has the
// offset (100, 50) and gives (2070, 75).
QPoint PortalScreenCapture::nativePoint(QPointF point)
{
    // The monitor's top-left corner is at the same place in both grids.
    const QPointF origin = m_bounds ? m_bounds->topLeft() : QPointF();
    const QPointF offset = point - origin;
    const QPointF native =
        origin + QPointF(offset.x() * m_pixelsPerPoint.width(), offset.y() * m_pixelsPerPoint.height());
    // floor() and not a bare cast, which rounds towards zero: on a monitor left of the origin,
    // -0.5 belongs to pixel -1, not 0.
    return QPoint(int(std::floor(native.x())), int(std::floor(native.y())));
}

// An unknown list counts as a yes, in line with requireScreenCast(), which then lets the portal
// itself answer.
bool PortalScreenCapture::canRequestPermission()
{
    const DesktopSession &session = DesktopSession::current();
    return !session.portalsKnown() || session.hasPortal(DesktopSession::screenCastPortal);
}

QCoro::Task<void> PortalScreenCapture::takeTurn()
{
    // One screen-cast session at a time: a restore token serves once.
    while (m_busy)
        co_await Async::nextEmission(this, &PortalScreenCapture::idle);
    // A loop and not a single test, because idle() may wake several waiters: the first to resume
    // sets the flag and the others wait again. Nothing suspends between the test and this line, so
    // two cannot both pass.
    m_busy = true;
}

void PortalScreenCapture::endTurn()
{
    // Cleared before the signal: a waiter may resume inside the emission and tests the flag at
    // once.
    m_busy = false;
    Q_EMIT idle();
}

QCoro::Task<QImage> PortalScreenCapture::capture(Cancellation::Token token)
{
    auto casting = castOnce(std::move(token), true);
    co_return co_await std::move(casting);
}

QCoro::Task<void> PortalScreenCapture::requestPermission(Cancellation::Token token)
{
    // Runs the whole of startCast(), where the chooser may appear, and closes the session without
    // reading a frame. The bounds and scale stay as they were.
    auto casting = castOnce(std::move(token), false);
    co_await std::move(casting);
}

// Failures are held in `failure` until the session is ended and the turn given up, and only then
// thrown on. Only the holder of the turn may touch the session members, which describe one session
// at a time.
QCoro::Task<QImage> PortalScreenCapture::castOnce(Cancellation::Token token, bool readAFrame)
{
    // Checked before the turn is taken, so that this early exit has nothing to release.
    token.throwIfCancelled();
    auto turn = takeTurn();
    co_await std::move(turn);
    std::exception_ptr failure;
    QImage image;
    try {
        auto checking = requireScreenCast();
        co_await std::move(checking);
        // A capture never shows the desktop's chooser: the settings do.
        if (readAFrame && !m_restoreToken)
            throw BridgeError(notYetAllowed().reason());
        auto starting = startCast(token);
        const Cast cast = co_await std::move(starting);
        // From here the session is open and this function must end it. When startCast() itself
        // fails, it has already ended its own, so the outer handler does not.
        try {
            if (readAFrame) {
                auto reading = readFrame(cast, token);
                image = co_await std::move(reading);
                // The frame's pixels over the stream's logical size: more
                // than one where the monitor has a fractional scale.
                const QSizeF points = cast.size.isEmpty() ? QSizeF(image.size()) : QSizeF(cast.size);
                // A frame of 3840 by 2160 for a logical size of 2560 by 1440 gives a scale of 1.5.
                // When the portal gave no size, the frame's own is used and the scale is 1.
                m_bounds = QRectF(QPointF(cast.position), points);
                m_pixelsPerPoint = QSizeF(image.width() / points.width(), image.height() / points.height());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // Before endTurn(), because the next cast overwrites m_openSession and m_sessionClosed.
        endCast(cast);
    } catch (...) {
        failure = std::current_exception();
    }
    // Must be reached on every path after takeTurn(): with m_busy left set, later captures would
    // wait for good.
    endTurn();
    if (failure)
        std::rethrow_exception(failure);
    co_return image;
}

QCoro::Task<void> PortalScreenCapture::requireScreenCast()
{
    DesktopSession &session = DesktopSession::current();
    auto reading = session.portalsRead(QDeadlineTimer(m_deadlines.request));
    const bool known = co_await std::move(reading);
    // An unknown list leaves the portal's own answer to say what fails.
    if (known && !DesktopSession::current().hasPortal(DesktopSession::screenCastPortal))
        throw BridgeError(L(screenCastMissingKey));
}

// CreateSession, SelectSources (the monitor, kept until revoked, with the
// restore token held) and Start: the desktop shows its chooser only when it
// has no valid token. The session is left open for the caller to read and
// end.
QCoro::Task<PortalScreenCapture::Cast> PortalScreenCapture::startCast(Cancellation::Token token)
{
    const QString screenCast = DesktopSession::screenCastPortal;
    // Kept in a variable because it serves twice: as the option sent, and for the predicted path
    // if the answer names no session.
    const QString sessionToken = PortalRequest::newToken();
    auto creating = PortalRequest::call(m_bus, screenCast, QStringLiteral("CreateSession"), {},
                                        {{QStringLiteral("session_handle_token"), sessionToken}},
                                        QDeadlineTimer(m_deadlines.request), token);
    const PortalRequest::Response created = co_await std::move(creating);
    if (!created.succeeded())
        throw BridgeError(L("Le bureau n’a pas ouvert de session de partage d’écran."));
    Cast cast;
    cast.session = created.results.value(QStringLiteral("session_handle")).toString();
    if (cast.session.isEmpty())
        cast.session = PortalRequest::predictedPath(m_bus, QStringLiteral("session"), sessionToken);
    // Set before listening, since sessionClosed() compares paths with it. The flag is reset as
    // well: left over from an earlier cast, it would make endCast() skip the Close.
    m_openSession = cast.session;
    m_sessionClosed = false;
    m_bus.connect(QString(), cast.session, PortalRequest::sessionInterface, QStringLiteral("Closed"), this,
                  SLOT(sessionClosed(QDBusMessage)));

    // The session exists from here on, so whatever fails below is caught, the session ended, and
    // the exception thrown on.
    std::exception_ptr failure;
    try {
        // Wrapped so that it is sent as an object path; a plain QString would go out as a string
        // and not match the method's signature.
        const QVariant session = QVariant::fromValue(QDBusObjectPath(cast.session));
        QVariantMap sources{{QStringLiteral("types"), PortalRequest::monitorSource},
                            {QStringLiteral("multiple"), false},
                            {QStringLiteral("persist_mode"), persistUntilRevoked}};
        if (m_restoreToken)
            sources.insert(QStringLiteral("restore_token"), *m_restoreToken);
        auto selecting = PortalRequest::call(m_bus, screenCast, QStringLiteral("SelectSources"), {session}, sources,
                                             QDeadlineTimer(m_deadlines.request), token);
        PortalRequest::Response selected;
        // A handler cannot contain co_await, so it only notes the refusal and the token is
        // forgotten after it. Timeouts, cancellations and an absent portal say nothing about the
        // token, so they are thrown on and it is kept.
        bool tokenRefused = false;
        try {
            selected = co_await std::move(selecting);
        } catch (const PortalRequest::Error &error) {
            // A damaged token file would otherwise fail every capture while
            // the settings say it is allowed.
            if (!m_restoreToken || error.kind() != PortalRequest::Error::Kind::refused)
                throw;
            qCWarning(portalCaptureLog) << "the desktop refused the kept restore token:" << error.dbusError();
            tokenRefused = true;
        }
        if (tokenRefused) {
            // Forgetting the token also makes permission() stop answering that captures are
            // granted, which agrees with the reason thrown below.
            auto forgetting = keepRestoreToken(std::nullopt);
            co_await std::move(forgetting);
            throw BridgeError(notYetAllowed().reason());
        }
        if (!selected.succeeded())
            throw BridgeError(L("Le bureau a refusé de partager l’écran."));
        // The empty string is the parent window: none. This call has the dialog's deadline, as it
        // may have to wait for the user to answer the chooser.
        auto starting = PortalRequest::call(m_bus, screenCast, QStringLiteral("Start"), {session, QString()}, {},
                                            QDeadlineTimer(m_deadlines.dialog), token);
        const PortalRequest::Response started = co_await std::move(starting);
        // Only the user's own refusal drops the token; a request that ended in another way leaves
        // it for the next attempt.
        if (started.code == PortalRequest::Response::cancelledByUser) {
            // The chooser was shown, so the token held no longer serves.
            auto forgetting = keepRestoreToken(std::nullopt);
            co_await std::move(forgetting);
            throw BridgeError(L("Le partage de l’écran a été refusé dans la fenêtre du bureau : aucune capture n’a été faite."));
        }
        if (!started.succeeded())
            throw BridgeError(L("Le bureau a mis fin au partage de l’écran avant la capture."));
        // A token serves once: the new one replaces it, and none means the
        // user did not let the choice be remembered.
        const QString renewed = started.results.value(QStringLiteral("restore_token")).toString();
        // Done before the streams are looked at, so that the new token is not lost if a later step
        // fails.
        auto keeping = keepRestoreToken(renewed.isEmpty() ? std::nullopt : std::optional<QString>(renewed));
        co_await std::move(keeping);
        const std::optional<PortalRequest::Stream> stream =
            PortalRequest::firstStream(started.results.value(QStringLiteral("streams")));
        if (!stream)
            throw BridgeError(L("Le bureau n’a partagé aucun écran."));
        cast.node = stream->node;
        cast.position = stream->position;
        cast.size = stream->size;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The caller has not received the Cast and could not end it.
        endCast(cast);
        std::rethrow_exception(failure);
    }
    co_return cast;
}

// `cast` is a reference used across suspensions, so the caller must keep it alive until this task
// is done; castOnce() holds it in its own frame.
QCoro::Task<QImage> PortalScreenCapture::readFrame(const Cast &cast, Cancellation::Token token)
{
    auto opening = PortalRequest::callDirect(
        m_bus, DesktopSession::screenCastPortal, QStringLiteral("OpenPipeWireRemote"),
        {QVariant::fromValue(QDBusObjectPath(cast.session)), QVariantMap()}, QDeadlineTimer(m_deadlines.request), token);
    const QList<QVariant> opened = co_await std::move(opening);
    // value(0) on an empty reply gives an invalid variant, hence an invalid descriptor, so the
    // check below covers that case too.
    const QDBusUnixFileDescriptor remote = opened.value(0).value<QDBusUnixFileDescriptor>();
    if (!remote.isValid())
        throw BridgeError(L("Le flux de l’écran partagé n’a pas pu être ouvert."));
    const PipeWireFunctions *functions = pipeWire.get();
    if (!functions)
        throw BridgeError(L("La lecture du flux de l’écran n’est pas disponible : %@", pipeWire.error()));
    // `remote` closes its own descriptor when it goes, so the reader gets a separate one, numbered
    // 3 or higher to stay clear of the standard streams. It is made after the checks above, so
    // that their errors leave nothing open.
    const int fd = ::fcntl(remote.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        throw BridgeError(L("Le flux de l’écran partagé n’a pas pu être ouvert."));

    // Shared by the cancellation callback and the reading thread, so the eventfd stays open until
    // the last of them has let go of it.
    const auto stop = std::make_shared<FrameStop>();
    const Cancellation::Registration cancelled = token.onCancel([stop] { stop->signal(); });
    // The session's Closed wakes the read as well.
    m_frameStop = stop;
    const int timeoutMs = int(m_deadlines.frame.count());
    // Captures values and the shared stop, not `this` or `cast`, because it runs away from this
    // thread while the coroutine is suspended.
    auto reading = OffThread::run([readFrame = functions->readFrame, fd, node = cast.node, timeoutMs, stop] {
        FrameResult result;
        result.outcome = readFrame(fd, node, timeoutMs, stop->fd, &result.image, &result.detail);
        return result;
    });
    const FrameResult result = co_await std::move(reading);
    // A Closed signal that arrives from now on only sets its flag, as there is no read left to
    // wake.
    m_frameStop.reset();

    switch (result.outcome) {
    case PipeWireFrameOutcome::frame:
        co_return result.image;
    case PipeWireFrameOutcome::cancelled:
        // The reader gives the same outcome for any wake-up through the eventfd. The flag tells
        // the desktop's closing of the session from a cancelled token, and wins when both
        // happened.
        if (!m_sessionClosed)
            throw CancellationError();
        break;
    case PipeWireFrameOutcome::timedOut:
        throw BridgeError(L("L’écran partagé n’a envoyé aucune image à temps."));
    case PipeWireFrameOutcome::unreachable:
    case PipeWireFrameOutcome::ended:
        // The technical detail goes to the log only; the user gets one of the general sentences
        // below.
        qCWarning(portalCaptureLog) << "screen-cast stream ended:" << result.detail;
        break;
    }
    if (m_sessionClosed)
        throw BridgeError(L("Le bureau a arrêté le partage de l’écran avant la capture."));
    throw BridgeError(L("Le flux de l’écran partagé s’est interrompu avant la première image."));
}

// The arguments must mirror those of the connect in startCast(), otherwise the subscription would
// remain. A session the desktop has closed itself is not sent a Close.
void PortalScreenCapture::endCast(const Cast &cast)
{
    m_bus.disconnect(QString(), cast.session, PortalRequest::sessionInterface, QStringLiteral("Closed"), this,
                     SLOT(sessionClosed(QDBusMessage)));
    if (!m_sessionClosed)
        PortalRequest::closeObject(m_bus, cast.session, PortalRequest::sessionInterface);
    m_openSession.clear();
}

void PortalScreenCapture::sessionClosed(const QDBusMessage &message)
{
    // The subscription accepts any sender and a signal of an earlier session may come late, so
    // only the path of the open session counts. After endCast() that path is empty and matches
    // none.
    if (message.path() != m_openSession)
        return;
    m_sessionClosed = true;
    // Empty outside a frame read; the flag alone then tells endCast() what happened.
    if (const auto stop = m_frameStop.lock())
        stop->signal();
}

// Kept in memory at once, and in the private file before the capture
// returns, so that a restart finds the newest.
QCoro::Task<void> PortalScreenCapture::keepRestoreToken(std::optional<QString> token)
{
    // Compares only whether there is a token: replacing "a" by "b" leaves the permission as it was
    // and needs no announcement. It must be worked out before the member is overwritten.
    const bool changed = m_restoreToken.has_value() != token.has_value();
    m_restoreToken = token;
    // Copied so that the writing thread does not touch the members.
    const QString file = m_tokenFile;
    auto writing = OffThread::run([file, token] {
        try {
            if (token) {
                AtomicFile::ensureFolder(QFileInfo(file).absolutePath());
                // Readable and writable by the owner only. The folder is made first, as it may not
                // exist yet when the first token is kept.
                AtomicFile::write(file, token->toUtf8(), 0600);
            } else {
                QFile::remove(file);
            }
            // Also reached when there was no file to remove: the aim is that none remains.
            return true;
        } catch (const std::exception &) {
            return false;
        }
    });
    const bool kept = co_await std::move(writing);
    // A failed write is logged and not thrown: the token in memory still serves this process, so
    // the capture goes on.
    if (!kept)
        qCWarning(portalCaptureLog) << "the screen-cast restore token could not be kept; the desktop will ask again "
                                       "after a restart";
    // Announced even when the file could not be written, since permission() answers from memory.
    if (changed)
        PermissionAnswers::shared().announce();
}
