/*
 * Runs computer actions through ComputerTools::perform and checks how the permission gate decides:
 * which mode lets an action through, when a dialog opens, what a refusal throws and what the
 * journal records. The matrix test crosses modes, actions, stored rules, preset answers and the
 * privacy lock; the later tests cover approvals kept for a run, changes made while a dialog is
 * open, and the wording shown. Rules, lock and default journal are reached through shared()
 * objects, so init and cleanup surround each test and data row with a new sandbox. A
 * PresetPrompter must exist before perform wherever a dialog is expected.
 */
#include "Tavrel/home/HomeHub.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/computer/ComputerTools.h"
#include "Tavrel/computer/WorkspaceAccess.h"
#include "tests/computer/ComputerTestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTest>

namespace {

// Rules are tied to the engine that asked, so the calls to perform and the rules built by
// matchingRule have to use this same name. Only sessionApprovals passes another one, to show that
// it is asked again.
const QString provider = QStringLiteral("Codex");
const QString site = QStringLiteral("https://example.org:443");

// The application and web actions are installed from outside; these
// stand-ins ask the gate the way they do, so its answers can be checked
// through perform.
QCoro::Task<ComputerToolResult> openURLStandIn(ComputerTools &tools, QJsonObject, QString provider)
{
    // Kind, site and provider are the same three values matchingRule uses for openURL; only the
    // label differs ("l" there). The row that answers "similar" expects the two to match, so the
    // label must stay out of the comparison.
    const RememberedPermission rule =
        RememberedPermission::rule(QStringLiteral("openURL"), site, provider, QStringLiteral("Ouvrir example.org"));
    if (!co_await tools.approveAction(ComputerAction::openURL, QStringLiteral("Ouvrir une adresse web"), site, std::nullopt,
                                      rule))
        throw CancellationError();
    co_return ComputerToolResult{QStringLiteral("Adresse ouverte.")};
}

QCoro::Task<ComputerToolResult> listAppsStandIn(ComputerTools &tools, QJsonObject, QString)
{
    // No rule is offered here, so nothing about this action can be remembered. The matrix expects
    // it to pass as "automatic" in the three modes without a dialog.
    QCoro::Task<bool> approval = tools.approveAction(ComputerAction::listApps, QStringLiteral("Consulter les applications"),
                                                     QStringLiteral("query"), std::nullopt, std::nullopt);
    const bool approved = co_await std::move(approval);
    // A refusal has to leave as CancellationError: the matrix reads that type as "cancelled" and a
    // BridgeError as "failure".
    if (!approved)
        throw CancellationError();
    co_return ComputerToolResult{QStringLiteral("Fichiers · org.gnome.Nautilus")};
}

// A home hub with one action that asks its confirmation.
class OneActionHub : public HomeHub {
public:
    QCoro::Task<QString> status(Cancellation::Token) override { co_return QStringLiteral("lampe · Lampe du salon"); }
    QCoro::Task<QString> perform(QString name, Approval approve, Cancellation::Token) override
    {
        // The comparison ignores case, which the full-access row relies on by sending "LAMPE". An
        // unknown name fails before approve is called, so no dialog opens for an action that does
        // not exist.
        if (name.compare(QStringLiteral("lampe"), Qt::CaseInsensitive) != 0)
            throw BridgeError(QStringLiteral("Action Maison introuvable ou ambiguë. Utilisez son identifiant."));
        // The hub asks through the callback it is given and runs nothing until the answer is
        // known. This is the question the full-access row still expects to see, journaled as
        // "home".
        QCoro::Task<bool> approval = approve(QStringLiteral("Lampe du salon"));
        const bool approved = co_await std::move(approval);
        if (!approved)
            throw CancellationError();
        co_return QStringLiteral("Raccourci exécuté : Lampe.");
    }
};

} // namespace

class ComputerApprovalGateTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ComputerSandbox> m_sandbox;
    QString m_folder;

    // Builds the rule the gate is expected to look up for an action, both to store it beforehand
    // and to query it afterwards. The result is empty for actions without a rule here, such as
    // homeAction, and matrix dereferences it unchecked: a row may set "remembered", or use button
    // 2 or 3 with a dialog, only for the actions handled below.
    std::optional<RememberedPermission> matchingRule(const QString &action, const QJsonObject &args) const
    {
        // Reading and listing share one rule whose target is the whole folder, not a file. That is
        // why one approved readFile also covers listFiles in sessionApprovals.
        if (action == QLatin1String("readFile") || action == QLatin1String("listFiles"))
            return RememberedPermission::rule(QStringLiteral("readFiles"), WorkspaceAccess::canonical(m_folder),
                                              provider, QStringLiteral("l"));
        // Unlike reading, a write is bound to the single file: "notes.txt" is resolved against the
        // folder first, so the rule holds the resolved location and not the text of the argument.
        if (action == QLatin1String("writeFile"))
            return RememberedPermission::rule(
                QStringLiteral("writeFile"),
                WorkspaceAccess::url(args.value(QStringLiteral("path")).toString(), m_folder), provider,
                QStringLiteral("l"));
        // The target joins the folder and the exact command text with a line feed, so "true"
        // approved in one folder matches neither another command nor the same command elsewhere.
        if (action == QLatin1String("runCommand"))
            return RememberedPermission::rule(QStringLiteral("command"),
                                              WorkspaceAccess::canonical(m_folder) + QLatin1Char('\n') +
                                                  args.value(QStringLiteral("command")).toString(),
                                              provider, QStringLiteral("l"));
        if (action == QLatin1String("openURL"))
            return RememberedPermission::rule(QStringLiteral("openURL"), site, provider, QStringLiteral("l"));
        return std::nullopt;
    }

private Q_SLOTS:
    // Handlers are set through static calls and stay for the whole run, so once is enough. openApp
    // gets none here, which unavailableActionFails builds on.
    void initTestCase()
    {
        ComputerTools::setActionHandler(ComputerAction::openURL, &openURLStandIn);
        ComputerTools::setActionHandler(ComputerAction::listApps, &listAppsStandIn);
    }

    // Qt Test calls this before each test function and each data row, so notes.txt starts as
    // "bonjour" every time and a write by one row cannot leak into the next.
    void init()
    {
        m_sandbox = std::make_unique<ComputerSandbox>();
        m_folder = m_sandbox->xdg.root() + QStringLiteral("/work");
        QVERIFY(QDir().mkpath(m_folder));
        QFile file(m_folder + QStringLiteral("/notes.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("bonjour");
    }

    void cleanup()
    {
        // matrix installs a pointer to a hub on its own stack, which is gone by now. Clearing it
        // here rather than at the end of matrix also covers a row that returned early on a failed
        // check.
        HomeHub::install(nullptr);
        m_sandbox.reset();
    }

    void matrix_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<bool>("remembered"); // a matching rule is stored beforehand
        QTest::addColumn<int>("button");      // 0 once, 1 cancel, 2 similar, 3 similar and remember
        QTest::addColumn<bool>("locked");
        // Exact number of dialogs expected. A zero matters as much as a one: it shows that the
        // gate decided without asking.
        QTest::addColumn<int>("dialogs");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("authorization");

        const QString read = QStringLiteral(R"({"path":"notes.txt"})");
        const QString write = QStringLiteral(R"({"path":"notes.txt","text":"salut"})");
        const QString ok = QStringLiteral(R"({"command":"true"})");
        const QString failing = QStringLiteral(R"({"command":"exit 3"})");
        const QString none = QStringLiteral("{}");

        QTest::newRow("readOnly listApps") << "readOnly"
                                           << "listApps" << none << false << 0 << false << 0 << "success"
                                           << "automatic";
        QTest::newRow("readOnly readFile") << "readOnly"
                                           << "readFile" << read << false << 0 << false << 0 << "success"
                                           << "readOnly";
        // A change forbidden by the mode is a "failure", not a "cancelled": nobody was asked and
        // nobody declined.
        QTest::newRow("readOnly writeFile") << "readOnly"
                                            << "writeFile" << write << false << 0 << false << 0 << "failure"
                                            << "none";
        QTest::newRow("readOnly runCommand") << "readOnly"
                                             << "runCommand" << ok << false << 0 << false << 0 << "failure"
                                             << "none";
        // The matching rule is stored beforehand, yet the expected result is a failure: a
        // remembered permission does not lift read-only mode.
        QTest::newRow("readOnly openURL") << "readOnly"
                                          << "openURL" << none << true << 0 << false << 0 << "failure"
                                          << "none";
        QTest::newRow("readOnly homeAction") << "readOnly"
                                             << "homeAction"
                                             << R"({"name":"lampe"})" << false << 0 << false << 0 << "failure"
                                             << "none";
        QTest::newRow("fullAccess writeFile") << "fullAccess"
                                              << "writeFile" << write << false << 0 << false << 0 << "success"
                                              << "fullAccess";
        QTest::newRow("fullAccess readFile") << "fullAccess"
                                             << "readFile" << read << false << 0 << false << 0 << "success"
                                             << "fullAccess";
        QTest::newRow("fullAccess listApps") << "fullAccess"
                                             << "listApps" << none << false << 0 << false << 0 << "success"
                                             << "automatic";
        QTest::newRow("fullAccess runCommand") << "fullAccess"
                                               << "runCommand" << ok << false << 0 << false << 0 << "success"
                                               << "fullAccess";
        // Full access does not cover home actions: one dialog is still expected, and the journal
        // names the origin "home" instead of "fullAccess".
        QTest::newRow("fullAccess homeAction still asks")
            << "fullAccess"
            << "homeAction"
            << R"({"name":"LAMPE"})" << false << 0 << false << 1 << "success"
            << "home";
        QTest::newRow("confirm listApps") << "confirmChanges"
                                          << "listApps" << none << false << 1 << false << 0 << "success"
                                          << "automatic";
        QTest::newRow("confirm readFile once") << "confirmChanges"
                                               << "readFile" << read << false << 0 << false << 1 << "success"
                                               << "once";
        QTest::newRow("confirm readFile refused") << "confirmChanges"
                                                  << "readFile" << read << false << 1 << false << 1 << "cancelled"
                                                  << "none";
        // The preset answer is cancel, so success is only possible if the stored rule was used and
        // no dialog opened. The other "remembered" rows with button 1 work the same way.
        QTest::newRow("confirm readFile remembered") << "confirmChanges"
                                                     << "readFile" << read << true << 1 << false << 0 << "success"
                                                     << "remembered";
        QTest::newRow("confirm writeFile once") << "confirmChanges"
                                                << "writeFile" << write << false << 0 << false << 1 << "success"
                                                << "once";
        QTest::newRow("confirm writeFile refused") << "confirmChanges"
                                                   << "writeFile" << write << false << 1 << false << 1 << "cancelled"
                                                   << "none";
        // Button 2 grants the rule without saving it. The journal still says "remembered", as it
        // does for button 3; the difference shows only in the on-disk check at the end of matrix.
        QTest::newRow("confirm writeFile similar") << "confirmChanges"
                                                   << "writeFile" << write << false << 2 << false << 1 << "success"
                                                   << "remembered";
        QTest::newRow("confirm writeFile remembered") << "confirmChanges"
                                                      << "writeFile" << write << true << 1 << false << 0 << "success"
                                                      << "remembered";
        QTest::newRow("confirm runCommand once") << "confirmChanges"
                                                 << "runCommand" << ok << false << 0 << false << 1 << "success"
                                                 << "once";
        // Approval and outcome are recorded apart: the command was allowed, so the authorization
        // is "once", while its exit status 3 makes the status "failure".
        QTest::newRow("confirm runCommand exit 3") << "confirmChanges"
                                                   << "runCommand" << failing << false << 0 << false << 1 << "failure"
                                                   << "once";
        // The shell exits at once but leaves "sleep 20" behind. "interrupted" is neither of the
        // statuses the catch blocks accept, so perform has to return normally here and the journal
        // alone carries the outcome.
        QTest::newRow("confirm runCommand leaving a background process")
            << "confirmChanges"
            << "runCommand" << QStringLiteral(R"({"command":"sleep 20 & echo started"})") << false << 0 << false << 1
            << "interrupted"
            << "once";
        QTest::newRow("confirm runCommand remembered") << "confirmChanges"
                                                       << "runCommand" << ok << true << 1 << false << 0 << "success"
                                                       << "remembered";
        QTest::newRow("confirm openURL similar remembered")
            << "confirmChanges"
            << "openURL" << none << false << 3 << false << 1 << "success"
            << "remembered";
        QTest::newRow("confirm openURL refused") << "confirmChanges"
                                                 << "openURL" << none << false << 1 << false << 1 << "cancelled"
                                                 << "none";
        QTest::newRow("confirm homeStatus once") << "confirmChanges"
                                                 << "homeStatus" << none << false << 0 << false << 1 << "success"
                                                 << "once";
        QTest::newRow("confirm homeAction refused") << "confirmChanges"
                                                    << "homeAction"
                                                    << R"({"name":"lampe"})" << false << 1 << false << 1 << "cancelled"
                                                    << "none";
        // The lock is given the best case to be bypassed, full access plus a stored rule, and must
        // still refuse, without opening a dialog.
        QTest::newRow("locked readFile") << "fullAccess"
                                         << "readFile" << read << true << 0 << true << 0 << "cancelled"
                                         << "none";
        QTest::newRow("locked writeFile") << "confirmChanges"
                                          << "writeFile" << write << false << 0 << true << 0 << "cancelled"
                                          << "none";
    }

    void matrix()
    {
        QFETCH(QString, mode);
        QFETCH(QString, action);
        QFETCH(QString, arguments);
        QFETCH(bool, remembered);
        QFETCH(int, button);
        QFETCH(bool, locked);
        QFETCH(int, dialogs);
        QFETCH(QString, status);
        QFETCH(QString, authorization);

        OneActionHub hub;
        HomeHub::install(&hub);
        // The prompter is never handed to ComputerTools; existing during the call is enough for it
        // to receive the requests, answer them from its list and keep them in shown.
        PresetPrompter prompter;
        // The order must follow the numbers of the "button" column, which is used directly as the
        // index: 0 once, 1 cancel, 2 similar, 3 similar and remember.
        const ApprovalResponse answers[] = {PresetPrompter::once(), PresetPrompter::cancel(),
                                            PresetPrompter::similar(false), PresetPrompter::similar(true)};
        prompter.answers = {answers[button]};
        const QJsonObject args = QJsonDocument::fromJson(arguments.toUtf8()).object();
        if (remembered)
            RememberedPermissions::shared().grant(*matchingRule(action, args), true);
        TavrelPrivacy::shared().setLocked(locked);

        // Both fromRawValue results are dereferenced without a check, so a misspelled mode or
        // action in a row is undefined behaviour rather than a clean test failure.
        const ComputerPermissionMode permissionMode = *ComputerPermissionMode::fromRawValue(mode);
        // A journal of its own for each row makes the later check for exactly one record
        // meaningful. Tests that pass no journal read TavrelActionHistory::shared() instead.
        TavrelActionHistory journal(m_sandbox->xdg.root() + QStringLiteral("/journal.json"));
        ComputerTools tools(
            m_folder, {}, true, [permissionMode] { return permissionMode; }, &journal);
        const ComputerAction computerAction = *ComputerAction::fromRawValue(action);
        // Each exception type is tied to one expected status. A call that returns normally checks
        // nothing here; if the row expected a refusal, the comparison with the journal record
        // below catches it.
        try {
            finish(tools.perform(computerAction, args, provider));
        } catch (const CancellationError &) {
            QCOMPARE(status, QStringLiteral("cancelled"));
        } catch (const BridgeError &) {
            QCOMPARE(status, QStringLiteral("failure"));
        }

        QCOMPARE(prompter.shown.size(), dialogs);
        QCOMPARE(journal.records().size(), 1);
        const TavrelActionRecord &record = journal.records().first();
        QCOMPARE(record.action, action);
        QCOMPARE(record.provider, provider);
        QCOMPARE(record.status, status);
        QCOMPARE(record.authorization, authorization);
        // Refused and failed actions must be closed in the journal too, not just those that ran.
        QVERIFY(record.finished.has_value());
        if (button >= 2 && dialogs > 0) {
            QVERIFY(RememberedPermissions::shared().allows(*matchingRule(action, args)));
            // A second RememberedPermissions opened on the same file sees only what was saved,
            // while shared() also holds rules living in memory. With button 2 the first check is
            // true and this one false; with button 3 both are true.
            const bool onDisk =
                RememberedPermissions(RememberedPermissions::shared().file()).allows(*matchingRule(action, args));
            QCOMPARE(onDisk, button == 3);
        }
        // Looks at the file itself, so a refused or locked write that was journaled correctly but
        // still changed the content would be noticed.
        if (action == QLatin1String("writeFile")) {
            QFile file(m_folder + QStringLiteral("/notes.txt"));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), status == QLatin1String("success") ? QByteArray("salut") : QByteArray("bonjour"));
        }
    }

    // In confirmChanges a read approved once passes for the rest of the run
    // as "session"; other details ask again; a withdrawal in the settings
    // withdraws what the run was granted.
    void sessionApprovals()
    {
        PresetPrompter prompter;
        // One answer for each dialog expected before the withdrawal: the first readFile, the first
        // homeStatus, and homeStatus for the other engine.
        prompter.answers = {PresetPrompter::once(), PresetPrompter::once(), PresetPrompter::once()};
        TavrelActionHistory journal(m_sandbox->xdg.root() + QStringLiteral("/journal.json"));
        ComputerTools tools(
            m_folder, {}, true, [] { return ComputerPermissionMode(ComputerPermissionMode::confirmChanges); }, &journal);
        const QJsonObject read{{QStringLiteral("path"), QStringLiteral("notes.txt")}};
        QCOMPARE(finish(tools.perform(ComputerAction::readFile, read, provider)).text, QStringLiteral("bonjour"));
        // A different action from the one approved, yet no second dialog: reading and listing fall
        // under the same folder-wide approval.
        finish(tools.perform(ComputerAction::listFiles, {}, provider));
        QCOMPARE(prompter.shown.size(), 1);
        QCOMPARE(prompter.shown.first().title, QStringLiteral("Autoriser la lecture de fichiers"));
        QVERIFY(prompter.shown.first().scope.has_value());
        QCOMPARE(journal.records().last().authorization, QStringLiteral("session"));

        finish(tools.perform(ComputerAction::homeStatus, {}, provider));
        finish(tools.perform(ComputerAction::homeStatus, {}, provider));
        QCOMPARE(prompter.shown.size(), 2);
        QCOMPARE(journal.records().last().authorization, QStringLiteral("session"));
        // The same read for another engine has other details: asked again.
        finish(tools.perform(ComputerAction::homeStatus, {}, QStringLiteral("GPT")));
        QCOMPARE(prompter.shown.size(), 3);

        // No rule has this identifier, so nothing is removed from the stored rules. The call must
        // nevertheless end the approvals given during the run, which is why the same readFile
        // opens a fourth dialog and is journaled as "once" rather than "session".
        RememberedPermissions::shared().revoke(QStringLiteral("absent"));
        prompter.answers = {PresetPrompter::once()};
        finish(tools.perform(ComputerAction::readFile, read, provider));
        QCOMPARE(prompter.shown.size(), 4);
        QCOMPARE(journal.records().last().authorization, QStringLiteral("once"));
    }

    void similarAfterClearingWhileOpenIsRefused()
    {
        PresetPrompter prompter;
        prompter.answers = {PresetPrompter::similar(true)};
        // Runs while the dialog is open, so the rules are cleared after the question was put and
        // before the "similar and remember" answer arrives. That late answer must neither let the
        // write through nor bring a rule back.
        prompter.whileOpen = [] { RememberedPermissions::shared().clear(); };
        ComputerTools tools(m_folder, {}, true, [] { return ComputerPermissionMode(ComputerPermissionMode::confirmChanges); });
        const QJsonObject write{{QStringLiteral("path"), QStringLiteral("notes.txt")},
                                {QStringLiteral("text"), QStringLiteral("x")}};
        QVERIFY_THROWS_EXCEPTION(CancellationError, finish(tools.perform(ComputerAction::writeFile, write, provider)));
        QVERIFY(RememberedPermissions::shared().rules().isEmpty());
        QCOMPARE(TavrelActionHistory::shared().records().last().status, QStringLiteral("cancelled"));
    }

    void modeOrLockChangingWhileOpenRefuses_data()
    {
        QTest::addColumn<bool>("lock");
        QTest::newRow("mode becomes read-only") << false;
        QTest::newRow("privacy lock comes on") << true;
    }

    void modeOrLockChangingWhileOpenRefuses()
    {
        QFETCH(bool, lock);
        PresetPrompter prompter;
        prompter.answers = {PresetPrompter::once()};
        ComputerPermissionMode mode = ComputerPermissionMode::confirmChanges;
        // Both changes happen between the question and the answer "once". The action passes only
        // if the gate relies on what it read before asking, so this holds it to checking mode and
        // lock again afterwards.
        prompter.whileOpen = [&] {
            if (lock)
                TavrelPrivacy::shared().setLocked(true);
            else
                mode = ComputerPermissionMode::readOnly;
        };
        // The mode is captured by reference, so the tools see the value whileOpen has just
        // written. A copy would stay at confirmChanges and the first row would test nothing.
        ComputerTools tools(m_folder, {}, true, [&] { return mode; });
        QVERIFY_THROWS_EXCEPTION(
            CancellationError,
            finish(tools.perform(ComputerAction::runCommand, {{QStringLiteral("command"), QStringLiteral("touch made")}},
                                 provider)));
        // The command would have created this file in the working folder; its absence shows that
        // the command never ran, beyond the exception being thrown.
        QVERIFY(!QFile::exists(m_folder + QStringLiteral("/made")));
    }

    void noWindowRefusesWithoutDialog()
    {
        // No PresetPrompter is created in this test, so there is nobody to ask. The gate must then
        // refuse: perform throws CancellationError, and the static approve below returns false.
        ComputerTools tools(m_folder, {}, true, [] { return ComputerPermissionMode(ComputerPermissionMode::confirmChanges); });
        QVERIFY_THROWS_EXCEPTION(
            CancellationError,
            finish(
                tools.perform(ComputerAction::readFile, {{QStringLiteral("path"), QStringLiteral("notes.txt")}}, provider)));
        QVERIFY(!finish(
            ComputerTools::approve(QStringLiteral("t"), QStringLiteral("d"), std::nullopt, std::nullopt, std::nullopt)));
    }

    void replyIsNotJournaled()
    {
        ComputerTools tools(m_folder);
        QCOMPARE(finish(tools.perform(ComputerAction::reply, {}, provider)), ComputerToolResult{});
        // Earlier tests write to this same shared journal, so the check counts on the renewal done
        // between tests by init and cleanup.
        QVERIFY(TavrelActionHistory::shared().records().isEmpty());
    }

    void noFolderChosen()
    {
        PresetPrompter prompter;
        // Full access keeps the permission mode out of the way, so the error can only concern the
        // missing folder.
        ComputerTools tools(std::nullopt, {}, true, [] { return ComputerPermissionMode(ComputerPermissionMode::fullAccess); });
        try {
            finish(tools.perform(ComputerAction::listFiles, {}, provider));
            QFAIL("no error");
        } catch (const BridgeError &error) {
            QCOMPARE(error.message(),
                     QStringLiteral("Choisissez un dossier dans les réglages des actions sur l’ordinateur."));
        }
    }

    void unavailableActionFails()
    {
        ComputerTools tools(m_folder, {}, true, [] { return ComputerPermissionMode(ComputerPermissionMode::fullAccess); });
        QVERIFY_THROWS_EXCEPTION(BridgeError, finish(tools.perform(ComputerAction::openApp, {}, provider)));
        QCOMPARE(TavrelActionHistory::shared().records().last().status, QStringLiteral("failure"));
    }

    void approvalTexts()
    {
        PresetPrompter prompter;
        const RememberedPermission rule =
            RememberedPermission::rule(QStringLiteral("openURL"), QStringLiteral("https://example.org:443"), provider,
                                       QStringLiteral("Ouvrir example.org"));
        // Long enough to reveal a cut: all 15000 characters must reach the dialog, so that the
        // user approves exactly what is shown.
        const QString details = QString(15000, QLatin1Char('d'));
        // The prompter has no preset answer and the result is ignored: only the request it
        // received is examined.
        finish(ComputerTools::approve(QStringLiteral("Titre"), details,
                                 ComputerTools::Preview{QStringLiteral("a"), QStringLiteral("b")}, std::nullopt, rule));
        QCOMPARE(prompter.shown.size(), 1);
        const ApprovalRequest &shown = prompter.shown.first();
        QCOMPARE(shown.details, details); // nothing hidden past a cut
        QCOMPARE(shown.approvalButton, QStringLiteral("Autoriser une fois"));
        // The sentence is built from the rule's label and provider: "Ouvrir example.org" and
        // "Codex" give "Portée : Ouvrir example.org · Codex.", followed by where to withdraw the
        // permission.
        QCOMPARE(*shown.scope,
                 QStringLiteral("Portée : Ouvrir example.org · Codex. Vous pourrez retirer cette autorisation "
                                "dans Paramètres → Permissions."));
        QCOMPARE(shown.preview->second, QStringLiteral("b"));
    }
};

// Starts a QCoreApplication without a graphical interface, which suffices because the prompter
// answers in place of real windows.
QTEST_GUILESS_MAIN(ComputerApprovalGateTest)
#include "ComputerApprovalGateTest.moc"
