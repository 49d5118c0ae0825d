/*
 * Runs the inspect, click, type, scroll, key and screenshot actions against a scripted
 * accessibility tree, input and screen, and checks what they answer, ask and post. init() shares
 * these three layers and builds a small probe application. inspect() then fills m_state with
 * numbered elements, and screenshot() adds the time of a capture; the acting tests start from
 * there. The context given to an action reads the clock, the lock and the approval answer from
 * members, so a test steers an action by changing them. The last tests check how DesktopProcess
 * derives and matches application identifiers.
 */
#include "InterfaceTestRun.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/computer/InterfaceActions.h"
#include "Tavrel/computer/ScreenCaptureAction.h"
#include "Tavrel/platform/DesktopProcess.h"
#include "Tavrel/platform/ScriptedAccessibilityTree.h"
#include "Tavrel/platform/ScriptedScreenCapture.h"
#include "Tavrel/platform/ScriptedSyntheticInput.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/TempXdg.h"

#include <QCoreApplication>
#include <QImage>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// These are the exact French answers of the actions, so they match only because init() sets the
// interface language to French. The same answer serves for old numbers, bad arguments and a target
// that lost the front.
const QString stale = QStringLiteral("Veuillez relire la fenêtre avant d’agir.");
const QString done = QStringLiteral("Action effectuée. Veuillez relire la fenêtre pour vérifier.");
// No action answers this text: messageOf() gives it for a CancellationError, so that a data row
// can expect a cancellation in the same column as a message.
const QString cancelled = QStringLiteral("<cancelled>");
const QString appId = QStringLiteral("org.example.Probe");

// One approval request as the context received it. The rule is empty when the action offers no
// permission to remember, as for a screenshot.
struct Approval {
    ComputerAction action;
    QString title;
    QString details;
    std::optional<RememberedPermission> rule;
};

// Turns the outcome's error into a text to compare. No error gives a null string, so a row that
// expects success simply holds QString(). The exception is rethrown because an exception_ptr
// doesn't show its type otherwise.
QString messageOf(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const BridgeError &bridge) {
        return bridge.message();
    } catch (const CancellationError &) {
        return cancelled;
    } catch (...) {
        return QStringLiteral("<other>");
    }
    return {};
}

using Action = QCoro::Task<ComputerToolResult> (*)(InterfaceState &, QJsonObject, InterfaceContext);

// Data rows carry the action as text, and this finds its function. Any other name, "inspectApp"
// among them, gives inspectApp, so a new action needs its own line here before a row can use it.
Action actionNamed(const QString &name)
{
    if (name == QLatin1String("click"))
        return InterfaceActions::click;
    if (name == QLatin1String("typeText"))
        return InterfaceActions::typeText;
    if (name == QLatin1String("clickPoint"))
        return InterfaceActions::clickPoint;
    if (name == QLatin1String("scroll"))
        return InterfaceActions::scroll;
    if (name == QLatin1String("key"))
        return InterfaceActions::key;
    return InterfaceActions::inspectApp;
}

// The parameters take the value before the description, since most nodes here need no description,
// while AccessibleNode lists the description first. Keep the swap in mind when adding an argument.
AccessibleNode node(const QString &role, const QString &name = {}, const QString &value = {},
                    const QString &description = {})
{
    return AccessibleNode{role, name, description, value, false};
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows of the
// test whose name it extends.
class InterfaceActionsTest : public QObject {
    Q_OBJECT

private:
    // Created first in init() and released last in cleanup(), so it spans everything else a test
    // does.
    std::unique_ptr<TempXdg> m_xdg;
    std::shared_ptr<ScriptedAccessibilityTree> m_tree;
    std::shared_ptr<ScriptedSyntheticInput> m_input;
    std::shared_ptr<ScriptedScreenCapture> m_screen;
    // Passed by reference to the actions of a test, which is how the numbers of an inspection
    // reach a later click. It holds the target, the numbered elements and the times of the last
    // inspection and screenshot.
    InterfaceState m_state;
    // Requests in the order they were made, refused ones included. inspect() and screenshot()
    // empty the list, so a test finds at index 0 the request of its own action.
    QList<Approval> m_approvals;
    bool m_approve = true;
    bool m_locked = false;
    // The clock the actions read, in seconds. Tests age an inspection by adding to it, so no test
    // has to wait.
    double m_now = 1000;
    // Called while an approval is pending, after the request is recorded and before the answer is
    // given. A test uses it to change something while the user would be looking at the dialog,
    // such as locking.
    std::function<void()> m_onApproval;
    qint32 m_pid = 0;
    // The probe's elements, kept so that tests can compare them with what an action numbered,
    // pressed or filled.
    AccessibleElement m_root, m_button, m_field, m_password, m_passwordChild, m_same, m_empty;

    // Builds the surroundings of one action. The lambdas hold this and not copies of the values,
    // so a change made during the action, such as m_locked set by m_onApproval, is seen by the
    // checks that follow.
    InterfaceContext context(const QString &provider = QStringLiteral("GPT"))
    {
        InterfaceContext result;
        result.provider = provider;
        result.approve = [this](ComputerAction action, QString title, QString details,
                                std::optional<RememberedPermission> rule) -> QCoro::Task<bool> {
            // The request is recorded before the answer is chosen, so a refused action also counts
            // as one approval.
            m_approvals.append({action, title, details, rule});
            if (m_onApproval)
                m_onApproval();
            co_return m_approve;
        };
        result.privacyLocked = [this] { return m_locked; };
        result.now = [this] { return m_now; };
        // No pause after an activation, so the tests don't slow down; what happens in that moment
        // is played by setAfterActivation() instead.
        result.settleDelay = std::chrono::milliseconds(0);
        return result;
    }

    // Runs an action to its end and returns its value or its error. A failure is kept in the
    // outcome and not thrown, so a test can compare its message and then look at the state left
    // behind.
    TaskOutcome<ComputerToolResult> perform(const QString &action, const QJsonObject &args,
                                       const QString &provider = QStringLiteral("GPT"))
    {
        return InterfaceTestRun::run(actionNamed(action)(m_state, args, context(provider)));
    }

    // The probe: an application with a window, a button, a text field, a
    // password field holding a child, a label and an element without texts.
    void buildProbe()
    {
        // The order of these calls fixes the numbers the tests use: application 0, frame 1, button
        // 2, field 3, label 4 and panel 5. The password field and its child take none. An element
        // inserted earlier shifts the later numbers and breaks the rows that name them.
        m_root = m_tree->addApplication(appId, m_pid, QStringLiteral("Probe"),
                                        node(QStringLiteral("application"), QStringLiteral("Probe")));
        const auto frame = m_tree->addChild(m_root, node(QStringLiteral("frame"), QStringLiteral("Fenêtre")));
        m_button = m_tree->addChild(frame, node(QStringLiteral("push button"), QStringLiteral("Valider")));
        m_field = m_tree->addChild(frame, node(QStringLiteral("text"), QStringLiteral("Nom"), QStringLiteral("abc")));
        AccessibleNode secret = node(QStringLiteral("password text"), QStringLiteral("Mot de passe"));
        secret.secret = true;
        m_password = m_tree->addChild(frame, secret);
        // A child with an ordinary role under the password field: it shows that the inspection
        // skips the whole branch and not just the field marked as secret.
        m_passwordChild = m_tree->addChild(m_password, node(QStringLiteral("text"), QStringLiteral("fuite")));
        // Name and value are the same, so the inspection should write the text once, "4 label:
        // Même", and not join it to itself.
        m_same = m_tree->addChild(frame, node(QStringLiteral("label"), QStringLiteral("Même"), QStringLiteral("Même")));
        // An element without any text still gets a number and a line, "5 panel: ".
        m_empty = m_tree->addChild(frame, node(QStringLiteral("panel")));
    }

    // Gives the following action fresh numbers and a target. The approval it needs is dropped
    // afterwards, so a test counts only the requests of the action it is about. It must run while
    // m_approve is still true.
    void inspect()
    {
        const auto outcome = perform(QStringLiteral("inspectApp"), {{QStringLiteral("bundleID"), appId}});
        QVERIFY2(!outcome.error, qPrintable(messageOf(outcome.error)));
        m_approvals.clear();
    }

    // Needs inspect() before it: without a target the screenshot ends with the stale message, as
    // screenshotFailures() checks. Like inspect(), it drops its own approval request.
    void screenshot()
    {
        const auto outcome = InterfaceTestRun::run(ScreenCaptureAction::screenshot(m_state, context()));
        QVERIFY2(!outcome.error, qPrintable(messageOf(outcome.error)));
        m_approvals.clear();
    }

private Q_SLOTS:
    // Qt Test calls this before each data row, so no numbers, approvals or scripted behaviour
    // carry over from one row to the next.
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        m_tree = std::make_shared<ScriptedAccessibilityTree>();
        m_input = std::make_shared<ScriptedSyntheticInput>();
        m_screen = std::make_shared<ScriptedScreenCapture>();
        // The actions reach the three layers through these shared instances; the members keep the
        // same objects so that tests can script and question them.
        AccessibilityTree::setShared(m_tree);
        SyntheticInput::setShared(m_input);
        ScreenCapture::setShared(m_screen);
        m_state = InterfaceState();
        m_approvals.clear();
        m_approve = true;
        m_locked = false;
        m_now = 1000;
        m_onApproval = {};
        // A process that certainly runs: ours.
        m_pid = qint32(QCoreApplication::applicationPid());
        // Without a window for the process, activation has nothing to bring forward and an action
        // ends with "Application introuvable.", as the windowless case of clickPoint shows.
        m_input->addWindow(m_pid);
        // Comes after m_tree and m_pid are set, because the probe is added to that tree under that
        // process.
        buildProbe();
    }

    // Qt Test calls this after each row, a failed one too. The scripted layers are no longer
    // shared from here on, though the members keep them until the next init().
    void cleanup()
    {
        AccessibilityTree::setShared({});
        SyntheticInput::setShared({});
        ScreenCapture::setShared({});
        m_xdg.reset();
    }

    // Checks the whole result of an inspection at once: the text, the numbers kept in the state,
    // the target and the approval request.
    void inspectNumbersElementsAndSkipsPasswordFields()
    {
        const auto outcome = perform(QStringLiteral("inspectApp"), {{QStringLiteral("bundleID"), appId}});
        QVERIFY2(!outcome.error, qPrintable(messageOf(outcome.error)));
        // Each line is the number, the role and the name, with the value after a middle dot when
        // it differs: "3 text: Nom · abc". Neither "Mot de passe" nor "fuite" may appear.
        QCOMPARE(outcome.value->text, QStringLiteral("Application: org.example.Probe\n"
                                                     "0 application: Probe\n"
                                                     "1 frame: Fenêtre\n"
                                                     "2 push button: Valider\n"
                                                     "3 text: Nom · abc\n"
                                                     "4 label: Même\n"
                                                     "5 panel: "));
        QVERIFY(!outcome.value->image);
        QCOMPARE(m_state.elements.size(), 6);
        // The numbers in the text must lead back to the same elements in the state. Number 4 being
        // the label shows that the password field before it used up no number.
        QCOMPARE(m_state.elements.value(2), m_button);
        QCOMPARE(m_state.elements.value(4), m_same);
        QCOMPARE(m_state.targetPID, std::optional<qint32>(m_pid));
        QCOMPARE(m_state.targetIdentifier, appId);
        QCOMPARE(m_state.lastSnapshot, 1000.0);

        QCOMPARE(m_approvals.size(), 1);
        const Approval approval = m_approvals.first();
        QCOMPARE(approval.action, ComputerAction(ComputerAction::inspectApp));
        QCOMPARE(approval.title, QStringLiteral("Lire une application"));
        // The request tells the user both whose text is read and who receives it, so the provider
        // of the context has to show in it.
        QCOMPARE(approval.details, QStringLiteral("Le texte accessible de Probe sera transmis à GPT."));
        QVERIFY(approval.rule);
        QCOMPARE(approval.rule->kind, QStringLiteral("readApp"));
        QCOMPARE(approval.rule->label, QStringLiteral("Lire Probe"));
        // The rule is rebuilt from the kind, the application identifier and the provider, and must
        // give the id that the request offered.
        QCOMPARE(approval.rule->id,
                 RememberedPermission::rule(QStringLiteral("readApp"), appId, QStringLiteral("GPT"), QString()).id);
    }

    // The expected number counts the root. The wide tree has 1 root and 499 cells and stops at
    // 180; the deep one has 31 levels and keeps 12, numbered 0 to 11; the cycle has three distinct
    // elements.
    void inspectStaysWithinItsBounds_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<int>("numbered");
        QTest::newRow("500 elements give 180") << "wide" << 180;
        QTest::newRow("12 levels at most") << "deep" << 12;
        QTest::newRow("a cycle is walked once") << "cycle" << 3;
    }

    void inspectStaysWithinItsBounds()
    {
        QFETCH(QString, shape);
        QFETCH(int, numbered);
        const QString id = QStringLiteral("org.example.Big");
        // A second application under the same process as the probe. The inspection must pick it by
        // its identifier, which the first line of the text repeats.
        const auto root = m_tree->addApplication(id, m_pid, QStringLiteral("Big"));
        if (shape == QLatin1String("wide")) {
            for (int index = 0; index < 499; ++index)
                m_tree->addChild(root, node(QStringLiteral("cell"), QString::number(index)));
        } else if (shape == QLatin1String("deep")) {
            AccessibleElement parent = root;
            for (int level = 0; level < 30; ++level)
                parent = m_tree->addChild(parent, node(QStringLiteral("panel")));
        } else {
            const auto child = m_tree->addChild(root, node(QStringLiteral("panel")));
            const auto grandChild = m_tree->addChild(child, node(QStringLiteral("panel")));
            // These links lead from the grandchild back to the root and to its own parent. If
            // visited elements weren't remembered, the walk would number them again and give more
            // than 3.
            m_tree->link(grandChild, root);
            m_tree->link(grandChild, child);
        }
        const auto outcome = perform(QStringLiteral("inspectApp"), {{QStringLiteral("bundleID"), id}});
        QVERIFY2(!outcome.error, qPrintable(messageOf(outcome.error)));
        const QStringList lines = outcome.value->text.split(u'\n');
        // One heading line comes before the elements, so 180 elements give 181 lines, and the
        // element with number n stands at index n + 1.
        QCOMPARE(lines.size(), numbered + 1);
        QCOMPARE(lines.first(), QStringLiteral("Application: ") + id);
        for (int number = 0; number < numbered; ++number)
            QVERIFY(lines[number + 1].startsWith(QString::number(number) + u' '));
        QCOMPARE(m_state.elements.size(), numbered);
    }

    // Covers the text of single lines: a long name, a repeated value, a missing name and an
    // element that gets no line.
    void inspectKeepsTextsShortAndSingle()
    {
        const QString id = QStringLiteral("org.example.Texts");
        const auto root = m_tree->addApplication(id, m_pid, {}, node(QStringLiteral("application")));
        // 300 user-perceived characters, each two code units.
        const QString longName = QString(300, u'e').replace(u'e', QStringLiteral("e\u0301"));
        m_tree->addChild(root, node(QStringLiteral("label"), longName, longName));
        // The slider has no name, so its description takes the place of the name, and the line
        // reads "2 slider: Volume · 42".
        m_tree->addChild(root,
                         node(QStringLiteral("slider"), QString(), QStringLiteral("42"), QStringLiteral("Volume")));
        // An element with this behaviour gets no line, and its child isn't reached either. That
        // leaves four lines: the heading, the application, the label and the slider.
        const auto hung = m_tree->addChild(root, node(QStringLiteral("panel"), QStringLiteral("muet")),
                                           ScriptedAccessibilityTree::Behaviour{true, true, true});
        m_tree->addChild(hung, node(QStringLiteral("text"), QStringLiteral("caché")));
        const auto outcome = perform(QStringLiteral("inspectApp"), {{QStringLiteral("bundleID"), id}});
        QVERIFY2(!outcome.error, qPrintable(messageOf(outcome.error)));
        const QStringList lines = outcome.value->text.split(u'\n');
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[1], QStringLiteral("0 application: "));
        // The name holds 600 code units and 500 are kept, which is 250 whole characters of two
        // units each. The equal value isn't added after it.
        QCOMPARE(lines[2], QStringLiteral("1 label: ") + longName.left(500));
        QCOMPARE(lines[3], QStringLiteral("2 slider: Volume · 42"));
        // An application without a name of its own is "Application".
        QCOMPARE(m_approvals.first().details,
                 QStringLiteral("Le texte accessible de Application sera transmis à GPT."));
        // The label of the rule falls back to the identifier, unlike the details, which say
        // "Application" when there is no name.
        QCOMPARE(m_approvals.first().rule->label, QStringLiteral("Lire ") + id);
    }

    // The approvals column tells on which side of the dialog a failure lies: 0 when the action
    // gives up before asking, 1 when the user was asked and refused.
    void inspectFailures_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<bool>("permitted");
        QTest::addColumn<bool>("approve");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("approvals");
        const QJsonObject probe{{QStringLiteral("bundleID"), appId}};
        QTest::newRow("accessibility off")
            << probe << false << true << QStringLiteral("L’accessibilité est coupée.") << 0;
        QTest::newRow("not running") << QJsonObject{{QStringLiteral("bundleID"), QStringLiteral("org.example.None")}}
                                     << true << true << QStringLiteral("Application introuvable.") << 0;
        // An identifier that isn't a text, here the number 3, is reported like a missing one.
        QTest::newRow("no identifier") << QJsonObject{{QStringLiteral("bundleID"), 3}} << true << true
                                       << QStringLiteral("Argument manquant : bundleID") << 0;
        QTest::newRow("refused") << probe << true << false << cancelled << 1;
    }

    void inspectFailures()
    {
        QFETCH(QJsonObject, args);
        QFETCH(bool, permitted);
        QFETCH(bool, approve);
        QFETCH(QString, message);
        QFETCH(int, approvals);
        if (!permitted)
            m_tree->setPermission(InterfacePermission::refused(QStringLiteral("L’accessibilité est coupée.")));
        m_approve = approve;
        const auto outcome = perform(QStringLiteral("inspectApp"), args);
        QCOMPARE(messageOf(outcome.error), message);
        QCOMPARE(m_approvals.size(), approvals);
        // A failed inspection leaves the state as init() made it: no target, no numbers and no
        // snapshot time that a later action could take for a fresh one.
        QVERIFY(!m_state.targetPID);
        QVERIFY(m_state.elements.isEmpty());
        QCOMPARE(m_state.lastSnapshot, InterfaceState::distantPast);
    }

    // Follows the life of the numbers: an inspection gives them, one action uses them up, and the
    // next action needs another inspection.
    void clickAndTypeTextActOnceOnAFreshInspection()
    {
        inspect();
        // A whole number written as a floating point value is accepted as element 2; a row of the
        // stale test shows that 2.5 isn't.
        auto outcome = perform(QStringLiteral("click"), {{QStringLiteral("element"), 2.0}});
        QVERIFY2(!outcome.error, qPrintable(messageOf(outcome.error)));
        QCOMPARE(outcome.value->text, done);
        QCOMPARE(m_tree->pressed(), QList<AccessibleElement>{m_button});
        QCOMPARE(m_approvals.size(), 1);
        QCOMPARE(m_approvals[0].title, QStringLiteral("Cliquer dans une application"));
        QCOMPARE(m_approvals[0].details, QStringLiteral("Element 2: Valider"));
        QVERIFY(m_approvals[0].rule);
        QCOMPARE(m_approvals[0].rule->kind, QStringLiteral("controlApp"));
        QCOMPARE(m_approvals[0].rule->label, QStringLiteral("Contrôler Probe : clics, saisie et défilement"));
        // The numbers and the snapshot time go together after the action, since the click may have
        // changed the window they describe.
        QVERIFY(m_state.elements.isEmpty());
        QCOMPARE(m_state.lastSnapshot, InterfaceState::distantPast);
        // The click brought the target's window forward exactly once, and the inspection before it
        // didn't.
        QCOMPARE(m_input->activations(), QList<qint32>{m_pid});

        // The first click used the numbers up.
        outcome = perform(QStringLiteral("click"), {{QStringLiteral("element"), 2}});
        QCOMPARE(messageOf(outcome.error), stale);

        inspect();
        outcome = perform(QStringLiteral("typeText"),
                          {{QStringLiteral("element"), 3}, {QStringLiteral("text"), QStringLiteral("Bonjour")}});
        QVERIFY2(!outcome.error, qPrintable(messageOf(outcome.error)));
        // The new text replaces the "abc" that the field held in the probe; it isn't added to it.
        QCOMPARE(m_tree->textOf(m_field), QStringLiteral("Bonjour"));
        QCOMPARE(m_approvals[0].title, QStringLiteral("Écrire dans une application"));
        QCOMPARE(m_approvals[0].details, QStringLiteral("Element 3: Bonjour"));
        QVERIFY(m_state.elements.isEmpty());
    }

    // The remembered control rule follows the process: two names for one
    // application give one rule, and another program calling itself by the
    // same name gets its own.
    void controlRuleNamesTheProcess()
    {
        // Both states name the same running process, once by its identifier and once by its
        // display name. Equal rule ids show that the name used by the caller doesn't matter.
        InterfaceState byIdentifier;
        byIdentifier.setTarget(m_pid, appId, QStringLiteral("Probe"));
        InterfaceState byName;
        byName.setTarget(m_pid, QStringLiteral("Probe"), QStringLiteral("Probe"));
        QCOMPARE(byName.controlRule(QStringLiteral("GPT"))->id, byIdentifier.controlRule(QStringLiteral("GPT"))->id);

        QProcess other;
        // A real second process is needed because the rule depends on the program behind the
        // process id. Thirty seconds keep it alive well beyond the comparison, and it is killed as
        // soon as the rule is known.
        other.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
        QVERIFY(other.waitForStarted());
        InterfaceState impostor;
        impostor.setTarget(qint32(other.processId()), QStringLiteral("Probe"), QStringLiteral("Probe"));
        // Taken while the process still runs, before kill(), and checked only afterwards, so that
        // a failed check doesn't leave the process behind.
        const auto rule = impostor.controlRule(QStringLiteral("GPT"));
        other.kill();
        other.waitForFinished();
        QVERIFY(rule);
        QVERIFY(rule->id != byName.controlRule(QStringLiteral("GPT"))->id);
    }

    // Every row must end with the same stale message and without a dialog, whatever the cause:
    // age, a bad number, a bad type, an amount out of range or accessibility taken away.
    void actingOnStaleNumbersAsksNothing_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<double>("age");
        QTest::addColumn<bool>("permitted");
        // Carries both an element and a text, so the same arguments serve for click and typeText.
        const QJsonObject two{{QStringLiteral("element"), 2}, {QStringLiteral("text"), QStringLiteral("x")}};
        QTest::newRow("click after 91 s") << "click" << two << 91.0 << true;
        // The limit itself is already too old: an inspection serves only while it is less than 90
        // seconds old.
        QTest::newRow("click after exactly 90 s") << "click" << two << 90.0 << true;
        // The probe's numbers run from 0 to 5, so 6 is the first one that doesn't exist.
        QTest::newRow("click beyond the numbers")
            << "click" << QJsonObject{{QStringLiteral("element"), 6}} << 0.0 << true;
        QTest::newRow("click on 2.5") << "click" << QJsonObject{{QStringLiteral("element"), 2.5}} << 0.0 << true;
        QTest::newRow("click on a text") << "click" << QJsonObject{{QStringLiteral("element"), QStringLiteral("2")}}
                                         << 0.0 << true;
        QTest::newRow("click without element") << "click" << QJsonObject{} << 0.0 << true;
        QTest::newRow("click without accessibility") << "click" << two << 0.0 << false;
        QTest::newRow("typeText after 91 s") << "typeText" << two << 91.0 << true;
        // Number 7 would exist only if the password field and its child were numbered too, making
        // eight elements from 0 to 7. As they are skipped, the numbers end at 5.
        QTest::newRow("typeText on the password field's place")
            << "typeText" << QJsonObject{{QStringLiteral("element"), 7}, {QStringLiteral("text"), QStringLiteral("x")}}
            << 0.0 << true;
        QTest::newRow("scroll after 91 s") << "scroll" << QJsonObject{{QStringLiteral("lines"), 1}} << 91.0 << true;
        QTest::newRow("key after 91 s") << "key" << QJsonObject{{QStringLiteral("key"), QStringLiteral("Tab")}} << 91.0
                                        << true;
        // One step beyond the range on each side; scrollTurnsTheWheel() shows that 30 and -30
        // still pass. A fraction of a line is refused as well.
        QTest::newRow("scroll of 31") << "scroll" << QJsonObject{{QStringLiteral("lines"), 31}} << 0.0 << true;
        QTest::newRow("scroll of -31") << "scroll" << QJsonObject{{QStringLiteral("lines"), -31}} << 0.0 << true;
        QTest::newRow("scroll of 1.5") << "scroll" << QJsonObject{{QStringLiteral("lines"), 1.5}} << 0.0 << true;
    }

    void actingOnStaleNumbersAsksNothing()
    {
        QFETCH(QString, action);
        QFETCH(QJsonObject, args);
        QFETCH(double, age);
        QFETCH(bool, permitted);
        inspect();
        // The time passes and the permission goes only after the inspection, which must itself
        // succeed for the action to have numbers at all.
        m_now += age;
        if (!permitted)
            m_tree->setPermission(InterfacePermission::refused(QStringLiteral("non")));
        const auto outcome = perform(action, args);
        QCOMPARE(messageOf(outcome.error), stale);
        // The checks come before the dialog, so the user isn't asked to approve something that
        // can't be done. The empty lists below show that nothing was pressed, typed or posted.
        QVERIFY(m_approvals.isEmpty());
        QVERIFY(m_tree->pressed().isEmpty());
        QVERIFY(m_tree->texts().isEmpty());
        QVERIFY(m_input->events().isEmpty());
    }

    // Each row would succeed if it were approved, so the refusal is the only reason left for
    // having no effect.
    void refusedActionsLeaveNoEffect_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QJsonObject>("args");
        QTest::newRow("click") << "click" << QJsonObject{{QStringLiteral("element"), 2}};
        QTest::newRow("typeText") << "typeText"
                                  << QJsonObject{{QStringLiteral("element"), 3},
                                                 {QStringLiteral("text"), QStringLiteral("x")}};
        QTest::newRow("scroll") << "scroll" << QJsonObject{{QStringLiteral("lines"), 2}};
        QTest::newRow("key") << "key" << QJsonObject{{QStringLiteral("key"), QStringLiteral("Return")}};
    }

    void refusedActionsLeaveNoEffect()
    {
        QFETCH(QString, action);
        QFETCH(QJsonObject, args);
        inspect();
        // Set after inspect(), because the inspection goes through the same approval and would be
        // refused too.
        m_approve = false;
        const auto outcome = perform(action, args);
        QCOMPARE(messageOf(outcome.error), cancelled);
        QCOMPARE(m_approvals.size(), 1);
        QVERIFY(m_tree->pressed().isEmpty() && m_tree->texts().isEmpty() && m_input->events().isEmpty());
        // A refusal doesn't use the numbers up: all six remain, and the same action can be tried
        // again without a new inspection.
        QCOMPARE(m_state.elements.size(), 6);
    }

    // Shows where the numbers are lost: an action that reached the application uses them up even
    // if the application refuses it, while one that stopped earlier keeps them.
    void anElementThatRefusesStillUsesTheNumbersUp()
    {
        inspect();
        // From here on the field doesn't accept the text, although the inspection saw it as an
        // ordinary field.
        m_tree->setBehaviour(m_field, {false, false, false});
        auto outcome = perform(QStringLiteral("typeText"),
                               {{QStringLiteral("element"), 3}, {QStringLiteral("text"), QStringLiteral("x")}});
        QCOMPARE(messageOf(outcome.error), QStringLiteral("L’application n’a pas accepté cette action."));
        QVERIFY(m_state.elements.isEmpty());

        // Approved without a text: the text is asked for after the dialog
        // and the numbers stay.
        inspect();
        outcome = perform(QStringLiteral("typeText"), {{QStringLiteral("element"), 2}});
        QCOMPARE(messageOf(outcome.error), QStringLiteral("Argument manquant : text"));
        QCOMPARE(m_approvals.size(), 1);
        // The dialog was shown with an empty text after the element, since the missing argument is
        // noticed only afterwards.
        QCOMPARE(m_approvals[0].details, QStringLiteral("Element 2: "));
        QCOMPARE(m_state.elements.size(), 6);
    }

    // The coordinates are display points, while the posted event is in pixels. With two pixels per
    // point, x 100 and y 50.5 become "click 200,101", and the details of the request keep the
    // points, "x: 100.0, y: 50.5".
    void clickPointNeedsAFreshScreenshotAndAnEngineThatSees_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("details");
        const QJsonObject point{{QStringLiteral("x"), 100}, {QStringLiteral("y"), 50.5}};
        QJsonObject right = point;
        right.insert(QStringLiteral("button"), QStringLiteral("right"));
        QJsonObject capitalised = point;
        capitalised.insert(QStringLiteral("button"), QStringLiteral("Right"));
        // The display is 1280 by 800 points at two pixels per point.
        QTest::newRow("left") << "GPT" << point << QString() << "click 200,101 left"
                              << "x: 100.0, y: 50.5, left";
        QTest::newRow("right") << "Claude" << right << QString() << "click 200,101 right"
                               << "x: 100.0, y: 50.5, right";
        // Only the exact text "right" gives the right button; any other spelling clicks left, and
        // the request says so too.
        QTest::newRow("Right is left") << "GPT" << capitalised << QString() << "click 200,101 left"
                                       << "x: 100.0, y: 50.5, left";
        QTest::newRow("origin is inside")
            << "GPT" << QJsonObject{{QStringLiteral("x"), 0}, {QStringLiteral("y"), 0}} << QString() << "click 0,0 left"
            << "x: 0.0, y: 0.0, left";
        // The left and top edges belong to the display and the right and bottom ones don't: on a
        // width of 1280 points, x may go from 0 up to, but not including, 1280.
        QTest::newRow("far edge is outside")
            << "GPT" << QJsonObject{{QStringLiteral("x"), 1280}, {QStringLiteral("y"), 10}} << stale << QString()
            << QString();
        QTest::newRow("negative") << "GPT" << QJsonObject{{QStringLiteral("x"), -1}, {QStringLiteral("y"), 10}} << stale
                                  << QString() << QString();
        QTest::newRow("no y") << "GPT" << QJsonObject{{QStringLiteral("x"), 1}} << stale << QString() << QString();
        // These three providers get the stale message for a point that GPT and Claude may click,
        // and before any dialog.
        QTest::newRow("local engine") << "Local" << point << stale << QString() << QString();
        QTest::newRow("Apple") << "Apple" << point << stale << QString() << QString();
        QTest::newRow("Codex") << "Codex" << point << stale << QString() << QString();
    }

    void clickPointNeedsAFreshScreenshotAndAnEngineThatSees()
    {
        QFETCH(QString, provider);
        QFETCH(QJsonObject, args);
        QFETCH(QString, message);
        QFETCH(QString, event);
        QFETCH(QString, details);
        // Set before the screenshot, so the capture and the click that follows work with the same
        // size and ratio.
        m_screen->setDisplay(QRectF(0, 0, 1280, 800), 2);
        inspect();
        screenshot();
        // The provider of the row is given to the click only; the inspection and the screenshot
        // before it ran with the default one.
        const auto outcome = perform(QStringLiteral("clickPoint"), args, provider);
        QCOMPARE(messageOf(outcome.error), message);
        QCOMPARE(m_input->events(), event.isEmpty() ? QStringList() : QStringList{event});
        if (message.isEmpty()) {
            QCOMPARE(m_approvals.size(), 1);
            QCOMPARE(m_approvals[0].details, details);
            // A click on a point uses up both the screenshot and the numbers, so the next action
            // must look at the window again.
            QCOMPARE(m_state.lastScreenshot, InterfaceState::distantPast);
            QVERIFY(m_state.elements.isEmpty());
        } else {
            QVERIFY(m_approvals.isEmpty());
        }
    }

    // Covers what can go wrong between the request and the click. In each row the coordinates are
    // good, so the empty event list is due to the situation alone.
    void clickPointPostsNothingWhenTheTargetLosesTheFront_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("message");
        QTest::newRow("another window takes the front") << "stolen" << stale;
        QTest::newRow("no window to activate") << "windowless" << QStringLiteral("Application introuvable.");
        QTest::newRow("locked meanwhile") << "locked" << cancelled;
        QTest::newRow("screenshot 91 s old") << "old" << stale;
    }

    void clickPointPostsNothingWhenTheTargetLosesTheFront()
    {
        QFETCH(QString, situation);
        QFETCH(QString, message);
        inspect();
        screenshot();
        // Each situation begins after a good inspection and screenshot. In the first, another
        // process takes the focus right after the activation. In the second, a new input layer
        // without windows replaces the shared one. In the third, the lock falls during an approval
        // that is still granted, which shows that the lock is checked after the answer. In the
        // last, 91 seconds pass.
        if (situation == QLatin1String("stolen"))
            m_input->setAfterActivation([this] { m_input->setFocusedProcess(m_pid + 1); });
        else if (situation == QLatin1String("windowless"))
            m_input = std::make_shared<ScriptedSyntheticInput>(), SyntheticInput::setShared(m_input);
        else if (situation == QLatin1String("locked"))
            m_onApproval = [this] { m_locked = true; };
        else
            m_now += 91;
        const auto outcome =
            perform(QStringLiteral("clickPoint"), {{QStringLiteral("x"), 5}, {QStringLiteral("y"), 5}});
        QCOMPARE(messageOf(outcome.error), message);
        QVERIFY(m_input->events().isEmpty());
    }

    // Both ends of the allowed range, and zero, which is accepted and posted like any other
    // amount.
    void scrollTurnsTheWheel_data()
    {
        QTest::addColumn<int>("lines");
        QTest::newRow("up 30") << 30;
        QTest::newRow("down 30") << -30;
        QTest::newRow("zero") << 0;
    }

    void scrollTurnsTheWheel()
    {
        QFETCH(int, lines);
        inspect();
        screenshot();
        const auto outcome = perform(QStringLiteral("scroll"), {{QStringLiteral("lines"), lines}});
        QVERIFY2(!outcome.error, qPrintable(messageOf(outcome.error)));
        // The amount reaches the input with its sign: -30 gives "scroll -30".
        QCOMPARE(m_input->events(), QStringList{QStringLiteral("scroll %1").arg(lines)});
        QCOMPARE(m_approvals[0].title, QStringLiteral("Faire défiler une application"));
        QCOMPARE(m_approvals[0].details, QString::number(lines));
        // Scrolling uses up the screenshot as well as the numbers, unlike a key, which leaves the
        // screenshot usable.
        QCOMPARE(m_state.lastScreenshot, InterfaceState::distantPast);
        QCOMPARE(m_state.lastSnapshot, InterfaceState::distantPast);
    }

    // The approvals column separates the two kinds of failure: an unsupported name is refused
    // before the dialog, while a lost focus or a key absent from the keyboard shows only when the
    // key is to be sent.
    void keySendsOnlyNamedKeysToAFocusedTarget_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("approvals");
        QTest::newRow("Return") << "Return"
                                << "" << QString() << 1;
        QTest::newRow("Backspace") << "Backspace"
                                   << "" << QString() << 1;
        // Names are compared with their case, so "return" isn't "Return".
        QTest::newRow("lower case") << "return"
                                    << "" << QStringLiteral("Touche non prise en charge.") << 0;
        QTest::newRow("modifier") << "Control"
                                  << "" << QStringLiteral("Touche non prise en charge.") << 0;
        QTest::newRow("target not in front") << "Return"
                                             << "unfocused" << stale << 1;
        QTest::newRow("no such key on the keyboard")
            << "Return"
            << "missing" << QStringLiteral("Impossible d’envoyer la touche.") << 1;
    }

    void keySendsOnlyNamedKeysToAFocusedTarget()
    {
        QFETCH(QString, name);
        QFETCH(QString, situation);
        QFETCH(QString, message);
        QFETCH(int, approvals);
        inspect();
        screenshot();
        // Both calls are needed: the first stops activation from giving the target the focus, and
        // the second puts another process in front.
        if (situation == QLatin1String("unfocused")) {
            m_input->setActivationFocuses(false);
            m_input->setFocusedProcess(m_pid + 1);
        } else if (situation == QLatin1String("missing")) {
            m_input->removeKey(SyntheticInput::Key::Return);
        }
        const auto outcome = perform(QStringLiteral("key"), {{QStringLiteral("key"), name}});
        QCOMPARE(messageOf(outcome.error), message);
        QCOMPARE(m_approvals.size(), approvals);
        if (message.isEmpty()) {
            QCOMPARE(m_input->events(), QStringList{QStringLiteral("key ") + name});
            QCOMPARE(m_approvals[0].title, QStringLiteral("Envoyer une touche"));
            QCOMPARE(m_approvals[0].details, name);
            QVERIFY(m_state.elements.isEmpty());
            QCOMPARE(m_state.lastScreenshot, 1000.0); // a key leaves the screenshot alone
        } else {
            // In the failing rows no key may have been posted, not even when the user approved.
            QVERIFY(m_input->events().isEmpty());
        }
    }

    // The three actions that post simulated input; click and typeText, which work through the
    // accessibility tree, are left out.
    void inputActionsSayWhyWithoutADisplay_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QJsonObject>("args");
        QTest::newRow("clickPoint") << "clickPoint" << QJsonObject{{QStringLiteral("x"), 1}, {QStringLiteral("y"), 1}};
        QTest::newRow("scroll") << "scroll" << QJsonObject{{QStringLiteral("lines"), 1}};
        QTest::newRow("key") << "key" << QJsonObject{{QStringLiteral("key"), QStringLiteral("Tab")}};
    }

    // The inspection and the screenshot succeed first, so the refused input permission is the only
    // thing that can stop the action. Its reason must reach the caller word for word, and not as
    // the stale message.
    void inputActionsSayWhyWithoutADisplay()
    {
        QFETCH(QString, action);
        QFETCH(QJsonObject, args);
        inspect();
        screenshot();
        const QString why = QStringLiteral("La saisie simulée n’est pas disponible sous Wayland.");
        m_input->setPermission(InterfacePermission::refused(why));
        const auto outcome = perform(action, args);
        QCOMPARE(messageOf(outcome.error), why);
        QVERIFY(m_approvals.isEmpty());
    }

    // The longest side of the picture is limited to 2048 pixels, and the scale is image pixels
    // divided by points.
    void screenshotGivesAPngWithItsCoordinates_data()
    {
        QTest::addColumn<QRectF>("bounds");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain") << QRectF(0, 0, 1280, 800) << 1.0 << QSize(1280, 800)
                               << " Coordinates in display points: origin (0.0,0.0), size 1280.0x800.0. Image pixels "
                                  "1280x800. Scale: 1 display point = 1.0 image pixels.";
        // 1920 by 1080 points at ratio 2 are 3840 by 2160 pixels. Brought down to 2048 wide, the
        // height becomes 1152, and the scale is 2048 / 1920, written 1.0667.
        QTest::newRow("doubled and scaled down")
            << QRectF(0, 0, 1920, 1080) << 2.0 << QSize(2048, 1152)
            << " Coordinates in display points: origin (0.0,0.0), size 1920.0x1080.0. Image pixels 2048x1152. Scale: 1 "
               "display point = 1.0667 image pixels.";
        // Here the height is the longest side: 2560 becomes 2048, a factor of 0.8, and 1600
        // becomes 1280. The origin of 1920 stays in the text, since it is in display points and
        // isn't scaled.
        QTest::newRow("tall, off the origin")
            << QRectF(1920, 0, 1600, 2560) << 1.0 << QSize(1280, 2048)
            << " Coordinates in display points: origin (1920.0,0.0), size 1600.0x2560.0. Image pixels 1280x2048. "
               "Scale: 1 display point = 0.8 image pixels.";
    }

    void screenshotGivesAPngWithItsCoordinates()
    {
        QFETCH(QRectF, bounds);
        QFETCH(double, ratio);
        QFETCH(QSize, image);
        QFETCH(QString, line);
        // Replaces the display for this row before anything is captured, so the expected sizes
        // depend only on the row's bounds and ratio.
        m_screen->setDisplay(bounds, ratio);
        inspect();
        const auto outcome = InterfaceTestRun::run(ScreenCaptureAction::screenshot(m_state, context()));
        QVERIFY2(!outcome.error, qPrintable(messageOf(outcome.error)));
        QCOMPARE(outcome.value->text, QStringLiteral("Capture de l’écran principal effectuée.") + line);
        QVERIFY(outcome.value->image);
        // The data is decoded as PNG on purpose, so another format would give an empty size and
        // fail the comparison.
        const QImage png = QImage::fromData(*outcome.value->image, "PNG");
        QCOMPARE(png.size(), image);
        QVERIFY(!outcome.value->displayText);
        QCOMPARE(m_state.lastScreenshot, 1000.0);
        QCOMPARE(m_state.elements.size(), 6); // the numbers stay
        QCOMPARE(m_approvals.size(), 1);
        QCOMPARE(m_approvals[0].title, QStringLiteral("Capturer l’écran"));
        QCOMPARE(
            m_approvals[0].details,
            QStringLiteral("La capture de l’écran principal sera transmise à GPT si ce moteur accepte les images."));
        // No permission to remember is offered, unlike for reading or controlling an application.
        QVERIFY(!m_approvals[0].rule);
        // The target is brought to the front once for the capture, and so is in view in the
        // picture.
        QCOMPARE(m_input->activations(), QList<qint32>{m_pid});
    }

    // Only the missing display is noticed before the dialog. In the other rows the user is asked
    // first, even in the untargeted one, where the target turns out to be missing afterwards.
    void screenshotFailures_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("approvals");
        QTest::newRow("first action of a run") << "untargeted" << stale << 1;
        QTest::newRow("no X11 display") << "refused" << QStringLiteral("Pas d’écran X11.") << 0;
        QTest::newRow("capture fails") << "failing" << QStringLiteral("Capture indisponible.") << 1;
        QTest::newRow("locked while asking") << "locked" << cancelled << 1;
        QTest::newRow("refused") << "declined" << cancelled << 1;
    }

    void screenshotFailures()
    {
        QFETCH(QString, situation);
        QFETCH(QString, message);
        QFETCH(int, approvals);
        // The first row skips the inspection, so the state has no target. The other rows have one,
        // and their situation alone makes them fail.
        if (situation != QLatin1String("untargeted"))
            inspect();
        if (situation == QLatin1String("refused"))
            m_screen->setPermission(InterfacePermission::refused(QStringLiteral("Pas d’écran X11.")));
        else if (situation == QLatin1String("failing"))
            m_screen->setFailure(QStringLiteral("Capture indisponible."));
        else if (situation == QLatin1String("locked"))
            m_onApproval = [this] { m_locked = true; };
        else if (situation == QLatin1String("declined"))
            m_approve = false;
        const auto outcome = InterfaceTestRun::run(ScreenCaptureAction::screenshot(m_state, context()));
        QCOMPARE(messageOf(outcome.error), message);
        QCOMPARE(m_approvals.size(), approvals);
        // Nothing was captured in any row; a capture that fails isn't counted either. The
        // screenshot time therefore stays unset, and no click on a point can rely on it.
        QCOMPARE(m_screen->captureCount(), 0);
        QCOMPARE(m_state.lastScreenshot, InterfaceState::distantPast);
    }

    // The identifier comes from the last part of the path, without the "app-" prefix, the
    // launcher's name, the trailing number and the suffix:
    // "app-gnome-org.gnome.Calculator-12345.scope" gives "org.gnome.Calculator".
    void cgroupNamesGiveTheApplication_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("identifier");
        QTest::newRow("gnome scope") << "/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                        "app-gnome-org.gnome.Calculator-12345.scope"
                                     << "org.gnome.Calculator";
        QTest::newRow("scope without launcher") << "/app.slice/app-org.kde.dolphin-4242.scope"
                                                << "org.kde.dolphin";
        // systemd writes a dash inside a name as \x2d, to tell it from the dashes that separate
        // the parts. It has to be turned back after the splitting, or "esr" would be cut off as a
        // part of its own.
        QTest::newRow("escaped dash") << "/app.slice/app-gnome-firefox\\x2desr-77.scope"
                                      << "firefox-esr";
        QTest::newRow("flatpak") << "/app.slice/app-flatpak-org.gimp.GIMP-999.scope"
                                 << "org.gimp.GIMP";
        // A service may carry an instance after "@", which isn't part of the identifier.
        QTest::newRow("service with instance") << "/app.slice/app-gnome-org.gnome.Terminal@abc.service"
                                               << "org.gnome.Terminal";
        QTest::newRow("plain service") << "/app.slice/app-org.kde.konsole.service"
                                       << "org.kde.konsole";
        // The last part doesn't begin with "app-", so there is no application to name.
        QTest::newRow("not an application") << "/user.slice/user-1000.slice/session-2.scope"
                                            << "";
        QTest::newRow("system service") << "/system.slice/cron.service"
                                        << "";
    }

    void cgroupNamesGiveTheApplication()
    {
        QFETCH(QString, path);
        QFETCH(QString, identifier);
        // A path without an application gives no value, which value_or() turns into the empty text
        // of the row.
        QCOMPARE(DesktopProcess::applicationIdFromCgroup(path).value_or(QString()), identifier);
    }

    // A lower rank is a closer match: 0 for the desktop identifier, 1 for the name or the program,
    // 2 for the last part of a dotted identifier, and -1 for no match.
    void identifiersDesignateProcesses_data()
    {
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<int>("rank");
        QTest::newRow("desktop identifier") << "org.gnome.Calculator" << 0;
        QTest::newRow("with .desktop") << "org.gnome.Calculator.desktop" << 0;
        // Case is ignored: this matches the name "Calculatrice" given in the test.
        QTest::newRow("own name") << "calculatrice" << 1;
        QTest::newRow("program") << "gnome-calculator" << 1;
        // The identifier itself is unknown, but its last part, "Gnome-calculator", is the
        // program's name apart from the capital.
        QTest::newRow("last part") << "org.example.Gnome-calculator" << 2;
        QTest::newRow("other") << "org.gnome.Maps" << -1;
        // An empty identifier must match nothing, or it would designate whichever process came
        // first.
        QTest::newRow("empty") << "" << -1;
    }

    void identifiersDesignateProcesses()
    {
        QFETCH(QString, identifier);
        QFETCH(int, rank);
        // The same process for every row: one desktop identifier, the program's name and, as a
        // separate argument, the name the application gives itself.
        const DesktopProcess::Identity identity{{QStringLiteral("org.gnome.Calculator")},
                                                QStringLiteral("gnome-calculator")};
        QCOMPARE(DesktopProcess::matchRank(identifier, identity, QStringLiteral("Calculatrice")), rank);
    }

    void ourOwnProcessIsKnown()
    {
        const auto identity = DesktopProcess::of(qint32(QCoreApplication::applicationPid()));
        // The expected text is the name of the test's own executable, so renaming that target in
        // the build means changing it here.
        QCOMPARE(identity.program, QStringLiteral("tst_interface_actions"));
        QVERIFY(AccessibilityTree::processRuns(qint32(QCoreApplication::applicationPid())));
        // Zero isn't the id of an application's process and has to be reported as not running.
        QVERIFY(!AccessibilityTree::processRuns(0));
    }
};

// Creates a QCoreApplication and no graphical one, so the tests run without a display; the
// scripted layers supply the window, the input and the screen.
QTEST_GUILESS_MAIN(InterfaceActionsTest)
#include "InterfaceActionsTest.moc"
