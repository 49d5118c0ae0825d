/*
 * Drives the listApps, openApp and openURL actions through ComputerTools::perform and checks the
 * result text, the failure message, the permission dialog and the interface state left behind.
 * Each test gets a new sandbox, desktop-entry fixtures and prompter from init. A test queues
 * dialog answers in m_prompter->answers before it calls perform, then reads m_prompter->shown to
 * see what was asked. Addresses go to a recording opener that fills m_opened, except in the test
 * that runs the desktop's own opener.
 */
#include "AgentsTestSupport.h"

#include "Tavrel/computer/ApplicationActions.h"
#include "Tavrel/computer/ComputerTools.h"
#include "tests/support/UserManager.h"

#include <QScopeGuard>
#include <QTest>

namespace {

// Given to each perform call and again to the permission rule, so the rule looked up in
// openURLChecksTheAddress belongs to the provider that asked.
const QString provider = QStringLiteral("GPT");

// Builds the JSON arguments of an action: args({{"query", "notes"}}) gives {"query":"notes"}. A
// key given twice keeps its last value, since insert replaces.
QJsonObject args(std::initializer_list<std::pair<const char *, QJsonValue>> members)
{
    QJsonObject object;
    for (const auto &[key, value] : members)
        object.insert(QString::fromUtf8(key), value);
    return object;
}

} // namespace

class ApplicationActionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_sandbox = std::make_unique<ComputerSandbox>();
        m_fixtures = std::make_unique<DesktopFixtures>();
        m_prompter = std::make_unique<PresetPrompter>();
        ApplicationActions::install();
        m_opened.clear();
        // No browser starts here. The lambda reads m_openerSucceeds when it is called, so a test
        // can change the answer between two actions.
        ApplicationActions::setUrlOpenerForTesting([this](const QUrl &url) {
            m_opened.append(url);
            return m_openerSucceeds;
        });
        // Qt Test runs all the tests on one object, so a false left by a test that stopped at a
        // failed check would otherwise reach the next one.
        m_openerSucceeds = true;
    }
    void cleanup()
    {
        // The installed lambda captures this, so it has to go before the test object does.
        ApplicationActions::setUrlOpenerForTesting({});
        // Released in the reverse of the order in init, so the sandbox outlives what was built
        // after it.
        m_prompter.reset();
        m_fixtures.reset();
        m_sandbox.reset();
    }

    void listAppsNamesAndIdentifiers()
    {
        // Both names contain the query "notes" once case is ignored, so the result has one line
        // for each, name first, without a final newline.
        m_fixtures->addApp(QStringLiteral("org.example.Notes"), QStringLiteral("Notes"));
        m_fixtures->addApp(QStringLiteral("org.example.NotesPlus"), QStringLiteral("Notes Plus"));
        ComputerTools tools(std::nullopt);
        const ComputerToolResult result = finish(tools.perform(ComputerAction::listApps, args({{"query", "notes"}}), provider));
        QCOMPARE(result.text, QStringLiteral("Notes · org.example.Notes\nNotes Plus · org.example.NotesPlus"));
        QVERIFY(!result.image && !result.displayText);
        QVERIFY(m_prompter->shown.isEmpty()); // listing needs no dialog
        // No match is a success with an empty text, whereas an empty query counts as a missing
        // argument and fails.
        QCOMPARE(finish(tools.perform(ComputerAction::listApps, args({{"query", "zzz"}}), provider)).text, QString());
        QCOMPARE(failureOf(tools.perform(ComputerAction::listApps, args({{"query", ""}}), provider)),
                 QStringLiteral("Argument manquant : query"));
    }

    void openAppStartsTheEntryAndTargetsIt()
    {
        // The French name is the one expected in the dialog and in the texts, which shows that the
        // localized name is preferred to Name.
        const QString file = m_fixtures->addApp(QStringLiteral("org.example.Probe"), QStringLiteral("Probe"),
                                                {QStringLiteral("Name[fr]=Sonde")});
        ComputerTools tools(std::nullopt);
        // An element left from an earlier target. Opening an application must empty the list, as
        // checked below, because old elements do not describe the new target.
        tools.interfaceState().elements.insert(1, AccessibleElement{});
        m_prompter->answers = {PresetPrompter::once()};
        const ComputerToolResult result =
            finish(tools.perform(ComputerAction::openApp, args({{"bundleID", "org.example.Probe"}}), provider));
        QCOMPARE(m_prompter->shown.size(), 1);
        QCOMPARE(m_prompter->shown.first().title, QStringLiteral("Ouvrir une application"));
        QCOMPARE(m_prompter->shown.first().details, QStringLiteral("Sonde"));
        // Only the start is compared, which leaves the value after "running: " open.
        QVERIFY(result.text.startsWith(
            QStringLiteral("Opened application: Sonde\nbundleID: org.example.Probe\nrunning: ")));
        QCOMPARE(result.displayText, std::optional<QString>(QStringLiteral("Application ouverte : Sonde")));
        QVERIFY(tools.interfaceState().targetPID.has_value());
        QCOMPARE(tools.interfaceState().targetIdentifier, QStringLiteral("org.example.Probe"));
        QVERIFY(tools.interfaceState().elements.isEmpty());
        // Field codes gone, started from its entry, no shell in between.
        QTRY_COMPARE(m_fixtures->probeOutput(), QStringLiteral("desktop=") + file + QLatin1Char('\n'));
    }

    // A single outcome column serves both cases: openAppKeys takes it as an identifier if it
    // starts with "org.example." and as a failure message otherwise.
    void openAppKeys_data()
    {
        QTest::addColumn<QJsonObject>("arguments");
        QTest::addColumn<QString>("outcome"); // the identifier opened, or the message
        // This identifier is also the beginning of org.example.NotesPlus. A search by substring
        // would find two applications, so the exact one has to win.
        QTest::newRow("identifier inside another's")
            << args({{"bundleID", "org.example.Notes"}}) << "org.example.Notes";
        QTest::newRow("name only") << args({{"name", "notes plus"}}) << "org.example.NotesPlus";
        // A bundleID that is present but empty is still the key used. The name alone would have
        // designated Notes, yet nothing is found.
        QTest::newRow("empty identifier beats the name")
            << args({{"bundleID", ""}, {"name", "Notes"}}) << "Application introuvable.";
        QTest::newRow("nothing") << QJsonObject() << "Application introuvable.";
        // "note" is part of both names and equal to neither, so the action asks for precision
        // instead of choosing.
        QTest::newRow("two matches, none designated")
            << args({{"name", "note"}})
            << "Plusieurs applications correspondent. Précisez l’application à "
               "ouvrir.";
        QTest::newRow("unknown") << args({{"bundleID", "org.example.Absent"}}) << "Application introuvable.";
        // The text ends with the identifier of an installed application, but it must not be
        // followed as a relative path.
        QTest::newRow("a path is no identifier")
            << args({{"bundleID", "../first/applications/org.example.Notes"}}) << "Application introuvable.";
        // The Exec line written for this entry in openAppKeys contains an unquoted pipe, which a
        // plain argument list cannot express.
        QTest::newRow("needs a shell") << args({{"bundleID", "org.example.Piped"}})
                                       << "Piped ne peut pas être ouverte sans interpréteur de commandes.";
    }

    void openAppKeys()
    {
        QFETCH(QJsonObject, arguments);
        QFETCH(QString, outcome);
        m_fixtures->addApp(QStringLiteral("org.example.Notes"), QStringLiteral("Notes"));
        m_fixtures->addApp(QStringLiteral("org.example.NotesPlus"), QStringLiteral("Notes Plus"));
        m_fixtures->add(QStringLiteral("org.example.Piped.desktop"),
                        {QStringLiteral("Type=Application"), QStringLiteral("Name=Piped"),
                         QStringLiteral("Exec=") + m_fixtures->probeExec(QStringLiteral("| tee /tmp/x"))});
        ComputerTools tools(std::nullopt);
        // Queued for every row. The rows that fail must leave it unused, which the check on shown
        // confirms.
        m_prompter->answers = {PresetPrompter::once()};
        const QString failure = failureOf(tools.perform(ComputerAction::openApp, arguments, provider));
        if (outcome.startsWith(QLatin1String("org.example."))) {
            // failureOf returns this marker when the action succeeded, so a success and a message
            // can be compared in the same way.
            QCOMPARE(failure, QStringLiteral("(no failure)"));
            QCOMPARE(tools.interfaceState().targetIdentifier, outcome);
        } else {
            QCOMPARE(failure, outcome);
            QVERIFY(m_prompter->shown.isEmpty()); // refused before any dialog
            QVERIFY(!tools.interfaceState().targetPID);
        }
    }

    // Cancelling the dialog must leave no trace: no target is set, and the probe, which writes a
    // line whenever it runs, has written nothing.
    void refusedOpeningStartsNothing()
    {
        m_fixtures->addApp(QStringLiteral("org.example.Probe"), QStringLiteral("Probe"));
        ComputerTools tools(std::nullopt);
        m_prompter->answers = {PresetPrompter::cancel()};
        QCOMPARE(failureOf(tools.perform(ComputerAction::openApp, args({{"bundleID", "org.example.Probe"}}), provider)),
                 QStringLiteral("(cancelled)"));
        QVERIFY(!tools.interfaceState().targetPID);
        QVERIFY(m_fixtures->probeOutput().isEmpty());
    }

    // An empty failure means the address must open. Only then are target and label used, to find
    // the remembered permission.
    void openURLChecksTheAddress_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("label");
        QTest::newRow("https default port") << "https://Example.org/a?b=1"
                                            << ""
                                            << "https://example.org:443"
                                            << "Ouvrir des pages sur Example.org";
        // The port in the address is kept instead of the default 80, and the path is dropped from
        // the target.
        QTest::newRow("upper-case http, explicit port") << "HTTP://WWW.Example.COM:8080/path"
                                                        << ""
                                                        << "http://www.example.com:8080"
                                                        << "Ouvrir des pages sur WWW.Example.COM";
        // A scheme other than http or https is refused even though a host is present.
        QTest::newRow("ftp") << "ftp://example.org/file"
                             << "Adresse web invalide."
                             << ""
                             << "";
        // Without a scheme the text parses as a relative path, so there is no host either.
        QTest::newRow("no scheme") << "example.org"
                                   << "Adresse web invalide."
                                   << ""
                                   << "";
        QTest::newRow("file") << "file:///etc/passwd"
                              << "Adresse web invalide."
                              << ""
                              << "";
        // The scheme is accepted but no host follows it, so there is no site that a permission
        // could name.
        QTest::newRow("no host") << "http:relative"
                                 << "Adresse web invalide."
                                 << ""
                                 << "";
        // An empty address is reported as a missing argument, not as an invalid address.
        QTest::newRow("missing") << ""
                                 << "Argument manquant : url"
                                 << ""
                                 << "";
    }

    void openURLChecksTheAddress()
    {
        QFETCH(QString, url);
        QFETCH(QString, failure);
        QFETCH(QString, target);
        QFETCH(QString, label);
        ComputerTools tools(std::nullopt);
        tools.interfaceState().elements.insert(1, AccessibleElement{});
        // This answer is expected to leave a remembered permission, which allows() looks up below.
        m_prompter->answers = {PresetPrompter::similar()};
        const QString outcome = failureOf(tools.perform(ComputerAction::openURL, args({{"url", url}}), provider));
        if (!failure.isEmpty()) {
            QCOMPARE(outcome, failure);
            // The address is checked before anything is asked, so a bad one reaches neither the
            // dialog nor the opener.
            QVERIFY(m_prompter->shown.isEmpty());
            QVERIFY(m_opened.isEmpty());
            return;
        }
        QCOMPARE(outcome, QStringLiteral("(no failure)"));
        QCOMPARE(m_prompter->shown.first().title, QStringLiteral("Ouvrir une adresse web"));
        // The dialog shows the address exactly as given, not the reduced target.
        QCOMPARE(m_prompter->shown.first().details, url);
        QVERIFY(m_prompter->shown.first().scope->contains(label));
        // The rule is found by the action, the reduced target, the provider and the label
        // together.
        QVERIFY(RememberedPermissions::shared().allows(
            RememberedPermission::rule(QStringLiteral("openURL"), target, provider, label)));
        QCOMPARE(m_opened.size(), 1);
        QVERIFY(tools.interfaceState().elements.isEmpty());
    }

    // A consent is not enough: when the opener returns false the action fails. The second call, on
    // the same tools, shows that an earlier failure does not block a later success.
    void openURLReportsABrowserThatFails()
    {
        m_openerSucceeds = false;
        ComputerTools tools(std::nullopt);
        m_prompter->answers = {PresetPrompter::once()};
        QCOMPARE(failureOf(tools.perform(ComputerAction::openURL, args({{"url", "https://example.org"}}), provider)),
                 QStringLiteral("Impossible d’ouvrir cette adresse."));
        // The first answer was for one action, so the second call gets an answer of its own.
        m_prompter->answers = {PresetPrompter::once()};
        m_openerSucceeds = true;
        const ComputerToolResult result =
            finish(tools.perform(ComputerAction::openURL, args({{"url", "https://example.org"}}), provider));
        QCOMPARE(result.text, QStringLiteral("Adresse ouverte."));
    }

    void openURLSaysWhatTheDesktopsOpenerSaid_data()
    {
        QTest::addColumn<bool>("underAManager");
        QTest::addColumn<bool>("taken");
        QTest::newRow("no browser takes it") << false << false;
        QTest::newRow("the browser takes it") << false << true;
        QTest::newRow("no browser takes it, under a user manager") << true << false;
        QTest::newRow("the browser takes it, under a user manager") << true << true;
    }

    // The desktop's opener (xdg-open, the real one) fails where no program
    // takes the address: the action says so, with or without the user's
    // service manager to start it.
    void openURLSaysWhatTheDesktopsOpenerSaid()
    {
        QFETCH(bool, underAManager);
        QFETCH(bool, taken);
        // Takes out the recording opener set in init, so the action goes through the desktop's
        // own.
        ApplicationActions::setUrlOpenerForTesting({});
        // xdg-open as on a desktop it does not know, without a display: it
        // hands the address to $BROWSER and says how that went.
        QList<std::pair<QByteArray, std::optional<QByteArray>>> saved;
        // Each value is saved before it is cleared. A variable that was not set is kept as
        // nullopt, so that it is unset again afterwards and not left empty.
        for (const char *name : {"BROWSER", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                                 "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID"}) {
            saved.append(
                {name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt});
            qunsetenv(name);
        }
        // Runs on each way out, including a return from a failed check, and also undoes the
        // BROWSER set below, since that name is in the list. It is declared after saved, which it
        // holds by reference, so the list is still alive when it runs.
        const auto restore = qScopeGuard([&saved] {
            for (const auto &[name, value] : saved) {
                if (value)
                    qputenv(name.constData(), *value);
                else
                    qunsetenv(name.constData());
            }
        });
        QTemporaryDir folder;
        const QString browser = folder.filePath(QStringLiteral("browser"));
        const QString opened = folder.filePath(QStringLiteral("opened"));
        QFile script(browser);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The browser script appends the address to a record and exits with 0 if it takes it, 1 if
        // not. Appending keeps every request when it is asked more than once.
        script.write(
            QStringLiteral("#!/bin/sh\necho \"$1\" >> '%1'\nexit %2\n").arg(opened).arg(taken ? 0 : 1).toUtf8());
        // Closing writes out the buffered text, so the script is complete before it is run.
        script.close();
        QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        qputenv("BROWSER", QFile::encodeName(browser));
        // Stays empty in the rows without a manager, which the last check relies on to know
        // whether there is one to stop.
        std::optional<UserManager> manager;
        if (underAManager) {
            manager.emplace();
            TAVREL_NEED_USER_MANAGER(*manager);
        }

        ComputerTools tools(std::nullopt);
        m_prompter->answers = {PresetPrompter::once()};
        QCOMPARE(
            failureOf(tools.perform(ComputerAction::openURL, args({{"url", "https://example.org/page"}}), provider)),
            taken ? QStringLiteral("(no failure)") : QStringLiteral("Impossible d’ouvrir cette adresse."));
        // The browser was asked, once or more.
        QFile record(opened);
        QVERIFY(record.open(QIODevice::ReadOnly));
        QVERIFY(record.readAll().startsWith("https://example.org/page\n"));
        // Stopped explicitly, so that a manager that fails to stop fails the test and gives its
        // reason.
        if (manager)
            QVERIFY2(manager->stop(), qPrintable(manager->failure()));
    }

private:
    std::unique_ptr<ComputerSandbox> m_sandbox;
    std::unique_ptr<DesktopFixtures> m_fixtures;
    std::unique_ptr<PresetPrompter> m_prompter;
    QList<QUrl> m_opened;
    bool m_openerSucceeds = true;
};

QTEST_MAIN(ApplicationActionsTest)
#include "ApplicationActionsTest.moc"
