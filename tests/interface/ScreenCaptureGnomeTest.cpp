// The agent's screenshot in a real headless GNOME session on Wayland, Tavrel
// an X11 client of its XWayland: the capture goes through the ScreenCast
// portal and PipeWire. The desktop's chooser is answered once from the
// settings row, as a user would; later captures, also by a new capture
// object reading the kept token as a restarted Tavrel does, ask nothing. The
// other application, gnome-calculator, is a native Wayland client.

#include "InterfaceTestRun.h"

#include "Tavrel/computer/ScreenCaptureAction.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/PortalScreenCapture.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/shell/SessionPermission.h"
#include "Tavrel/shell/widgets/SessionPermissionRow.h"
#include "tests/support/GnomeSession.h"
#include "tests/support/MutterInput.h"
#include "tests/support/PortalDialogs.h"

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

#include <memory>

namespace {

using InterfaceTestRun::messageOf;

// Starting the portal, its back end and PipeWire on a loaded machine under
// the sanitizers can take long; every wait ends on its event.
constexpr int sessionWaitMs = 240000;

int brightness(QRgb pixel)
{
    return (qRed(pixel) + qGreen(pixel) + qBlue(pixel)) / 3;
}

bool alike(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) < 24;
}

// The middle of the screen, where mutter puts a new window.
QRect middleOf(const QImage &image)
{
    return QRect(image.width() / 2 - 100, image.height() / 2 - 100, 200, 200);
}

QByteArray restoreToken()
{
    QFile file(PortalScreenCapture::defaultTokenFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The picture files under `folder`, whatever their names: by their first
// bytes.
QStringList picturesUnder(const QString &folder)
{
    QStringList found;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray head = file.read(8);
        if (head.startsWith("\x89PNG") || head.startsWith("\xFF\xD8\xFF") || head.startsWith("BM") ||
            head.startsWith("P6\n") || head.startsWith("GIF8") || head.startsWith("RIFF"))
            found.append(path);
    }
    return found;
}

} // namespace

class ScreenCaptureGnomeTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<MutterInput> m_input;
    std::unique_ptr<PortalDialogs> m_dialogs;
    std::unique_ptr<QProcess> m_calculator;
    std::shared_ptr<PortalScreenCapture> m_capture;
    InterfaceState m_state;
    int m_approvals = 0;
    QDateTime m_start;

    InterfaceContext context(Cancellation::Token token = {})
    {
        InterfaceContext result = InterfaceTestRun::approvingContext();
        result.approve = [this](ComputerAction, QString, QString, std::optional<RememberedPermission>) -> QCoro::Task<bool> {
            ++m_approvals;
            co_return true;
        };
        result.cancellation = token;
        result.settleDelay = std::chrono::milliseconds(0);
        return result;
    }

    // A capture object as a new start of Tavrel makes one, reading the kept
    // token; a chooser shown where none should be fails it within a minute.
    void newCapture()
    {
        PortalCaptureDeadlines deadlines;
        deadlines.dialog = std::chrono::milliseconds(60000);
        m_capture = std::make_shared<PortalScreenCapture>(QString(), QDBusConnection::sessionBus(), deadlines);
        ScreenCapture::setShared(m_capture);
    }

    static void writeToken(const QByteArray &token)
    {
        QFile file(PortalScreenCapture::defaultTokenFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(token);
    }

    // The agent's screenshot, decoded; fails the test with its error.
    std::optional<QImage> screenshot(QString *failure)
    {
        m_state.targetPID = qint32(QCoreApplication::applicationPid());
        const auto outcome = InterfaceTestRun::run(ScreenCaptureAction::screenshot(m_state, context()));
        if (outcome.error || !outcome.value || !outcome.value->image) {
            *failure = messageOf(outcome.error);
            return std::nullopt;
        }
        const QImage image = QImage::fromData(*outcome.value->image, "PNG");
        if (image.isNull())
            *failure = QStringLiteral("the PNG does not decode");
        return image.isNull() ? std::nullopt : std::optional<QImage>(image);
    }

private Q_SLOTS:
    void initTestCase()
    {
        TAVREL_NEED_DESKTOP_SESSION(GnomeSession::current());
        m_start = QDateTime::currentDateTime();
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        QVERIFY(Async::waitFor(DesktopSession::current().portalsRead(QDeadlineTimer(sessionWaitMs))));
        QVERIFY(DesktopSession::current().hasPortal(DesktopSession::screenCastPortal));
        // Chosen from the session: the portal's capture, not X11's.
        QVERIFY(dynamic_cast<PortalScreenCapture *>(&ScreenCapture::shared()));
        m_input = std::make_unique<MutterInput>();
        QVERIFY2(m_input->ready(), qPrintable(m_input->failure()));
        m_dialogs = std::make_unique<PortalDialogs>(*m_input);
        QProcess settings;
        settings.setProcessEnvironment(GnomeSession::current()->environment());
        settings.start(QStringLiteral("gsettings"), {QStringLiteral("set"), QStringLiteral("org.gnome.mutter"),
                                                     QStringLiteral("center-new-windows"), QStringLiteral("true")});
        QVERIFY(settings.waitForFinished(TAVREL_TEST_WAIT_MS));
        QCOMPARE(settings.exitCode(), 0);
        newCapture();
    }

    void cleanupTestCase()
    {
        if (m_calculator) {
            m_calculator->kill();
            m_calculator->waitForFinished();
        }
        ScreenCapture::setShared(nullptr);
    }

    void withoutPermissionTheScreenshotFailsBeforeItsApproval()
    {
        QVERIFY(!m_capture->permission().allowed);
        QString failure;
        QVERIFY(!screenshot(&failure));
        QCOMPARE(failure,
                 QStringLiteral("Autorisez l’enregistrement de l’écran dans les réglages des actions sur l’ordinateur."));
        QCOMPARE(m_approvals, 0);
    }

    // The desktop's chooser, once: its monitor row chosen and "Share"
    // pressed through mutter's keyboard and the dialog's button.
    void theSettingsRowAllowsItThroughTheDesktopsChooser()
    {
        SessionPermissionRow row(SessionPermission::screen);
        row.show();
        QVERIFY(!row.allowed());
        auto *button = row.findChild<QPushButton *>();
        QCOMPARE(button->text(), QStringLiteral("Autoriser"));
        QVERIFY(button->isEnabled());
        if (const QString shots = qEnvironmentVariable("TAVREL_TEST_SHOTS"); !shots.isEmpty())
            row.grab().save(shots + QStringLiteral("/screen-capture-row-to-allow.png"));
        button->click();
        QVERIFY2(m_dialogs->shareScreen(sessionWaitMs), qPrintable(m_dialogs->failure()));
        QTRY_VERIFY_WITH_TIMEOUT(row.allowed(), sessionWaitMs);
        QCOMPARE(button->text(), QStringLiteral("Réglages…"));
        const QString shots = qEnvironmentVariable("TAVREL_TEST_SHOTS");
        if (!shots.isEmpty())
            row.grab().save(shots + QStringLiteral("/screen-capture-row-allowed.png"));
        QVERIFY(m_capture->holdsRestoreToken());
        const QFileInfo kept(PortalScreenCapture::defaultTokenFile());
        QVERIFY(kept.exists());
        QCOMPARE(kept.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                 QFileDevice::Permissions());
    }

    // The calculator comes in the middle of the screen: the pictures before
    // and after it differ there, and the new pixels are its light window.
    void theScreenshotShowsANativeWaylandWindow()
    {
        QString failure;
        const QByteArray firstToken = restoreToken();
        const std::optional<QImage> before = screenshot(&failure);
        QVERIFY2(before, qPrintable(failure));
        QCOMPARE(m_approvals, 1);
        QCOMPARE(before->size(), QSize(1366, 768));
        // The token Start handed is kept at once (GNOME 43 hands the same
        // one back; another desktop may renew it).
        QVERIFY(!restoreToken().isEmpty());
        QVERIFY(!firstToken.isEmpty());

        if (QStandardPaths::findExecutable(QStringLiteral("gnome-calculator")).isEmpty())
            QFAIL("gnome-calculator is not installed");
        QProcessEnvironment environment = GnomeSession::current()->environment();
        environment.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        m_calculator = std::make_unique<QProcess>();
        m_calculator->setProcessEnvironment(environment);
        m_calculator->start(QStringLiteral("gnome-calculator"), {});
        QVERIFY(m_calculator->waitForStarted());

        const QRect middle = middleOf(*before);
        std::optional<QImage> after;
        int changed = 0;
        // Its first frame comes some time after it started.
        const bool came = QTest::qWaitFor(
            [&] {
                after = screenshot(&failure);
                if (!after)
                    return true;
                changed = 0;
                for (int y = middle.top(); y <= middle.bottom(); y += 4)
                    for (int x = middle.left(); x <= middle.right(); x += 4)
                        changed += !alike(before->pixel(x, y), after->pixel(x, y));
                return changed > 50 * 50 / 2;
            },
            sessionWaitMs);
        QVERIFY2(after, qPrintable(failure));
        QVERIFY2(came, qPrintable(QStringLiteral("%1 points of 2500 changed").arg(changed)));
        int lit = 0;
        int light = 0;
        for (int y = 0; y < after->height(); y += 8)
            for (int x = 0; x < after->width(); x += 8)
                lit += brightness(after->pixel(x, y)) > 16;
        for (int y = middle.top(); y <= middle.bottom(); y += 4)
            for (int x = middle.left(); x <= middle.right(); x += 4)
                light += brightness(after->pixel(x, y)) > 180;
        QVERIFY2(lit > (after->width() / 8) * (after->height() / 8) / 2, "the picture is mostly black");
        QVERIFY2(light > 50 * 50 / 3, qPrintable(QStringLiteral("%1 light points of 2500").arg(light)));
        const QString shots = qEnvironmentVariable("TAVREL_TEST_SHOTS");
        if (!shots.isEmpty())
            after->save(shots + QStringLiteral("/portal-screenshot.png"));
    }

    void aRestartedTavrelAsksNothing()
    {
        newCapture();
        QVERIFY(m_capture->permission().allowed);
        QString failure;
        const std::optional<QImage> image = screenshot(&failure);
        QVERIFY2(image, qPrintable(failure));
        QVERIFY(!m_dialogs->shown(PortalDialogs::screenShareTitle));
        QCOMPARE(image->size(), QSize(1366, 768));
    }

    // A damaged token file is dropped at the first capture, which says
    // what to do, rather than failing every capture while the settings say
    // the screen may be recorded.
    void aTokenTheDesktopRefusesIsForgotten()
    {
        const QByteArray kept = restoreToken();
        writeToken("not-a-token");
        newCapture();
        QVERIFY(m_capture->permission().allowed);
        QString failure;
        QVERIFY(!screenshot(&failure));
        QCOMPARE(failure,
                 QStringLiteral("Autorisez l’enregistrement de l’écran dans les réglages des actions sur l’ordinateur."));
        QVERIFY(!m_capture->permission().allowed);
        QVERIFY(!QFileInfo::exists(PortalScreenCapture::defaultTokenFile()));
        writeToken(kept);
    }

    // A token the desktop does not know brings its chooser back.
    void aRefusalInTheDesktopsChooserIsSaid()
    {
        writeToken(QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1());
        newCapture();
        QVERIFY(m_capture->permission().allowed);
        m_state.targetPID = qint32(QCoreApplication::applicationPid());
        TaskOutcome<ComputerToolResult> outcome;
        bool done = false;
        QEventLoop loop;
        auto task =
            InterfaceTestRun::capture(ScreenCaptureAction::screenshot(m_state, context()), &outcome, &done, &loop);
        QVERIFY2(m_dialogs->cancel(PortalDialogs::screenShareTitle, sessionWaitMs), qPrintable(m_dialogs->failure()));
        QTRY_VERIFY_WITH_TIMEOUT(done, sessionWaitMs);
        QCOMPARE(messageOf(outcome.error), QStringLiteral("Le partage de l’écran a été refusé dans la fenêtre du bureau : "
                                                          "aucune capture n’a été faite."));
        // The token no longer serves: the settings ask again.
        QVERIFY(!m_capture->permission().allowed);
        QTRY_VERIFY(!QFileInfo::exists(PortalScreenCapture::defaultTokenFile()));
    }

    // Last of the captures: GNOME's back end (xdg-desktop-portal-gnome 43)
    // was seen to crash when a request whose chooser is shown is closed, and
    // the session's screen cast is gone after it.
    void cancellingTheRunClosesTheChooser()
    {
        writeToken(QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1());
        newCapture();
        Cancellation run;
        m_state.targetPID = qint32(QCoreApplication::applicationPid());
        TaskOutcome<ComputerToolResult> outcome;
        bool done = false;
        QEventLoop loop;
        auto task = InterfaceTestRun::capture(ScreenCaptureAction::screenshot(m_state, context(run.token())), &outcome,
                                              &done, &loop);
        QVERIFY2(m_dialogs->waitFor(PortalDialogs::screenShareTitle, sessionWaitMs), qPrintable(m_dialogs->failure()));
        run.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(done, sessionWaitMs);
        QCOMPARE(messageOf(outcome.error), QStringLiteral("<cancelled>"));
        QVERIFY(m_dialogs->waitUntilGone(PortalDialogs::screenShareTitle, sessionWaitMs));
    }

    // Frames go from PipeWire's memory to the engine's PNG in memory.
    void noPictureIsLeftOnDisk()
    {
        QStringList folders;
        for (const char *name : {"HOME", "TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                 "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString folder = qEnvironmentVariable(name);
            if (!folder.isEmpty() && QFileInfo(folder).isDir())
                folders.append(folder);
        }
        folders.removeDuplicates();
        QStringList found;
        for (const QString &folder : folders)
            for (const QString &picture : picturesUnder(folder))
                if (QFileInfo(picture).lastModified() >= m_start)
                    found.append(picture);
        found.removeDuplicates();
        QVERIFY2(found.isEmpty(), qPrintable(found.join(u'\n')));
    }
};

TAVREL_GNOME_SESSION_MAIN(ScreenCaptureGnomeTest)
#include "ScreenCaptureGnomeTest.moc"
