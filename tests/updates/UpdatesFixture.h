/*
 * Sets up what an update check and download need, without leaving the machine. The fixture writes
 * a configuration and public key to a temporary folder, overrides the process-wide settings to
 * point there, and hands out update managers wired to its clock, network, package query script and
 * loopback proxy. A typical test builds a package, derives its manifest, serves both, reports the
 * network online and then drives the manager. Managers keep pointers into the fixture, so they
 * must be destroyed before it.
 */
#pragma once

#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/platform/DesktopOpener.h"
#include "Tavrel/platform/NetworkReachability.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/sync/ZefraNetwork.h"
#include "Tavrel/updates/TavrelUpdateConfiguration.h"
#include "Tavrel/updates/TavrelUpdates.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackTlsProxy.h"
#include "tests/support/TempXdg.h"
#include "tests/updates/UpdateFeedSigner.h"
#include "tests/updates/UpdatePackageBuilder.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Stands in for xdg-open: a program that writes down the file it is asked
// to open and exits as the test says (0: a program took it).
class OpenedFiles {
public:
    OpenedFiles()
    {
        QFile script(m_folder.filePath(QStringLiteral("xdg-open")));
        if (script.open(QIODevice::WriteOnly)) {
            // The script finds its own folder through $0, so record and status lie beside it. Each
            // run appends one line to "opened" and exits with the number in "status", or 0 while
            // that file does not exist.
            script.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened\"\n"
                         "exit \"$(cat \"$(dirname \"$0\")/status\" 2>/dev/null || echo 0)\"\n");
            script.close();
            // Without the execute permission the script could not be started as a program.
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        DesktopOpener::setProgramForTesting(script.fileName());
    }
    // The override is static and would otherwise still name a script in a deleted folder.
    ~OpenedFiles() { DesktopOpener::setProgramForTesting(std::nullopt); }

    QList<QUrl> urls() const
    {
        // Before the first opening there is no record file, which gives an empty list.
        QFile record(m_folder.filePath(QStringLiteral("opened")));
        QList<QUrl> found;
        if (!record.open(QIODevice::ReadOnly))
            return found;
        // The record ends with a newline, so the split yields an empty last piece, which is
        // skipped. The order is that of the openings.
        for (const QByteArray &line : record.readAll().split('\n'))
            if (!line.isEmpty())
                found.append(QUrl::fromLocalFile(QString::fromUtf8(line)));
        return found;
    }
    // The next openings fail, as xdg-open does without a handler.
    void refuse()
    {
        // The script reads this file on each run, so the refusal holds from the next opening until
        // the object is gone.
        QFile status(m_folder.filePath(QStringLiteral("status")));
        if (status.open(QIODevice::WriteOnly))
            status.write("3\n");
    }

private:
    QTemporaryDir m_folder;
};

// A publisher for the update manager's tests: a signed feed and Debian
// packages served over TLS on the loopback interface, the publisher's key and
// configuration injected, a running build of 1.0.0 (42), a settable network
// and a desktop that records the files it is asked to open.
struct UpdatesFixture {
    // Members are built in the order written here, and some depend on earlier ones: the proxy asks
    // the server for its port, and the network takes over the reachability object.
    TempXdg xdg;
    UpdateFeedSigner signer;
    LoopbackHttpServer server;
    LoopbackTlsProxy proxy{server.port(), {QStringLiteral("updates.test")}};
    // Owned by the network declared next, which deletes it. This plain pointer stays so that tests
    // can report changes.
    SettableNetworkReachability *reachability = new SettableNetworkReachability;
    ZefraNetwork network{std::unique_ptr<NetworkReachability>(reachability)};
    OpenedFiles opened;
    // Tests move time by assigning a new value; managers already made read it at each call.
    QDateTime clock = QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
    QString systemVersion = QStringLiteral("12.7");

    UpdatesFixture()
    {
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        // Build 42 of 1.0.0 is older than the default manifest, 1.2.0 build 43, so that manifest
        // offers an update.
        BundleInfo::setForTesting(BundleInfo::Values{QStringLiteral("app.zefra.local"), QStringLiteral("1.0.0"),
                                                     QStringLiteral("42"), QStringLiteral("/usr/bin/tavrel")});
        // An empty record means the package is not installed until a test says otherwise.
        setInstalledPackage(QString());
        writeFile(xdg.root() + QStringLiteral("/UpdatesConfiguration.json"),
                  R"({"feedURL":"https://updates.test/feed.json","downloadHosts":["updates.test"]})");
        // The key is deliberately surrounded by a blank line, spaces and a newline, so reading it
        // has to cope with white space.
        writeFile(xdg.root() + QStringLiteral("/UpdatesPublicKey.txt"), "\n  " + signer.publicKey().toBase64() + "\n");
        TavrelUpdateConfiguration::setPathsForTesting(xdg.root() + QStringLiteral("/UpdatesConfiguration.json"),
                                                      xdg.root() + QStringLiteral("/UpdatesPublicKey.txt"));
    }

    ~UpdatesFixture()
    {
        // These overrides are static and outlive the object, so they are cleared for whatever runs
        // next.
        TavrelUpdateConfiguration::setPathsForTesting(std::nullopt, std::nullopt);
        BundleInfo::setForTesting(std::nullopt);
    }

    bool valid() const { return proxy.valid(); }

    // Over `other` instead of this fixture's network when given.
    std::unique_ptr<TavrelUpdates> makeUpdates(ZefraNetwork *other = nullptr)
    {
        // The environment holds a network pointer and lambdas that capture this fixture; the
        // result must not outlive it, nor the other network when one is given.
        TavrelUpdates::Environment environment;
        environment.network = other ? other : &network;
        environment.now = [this] { return clock; };
        environment.systemVersion = [this] { return systemVersion; };
        environment.packageQuery = packageQuery();
        // Requests go to the loopback address as an HTTP proxy, so the name updates.test never has
        // to resolve. The proxy's own certificate is passed along, since no public authority
        // vouches for it.
        environment.transfer = TavrelUpdateNetwork::Configuration{
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()), {proxy.certificate()}};
        return std::make_unique<TavrelUpdates>(environment);
    }

    QString packageQuery() const { return xdg.root() + QStringLiteral("/dpkg-query"); }

    // What dpkg says of the package "tavrel": "<status>|<version>" as the
    // query's format asks, or nothing (not installed). `before` runs first.
    void setInstalledPackage(const QString &record, const QString &before = QString())
    {
        // The record is placed between single quotes in the script, so it must not contain one
        // itself. The other branch mimics a failed query: a message on the error stream and exit
        // code 1.
        const QString body = record.isEmpty()
                                 ? QStringLiteral("echo 'dpkg-query: no packages found matching tavrel' >&2\nexit 1\n")
                                 : QStringLiteral("printf '%s' '%1'\n").arg(record);
        // The path stays the same, so managers made earlier see the new answer at their next
        // query.
        writeFile(packageQuery(), (QStringLiteral("#!/bin/sh\n") + before + QStringLiteral("\n") + body).toUtf8());
        QFile::setPermissions(packageQuery(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Reports the network and lets the report reach the main thread.
    void setOnline(bool online)
    {
        reachability->report(online);
        // Waiting for reported() too keeps a starting value of online() from passing for the
        // answer, which matters when the report is "offline". On a timeout the macro returns from
        // this method, not from the calling test.
        QTRY_VERIFY(network.reported() && network.online() == online);
    }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        // Truncating matters when a shorter text replaces a longer one. The file is flushed and
        // closed as it goes out of scope.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write the fixture");
        file.write(bytes);
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        // A file that cannot be opened reads as empty, just like an empty one.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A package of the release's shape, built with dpkg-deb.
    QByteArray package(const UpdatePackageBuilder &builder = {})
    {
        // Each build uses the same path, so callers get the bytes and not the file. An empty
        // result means the build failed.
        const QString output = xdg.root() + QStringLiteral("/built.deb");
        if (!builder.build(xdg.root(), output))
            return {};
        return readFile(output);
    }

    // Size and hash come from the bytes passed in, so the manifest fits a release served with the
    // same bytes. Version 1.2.0 gives the path /releases/Tavrel-1.2.0.deb, the one serveRelease
    // answers for that version.
    static QJsonObject manifestFor(const QByteArray &package, const QString &version = QStringLiteral("1.2.0"),
                                   qint64 build = 43)
    {
        return QJsonObject{
            {QStringLiteral("schema"), 1},
            {QStringLiteral("version"), version},
            {QStringLiteral("build"), build},
            {QStringLiteral("minimumSystemVersion"), QStringLiteral("12.0")},
            {QStringLiteral("architecture"), QStringLiteral("amd64")},
            {QStringLiteral("url"), QStringLiteral("https://updates.test/releases/Tavrel-%1.deb").arg(version)},
            {QStringLiteral("bytes"), package.size()},
            {QStringLiteral("sha256"),
             QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex())},
            {QStringLiteral("publishedAt"), QStringLiteral("2026-05-01T10:00:00Z")},
            {QStringLiteral("notes"), QJsonObject{{QStringLiteral("fr"), QStringLiteral("Corrections diverses.")},
                                                  {QStringLiteral("en"), QStringLiteral("Various fixes.")},
                                                  {QStringLiteral("es"), QStringLiteral("Correcciones varias.")},
                                                  {QStringLiteral("de"), QStringLiteral("Verschiedene Korrekturen.")},
                                                  {QStringLiteral("it"), QStringLiteral("Correzioni varie.")}}}};
    }

    // With another signer the document is well formed, but its signature does not match the public
    // key the fixture configured.
    void serveFeed(const QJsonObject &manifest, const UpdateFeedSigner *by = nullptr)
    {
        const UpdateFeedSigner &publisher = by ? *by : signer;
        server.respond("GET", QStringLiteral("/feed.json"),
                       LoopbackHttpServer::Reply::text(200, publisher.document(manifest), "application/json"));
    }

    // The body is independent of the manifest, so a test can serve bytes that differ from the
    // promised size or hash.
    void serveRelease(const QByteArray &body, const QString &version = QStringLiteral("1.2.0"))
    {
        server.respond("GET", QStringLiteral("/releases/Tavrel-%1.deb").arg(version),
                       LoopbackHttpServer::Reply::text(200, body, "application/vnd.debian.binary-package"));
    }

    int feedRequests() const { return int(server.requestsTo(QStringLiteral("/feed.json")).size()); }
};
