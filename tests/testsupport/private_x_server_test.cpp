#include "tests/support/PrivateXServer.h"
#include "tests/support/TestWaits.h"

#include <QFile>
#include <QFuture>
#include <QTest>
#include <QtConcurrent>

namespace {

// One client's whole visit, on a thread, so that a server that never
// answers fails the test instead of holding it.
QFuture<bool> visit(const QByteArray &display)
{
    return QtConcurrent::run([display] { return PrivateXServer::answers(display); });
}

} // namespace

class PrivateXServerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void clientsComeAndGoAfterItsSocketFileIsRemoved();
};

void PrivateXServerTest::clientsComeAndGoAfterItsSocketFileIsRemoved()
{
    PrivateXServer server;
    if (!PrivateXServer::start(server, "640x480x24"))
        QSKIP("Xvfb is not installed or does not start");
    QFuture<bool> first = visit(server.display());
    QTRY_VERIFY(first.isFinished());
    QVERIFY(first.result());
    // A server ending on the same number, or starting on it, removes the
    // file of the socket: clients still find ours on its abstract socket.
    const QString file = QStringLiteral("/tmp/.X11-unix/X") + QString::fromLatin1(server.display().mid(1));
    QVERIFY2(QFile::remove(file), qPrintable(file));
    for (int client = 0; client < 4; ++client) {
        QFuture<bool> next = visit(server.display());
        QTRY_VERIFY2(next.isFinished(), qPrintable(QStringLiteral("client %1 got no answer").arg(client)));
        QVERIFY2(next.result(), qPrintable(QStringLiteral("client %1 was refused").arg(client)));
    }
}

QTEST_GUILESS_MAIN(PrivateXServerTest)
#include "private_x_server_test.moc"
