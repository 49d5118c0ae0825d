#include "TavrelWidgets/WidgetLinks.h"

#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/DesktopOpener.h"
#include "TavrelWidgets/WidgetLanguage.h"

#include <QCoreApplication>
#include <QCursor>
#include <QLocalSocket>
#include <QPointer>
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
    if (handToTavrel(link))
        return;
    // xdg-open that finds no handler, or whose handler fails, exits
    // non-zero: the click must not go unanswered.
    QPointer<QWidget> anchor(from);
    const bool anchored = from != nullptr;
    QObject *context = from ? static_cast<QObject *>(from) : QCoreApplication::instance();
    DesktopOpener::open(link, context, [anchor, anchored](bool handled) {
        if (handled || (anchored && !anchor))
            return;
        const QPoint where = anchor ? anchor->mapToGlobal(anchor->rect().center()) : QCursor::pos();
        QToolTip::showText(where, W(QStringLiteral("Impossible d’ouvrir Tavrel."), QString()), anchor);
    });
}

} // namespace WidgetLinks
