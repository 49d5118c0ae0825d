/*
 * Takes one screenshot through the desktop portal and returns it as an image, blocking the caller
 * while the event loop turns. The permission is stored first, then the answer's signal is
 * connected, and only then is the picture requested. The answer arrives in a slot that fills the
 * members the waiting code polls. Each step that fails writes its reason to `failure`, which must
 * not be null, and ends the run.
 */
#include "tests/support/ScreenPicture.h"

#include "tests/support/TestWaits.h"

#include <QDBusMessage>
#include <QFile>
#include <QTest>
#include <QUrl>

std::optional<QImage> ScreenPicture::take(QString *failure, QDBusConnection bus)
{
    ScreenPicture picture(std::move(bus));
    return picture.run(failure);
}

void ScreenPicture::response(uint code, const QVariantMap &results)
{
    // Setting the code is what ends the wait in run().
    m_code = code;
    m_results = results;
}

std::optional<QImage> ScreenPicture::run(QString *failure)
{
    // Granted beforehand so that the portal need not ask the user, whom a test does not have.
    QDBusMessage allow = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.impl.portal.PermissionStore"),
                                                        QStringLiteral("/org/freedesktop/impl/portal/PermissionStore"),
                                                        QStringLiteral("org.freedesktop.impl.portal.PermissionStore"),
                                                        QStringLiteral("SetPermission"));
    allow << QStringLiteral("screenshot") << true << QStringLiteral("screenshot") << QString()
          << QStringList{QStringLiteral("yes")};
    const QDBusMessage allowed = m_bus.call(allow, QDBus::Block, TAVREL_TEST_WAIT_MS);
    if (allowed.type() == QDBusMessage::ErrorMessage) {
        *failure = QStringLiteral("the permission store refused: ") + allowed.errorMessage();
        return std::nullopt;
    }
    // Counts across calls, so each request in this process gets its own object path.
    static int counter = 0;
    const QString token = QStringLiteral("picture%1").arg(++counter);
    // The portal builds the request path from the caller's unique name, without the colon and with
    // dots as underscores: ":1.42" and token "picture1" give ".../request/1_42/picture1".
    const QString sender = m_bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    // Connected before the request is sent, because an answer that came sooner would be lost and
    // the wait would run to its limit.
    if (!m_bus.connect(QStringLiteral("org.freedesktop.portal.Desktop"), request,
                       QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"), this,
                       SLOT(response(uint, QVariantMap)))) {
        *failure = QStringLiteral("cannot listen to the portal's answer");
        return std::nullopt;
    }
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Screenshot"), QStringLiteral("Screenshot"));
    ask << QString() << QVariantMap{{QStringLiteral("handle_token"), token}, {QStringLiteral("interactive"), false}};
    const QDBusMessage asked = m_bus.call(ask, QDBus::Block, TAVREL_TEST_WAIT_MS);
    if (asked.type() == QDBusMessage::ErrorMessage) {
        *failure = QStringLiteral("the screenshot portal refused: ") + asked.errorMessage();
        return std::nullopt;
    }
    if (!QTest::qWaitFor([&] { return m_code.has_value(); }, 240000)) {
        *failure = QStringLiteral("the screenshot portal did not answer");
        return std::nullopt;
    }
    // Zero is the portal's code for success; other values mean the request was cancelled or ended
    // some other way, with no picture to read.
    if (*m_code != 0) {
        *failure = QStringLiteral("the screenshot portal answered %1").arg(*m_code);
        return std::nullopt;
    }
    const QString path = QUrl(m_results.value(QStringLiteral("uri")).toString()).toLocalFile();
    // The constructor reads the pixels at once, so the portal's file can be removed right after,
    // even when it could not be decoded.
    QImage image(path);
    QFile::remove(path);
    if (image.isNull()) {
        *failure = QStringLiteral("no picture at %1").arg(path);
        return std::nullopt;
    }
    // One fixed format lets callers read pixels the same way whatever the file held.
    return image.convertToFormat(QImage::Format_RGB32);
}
