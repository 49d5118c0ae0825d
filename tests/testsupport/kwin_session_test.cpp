/*
 * Starts real KWin sessions, X11 and Wayland, and checks what a client inside sees and what
 * remains afterwards. Processes are recognised by the session's folder, whose path appears in the
 * environment they were started with; processesNaming() looks for it in /proc. The session lives
 * in an inner block, so its destructor has run when the test looks for leftover processes and for
 * the folder. A last test hides the programs from the session and checks how it reports that.
 */
#include "tests/support/KWinSession.h"
#include "tests/support/TestWaits.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The processes whose environment names `text`: what a session started
// carries its folder there.
QStringList processesNaming(const QString &text)
{
    QStringList found;
    const QByteArray wanted = QFile::encodeName(text);
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        // /proc also has folders such as "self", which would name a process a second time. Only
        // numeric entries are processes.
        entry.toInt(&number);
        QFile environment(QStringLiteral("/proc/%1/environ").arg(entry));
        // environ holds the environment a process was started with. Processes that end meanwhile
        // or belong to another user cannot be opened and are passed over.
        if (number && environment.open(QIODevice::ReadOnly) && environment.readAll().contains(wanted))
            found.append(entry);
    }
    return found;
}

} // namespace

class KWinSessionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runsItsClientsAndEndsEverythingItStarted_data();
    void runsItsClientsAndEndsEverythingItStarted();
    void saysWhatTheMachineLacks();
};

void KWinSessionTest::runsItsClientsAndEndsEverythingItStarted_data()
{
    QTest::addColumn<KWinSession::Kind>("kind");
    QTest::newRow("kwin_x11") << KWinSession::Kind::x11;
    QTest::newRow("kwin_wayland") << KWinSession::Kind::wayland;
}

void KWinSessionTest::runsItsClientsAndEndsEverythingItStarted()
{
    QFETCH(KWinSession::Kind, kind);
    // Declared outside the block because the path is still needed once the session is gone.
    QString folder;
    {
        KWinSession session(kind);
        TAVREL_NEED_KWIN_SESSION(session);
        folder = session.folder();
        QVERIFY(!folder.isEmpty());
        if (kind == KWinSession::Kind::wayland)
            QVERIFY(QFileInfo(QFile::decodeName(session.waylandDisplay())).exists());
        else
            QVERIFY(session.waylandDisplay().isEmpty());
        // The client launched further down is expected to report this session's desktop, displays
        // and bus.
        session.enter();
        QVERIFY(PrivateXServer::answers(session.display()));
        // A client sees the session's desktop, displays and bus.
        const QString seen = QDir(folder).filePath(QStringLiteral("seen"));
        // The shell writes to a .part file and renames it, so "seen" appears with its whole line
        // or not at all. The exec then keeps the client running, which leaves the session a live
        // process to end.
        QVERIFY(session.launch(QStringLiteral("sh"),
                               {QStringLiteral("-c"),
                                QStringLiteral("echo \"$XDG_CURRENT_DESKTOP $XDG_SESSION_TYPE $DISPLAY "
                                               "$DBUS_SESSION_BUS_ADDRESS\" > '%1.part' && mv '%1.part' '%1'; "
                                               "exec sleep infinity")
                                    .arg(seen)}));
        QTRY_VERIFY(QFileInfo::exists(seen));
        QFile file(seen);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll().trimmed()),
                 QStringLiteral("KDE %1 %2 %3")
                     .arg(kind == KWinSession::Kind::x11 ? QStringLiteral("x11") : QStringLiteral("wayland"),
                          QString::fromLocal8Bit(session.display()), session.busAddress()));
        // KWin, its XWayland, the bus and the client.
        QVERIFY(processesNaming(folder).size() >= 3);
    }
    // Killed processes leave the table once reaped, which may take a moment.
    QTRY_COMPARE(processesNaming(folder), QStringList());
    QVERIFY(!QFileInfo::exists(folder));
}

void KWinSessionTest::saysWhatTheMachineLacks()
{
    QTemporaryDir empty;
    const QByteArray path = qgetenv("PATH");
    // PATH names an empty folder just while the session is constructed. It is restored before the
    // checks, since a failing QVERIFY returns at once and would leave the altered PATH behind.
    qputenv("PATH", QFile::encodeName(empty.path()));
    KWinSession session(KWinSession::Kind::x11);
    qputenv("PATH", path);
    QVERIFY(!session.running());
    QVERIFY(session.unavailable());
    QCOMPARE(session.failure(), QStringLiteral("kwin_x11 is not installed"));
}

QTEST_GUILESS_MAIN(KWinSessionTest)
#include "kwin_session_test.moc"
