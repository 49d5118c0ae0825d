#include "TavrelWidgets/WidgetLinks.h"

#include "Tavrel/platform/DataPaths.h"
#include "TavrelWidgets/WidgetLanguage.h"

#include <QCursor>
#include <QDesktopServices>
#include <QLocalSocket>
#include <QToolTip>
#include <QWidget>

namespace WidgetLinks {

namespace {

// A local socket answers at once; the bounds only guard against a primary
// that hangs with its queue full.
constexpr int socketWaitMs = 250;

bool handToTavrel(const QUrl &link)
{
    QLocalSocket socket;
    socket.connectToServer(applicationSocket());
    if (!socket.waitForConnected(socketWaitMs))
        return false;
    // One link per line; the primary reads until this end closes.
    socket.write(link.toString(QUrl::FullyEncoded).toUtf8() + '\n');
    if (socket.bytesToWrite() > 0 && !socket.waitForBytesWritten(socketWaitMs))
        return false;
    socket.disconnectFromServer();
    return true;
}

} // namespace

QString applicationSocket()
{
    return DataPaths::runtimeFolder() + QStringLiteral("/app.zefra.local.socket");
}

void open(ZefraWidgetRoute route, QWidget *from)
{
    const QUrl link = ZefraWidgetRoutes::url(route);
    if (handToTavrel(link) || QDesktopServices::openUrl(link))
        return;
    const QPoint where = from ? from->mapToGlobal(from->rect().center()) : QCursor::pos();
    QToolTip::showText(where, W(QStringLiteral("Impossible d’ouvrir Tavrel."), QString()), from);
}

} // namespace WidgetLinks
