/*
 * Checks which finished conversations raise a desktop notification, what it says, and what a click
 * on it does. Most tests swap in a recording backend: complete() goes in, the posted list comes
 * out, and a simulated click feeds a userInfo map back. The last pair drives the real Freedesktop
 * backend over D-Bus against a fake server, so escaping, hints, sender checks and activation
 * tokens are seen as they travel. Preferences and the privacy lock are process-wide, which is why
 * each test starts from a fresh TempXdg with the lock off.
 */
#include "Tavrel/engines/CompletionNotifier.h"
#include "Tavrel/platform/FreedesktopNotifications.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingNotifications.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "tests/support/FakeNotificationServer.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TempXdg.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QFile>
#include <QTest>

namespace {

// Sets only the title; the tests rely on the id that Conversation gives itself, and on two calls
// yielding different ids.
Conversation conversation(const QString &title)
{
    Conversation value;
    value.title = title;
    return value;
}

} // namespace

class CompletionNotifierTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls this before each test function and again before each data row, so rows can't
    // inherit one another's settings.
    void init();
    void cleanup();

    void postsOnlyWhenTheUserIsElsewhere_data();
    void postsOnlyWhenTheUserIsElsewhere();
    void titleAndBodyFollowFailureAndPrivacy();
    void clickOpensTheConversation_data();
    void clickOpensTheConversation();

    void notificationServerOnPrivateBus();
    // Being a private slot, this also runs as an ordinary test when the whole program is started,
    // hence the guard on its first line.
    void notificationServerOnPrivateBusInside();

private:
    std::unique_ptr<TempXdg> m_xdg;
};

void CompletionNotifierTest::init()
{
    m_xdg = std::make_unique<TempXdg>();
    // Written after the temporary directories are in place. The French texts compared below depend
    // on this setting.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    TavrelPrivacy::shared().setLocked(false);
}

void CompletionNotifierTest::cleanup()
{
    // The lock lives in a shared object that outlasts the test, so it is released here even when a
    // test returned early on a failed check.
    TavrelPrivacy::shared().setLocked(false);
    m_xdg.reset();
}

void CompletionNotifierTest::postsOnlyWhenTheUserIsElsewhere_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("trashed");
    QTest::addColumn<bool>("active");
    QTest::addColumn<int>("selection"); // 0 none, 1 this one, 2 another
    QTest::addColumn<bool>("posted");
    // Each of the first three rows has one reason to stay silent: setting off, conversation
    // trashed, or conversation already on screen.
    QTest::newRow("switched off") << false << false << false << 0 << false;
    QTest::newRow("in the trash") << true << true << false << 0 << false;
    QTest::newRow("in front, looking at it") << true << false << true << 1 << false;
    QTest::newRow("in front, another one") << true << false << true << 2 << true;
    QTest::newRow("in front, none selected") << true << false << true << 0 << true;
    // Being selected silences the notification only while the application is active; compare with
    // the "looking at it" row, which differs in that flag alone.
    QTest::newRow("in the background, selected") << true << false << false << 1 << true;
}

void CompletionNotifierTest::postsOnlyWhenTheUserIsElsewhere()
{
    QFETCH(bool, enabled);
    QFETCH(bool, trashed);
    QFETCH(bool, active);
    QFETCH(int, selection);
    QFETCH(bool, posted);
    RecordingNotifications notifications;
    CompletionNotifier notifier(&notifications);
    notifier.isApplicationActive = [active] { return active; };
    Conversation finished = conversation(QStringLiteral("Recette"));
    if (trashed)
        finished.trashedAt = 1000;
    // Stays empty for selection 0, which stands for a window with no conversation chosen.
    std::optional<QUuid> selected;
    if (selection == 1)
        selected = finished.id;
    if (selection == 2)
        selected = QUuid::createUuid();
    notifier.complete(finished, selected, enabled);
    QCOMPARE(notifications.posted.size(), posted ? 1 : 0);
}

// Posts four notifications in a row and then reads them back by position: success, failure,
// privacy preference on, and application locked.
void CompletionNotifierTest::titleAndBodyFollowFailureAndPrivacy()
{
    RecordingNotifications notifications;
    CompletionNotifier notifier(&notifications);
    notifier.isApplicationActive = [] { return false; };
    Conversation done = conversation(QStringLiteral("Voyage <b>& co</b>"));
    Conversation failed = conversation(QStringLiteral("Budget"));
    failed.failure = QString();

    notifier.complete(done, std::nullopt, true);
    notifier.complete(failed, std::nullopt, true);
    // The two privacy conditions are tried separately: here the preference is on while unlocked,
    // then it is switched off before locking. Either one alone must replace the title with the
    // neutral sentence.
    Preferences::standard().set(QStringLiteral("privacyLockEnabled"), true);
    notifier.complete(done, std::nullopt, true);
    Preferences::standard().set(QStringLiteral("privacyLockEnabled"), false);
    TavrelPrivacy::shared().setLocked(true);
    notifier.complete(done, std::nullopt, true);

    // Checked first because the at() calls below index up to 3.
    QCOMPARE(notifications.posted.size(), 4);
    const auto &first = notifications.posted.at(0);
    QCOMPARE(first.title, QStringLiteral("Réponse prête"));
    // This backend receives the title unescaped; markup is escaped further down, in the
    // Freedesktop backend, as the D-Bus test shows.
    QCOMPARE(first.body, QStringLiteral("Voyage <b>& co</b>"));
    QVERIFY(first.sound);
    // The id travels as uppercase text without braces, the same form the "valid" click row sends
    // back.
    QCOMPARE(first.userInfo.value(QStringLiteral("conversationID")).toString(),
             done.id.toString(QUuid::WithoutBraces).toUpper());
    QCOMPARE(notifications.posted.at(1).title, QStringLiteral("Demande non terminée"));
    QCOMPARE(notifications.posted.at(1).body, QStringLiteral("Budget"));
    QCOMPARE(notifications.posted.at(2).body, QStringLiteral("Ouvrez Tavrel pour consulter la réponse."));
    QCOMPARE(notifications.posted.at(3).body, QStringLiteral("Ouvrez Tavrel pour consulter la réponse."));
    // Both entries come from the same conversation, so the identifier has to differ per
    // notification and can't be derived from the conversation id alone.
    QVERIFY(notifications.posted.at(0).identifier != notifications.posted.at(2).identifier);
}

void CompletionNotifierTest::clickOpensTheConversation_data()
{
    const QUuid id = QUuid::createUuid();
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("handler");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("activates");
    QTest::addColumn<QUuid>("expected");
    QTest::newRow("valid") << QVariant(id.toString(QUuid::WithoutBraces).toUpper()) << true << true << true << id;
    // Lowercase this time, so both letter cases must be accepted. Without onOpen nothing is
    // opened, yet the window is still activated.
    QTest::newRow("valid, no handler yet")
        << QVariant(id.toString(QUuid::WithoutBraces)) << false << false << true << id;
    // For the rejected rows the expected id is a filler: it is compared only when opens is true.
    QTest::newRow("not a UUID") << QVariant(QStringLiteral("nope")) << true << false << false << QUuid();
    QTest::newRow("not a string") << QVariant(42) << true << false << false << QUuid();
    QTest::newRow("missing") << QVariant() << true << false << false << QUuid();
}

void CompletionNotifierTest::clickOpensTheConversation()
{
    QFETCH(QVariant, value);
    QFETCH(bool, handler);
    QFETCH(bool, opens);
    QFETCH(bool, activates);
    QFETCH(QUuid, expected);
    RecordingNotifications notifications;
    CompletionNotifier notifier(&notifications);
    QList<QUuid> opened;
    int activations = 0;
    if (handler)
        notifier.onOpen = [&opened](const QUuid &id) { opened.append(id); };
    notifier.activateApplication = [&activations](const QString &) { ++activations; };
    QVariantMap userInfo;
    // The "missing" row holds an invalid QVariant, so the key is left out of the map altogether
    // rather than inserted with an empty value.
    if (value.isValid())
        userInfo.insert(QStringLiteral("conversationID"), value);
    notifications.click(userInfo);
    // Gives queued work a chance to run before counting; the rows expecting zero would otherwise
    // pass before a wrong call had arrived.
    QCoreApplication::processEvents();
    QTest::qWait(10);
    QCOMPARE(opened.size(), opens ? 1 : 0);
    if (opens)
        QCOMPARE(opened.first(), expected);
    QCOMPARE(activations, activates ? 1 : 0);
}

void CompletionNotifierTest::notificationServerOnPrivateBus()
{
    // The slot is named by a string, so renaming it means changing this text too.
    TAVREL_RUN_ON_PRIVATE_BUS("notificationServerOnPrivateBusInside", false);
}

void CompletionNotifierTest::notificationServerOnPrivateBusInside()
{
    TAVREL_REQUIRE_PRIVATE_BUS();
    // A named connection of its own gives the server a different unique bus name from the client's
    // sessionBus(), so the sender of a signal can be told apart.
    QDBusConnection serverBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("server"));
    QVERIFY(serverBus.isConnected());
    FakeNotificationServer server;
    // The object is exported before the service name is claimed, so a caller that finds the name
    // also finds something answering at the path.
    QVERIFY(serverBus.registerObject(QString::fromLatin1(FreedesktopNotifications::path), &server,
                                     QDBusConnection::ExportAllSlots));
    QVERIFY(serverBus.registerService(QString::fromLatin1(FreedesktopNotifications::service)));

    FreedesktopNotifications notifications(QDBusConnection::sessionBus());
    CompletionNotifier notifier(&notifications);
    notifier.isApplicationActive = [] { return false; };
    QList<QUuid> opened;
    notifier.onOpen = [&opened](const QUuid &id) { opened.append(id); };
    QStringList tokens;
    notifier.activateApplication = [&tokens](const QString &token) { tokens.append(token); };

    notifier.enable();
    QTest::qWait(100); // the capabilities answer
    Conversation first = conversation(QStringLiteral("Plan <i>A</i> & B"));
    Conversation second = conversation(QStringLiteral("Plan C"));
    notifier.complete(first, std::nullopt, true);
    notifier.complete(second, std::nullopt, true);
    QTRY_COMPARE(server.received.size(), 2);

    const auto &shown = server.received.first();
    QCOMPARE(shown.appName, QStringLiteral("Tavrel"));
    // The names the package installs: the launcher entry, and the icon that
    // entry names, so the desktop can show and group ours.
    QFile entry(QStringLiteral(TAVREL_DESKTOP_ENTRIES "/") +
                shown.hints.value(QStringLiteral("desktop-entry")).toString() + QStringLiteral(".desktop"));
    QVERIFY2(entry.open(QIODevice::ReadOnly), qPrintable(entry.fileName()));
    const QStringList entryLines = QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n'));
    // Compares whole lines, so the icon sent must equal the entry's Icon value exactly, not just
    // be part of it.
    QVERIFY(entryLines.contains(QStringLiteral("Icon=") + shown.icon));
    QCOMPARE(shown.summary, QStringLiteral("Réponse prête"));
    QCOMPARE(shown.body,
             QStringLiteral("Plan &lt;i&gt;A&lt;/i&gt; &amp; B")); // the server reads markup
    QVERIFY(shown.actions.contains(QStringLiteral("default")));
    QVERIFY(shown.hints.contains(QStringLiteral("sound-name")));

    // Unknown ids and other senders are ignored; the daemon's click on the second
    // opens it.
    QDBusMessage unknown =
        QDBusMessage::createSignal(QString::fromLatin1(FreedesktopNotifications::path),
                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    // The cast matters: the signal carries an unsigned 32-bit id, and a plain int would give the
    // message another D-Bus signature.
    unknown << uint(7) << QStringLiteral("default");
    QVERIFY(serverBus.send(unknown));
    QDBusConnection intruderBus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("intruder"));
    QDBusMessage forged =
        QDBusMessage::createSignal(QString::fromLatin1(FreedesktopNotifications::path),
                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    // 41 is an id the server really issued, as the plain click at the end proves, so here the
    // sender is the only thing wrong.
    forged << uint(41) << QStringLiteral("default");
    QVERIFY(intruderBus.send(forged));
    // A fixed wait, since there is no event to poll for when nothing should happen.
    QTest::qWait(100);
    QVERIFY(opened.isEmpty());

    // The activation token the daemon sends just before the click (spec
    // 1.2, KDE Plasma) raises the window with it; an intruder's is ignored.
    const auto token = [](uint id, const QString &value) {
        QDBusMessage message = QDBusMessage::createSignal(QString::fromLatin1(FreedesktopNotifications::path),
                                                          QStringLiteral("org.freedesktop.Notifications"),
                                                          QStringLiteral("ActivationToken"));
        message << id << value;
        return message;
    };
    QVERIFY(intruderBus.send(token(42, QStringLiteral("forged-token"))));
    // Token and click leave on the same connection, and D-Bus keeps one sender's messages in
    // order, so the token is there when the click arrives.
    QVERIFY(serverBus.send(token(42, QStringLiteral("kwin-token-1"))));
    QDBusMessage click =
        QDBusMessage::createSignal(QString::fromLatin1(FreedesktopNotifications::path),
                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    click << uint(42) << QStringLiteral("default");
    QVERIFY(serverBus.send(click));
    QTRY_COMPARE(opened.size(), 1);
    QCOMPARE(opened.first(), second.id);
    QCOMPARE(tokens, QStringList{QStringLiteral("kwin-token-1")});

    // A daemon that sends none (GNOME 43): the window is raised without.
    QDBusMessage plainClick =
        QDBusMessage::createSignal(QString::fromLatin1(FreedesktopNotifications::path),
                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    plainClick << uint(41) << QStringLiteral("default");
    QVERIFY(serverBus.send(plainClick));
    QTRY_COMPARE(opened.size(), 2);
    // The second entry is empty, so the token for 42 was not reused for 41. The extra parentheses
    // keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(tokens, (QStringList{QStringLiteral("kwin-token-1"), QString()}));
    // Qt keeps named connections open until they are disconnected by name, even after the local
    // QDBusConnection objects are gone.
    QDBusConnection::disconnectFromBus(QStringLiteral("intruder"));
    QDBusConnection::disconnectFromBus(QStringLiteral("server"));
}

QTEST_MAIN(CompletionNotifierTest)
#include "CompletionNotifierTest.moc"
