/*
 * Drives the scheduled tasks page and its editor through their named child widgets, then checks
 * the task file, the texts shown and the open windows. Every test starts with a new data folder,
 * store and tools folder. The tools folder holds a shell script that answers in place of
 * systemctl, and tests rewrite it to make a call fail, wait or report a given state. Work the page
 * hands to a pool thread is awaited with the QTRY macros or held back with PoolHold. A test with a
 * table reads its rows from the method of the same name ending in _data.
 */
#include "tests/codex/CodexTestSupport.h"
#include "tests/store/StoreFixture.h"
#include "tests/support/HeldProcess.h"
#include "tests/support/PoolHold.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/pane/widgets/PaneSwitch.h"
#include "Tavrel/routing/CodexModelCatalog.h"
#include "Tavrel/schedule/ScheduleRepository.h"
#include "Tavrel/schedule/ScheduleService.h"
#include "Tavrel/schedule/widgets/ScheduleEditor.h"
#include "Tavrel/schedule/widgets/ScheduleView.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <csignal>

// The page and the editor on real task files in the test's folders, with a
// fake systemctl for the background switch.
class ScheduleViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void statusText_data();
    void statusText();
    void taskSwitch_data();
    void taskSwitch();
    void backgroundSwitchFailureShowsTheInstalledState();
    void backgroundSwitchKeepsTheWindowFree();
    void pageSaysWhyTheServiceDoesNotRun_data();
    void pageSaysWhyTheServiceDoesNotRun();
    void serviceCheckKeepsTheSettingsItStartedWith();
    void closedPageLeavesNoCheckBehind_data();
    void closedPageLeavesNoCheckBehind();
    void newTaskWindowsWriteNothingUntilSaved();
    void saveEnabling_data();
    void saveEnabling();
    void agentChoiceSetsTheEngine();
    void codexSettingsAreResolvedAndKept();
    void savedTasksKeepTheirPlace();
    void failedSaveKeepsTheWindow();
    void deleteAndCancel();
    void claimWhileEditingSurvivesTheSave();
    void oldDateIsKeptUnlessEdited();
    void setAsideTaskFileIsNamed();

private:
    // The repository calls in these tests pass this folder, so they read and write the same file
    // as the page under test.
    QString root() const { return m_fixture->xdg.dataFolder(); }
    // Replaces the whole stored list.
    void store(const QList<ScheduledTask> &tasks);
    // Gives the raw bytes, so that a before and after comparison notices any rewrite that changes
    // the content, not only a changed task.
    QByteArray taskFile() const;
    ScheduledTask stored(const QUuid &id) const;
    // With `gate`, "enable" waits until that file exists.
    void writeSystemctl(int enableStatus, const QString &gate = {});

    // The store is made by the fixture and works in its folders, so cleanup() drops the store
    // first.
    std::unique_ptr<StoreFixture> m_fixture;
    std::unique_ptr<AssistantStore> m_store;
    std::unique_ptr<QTemporaryDir> m_tools;
};

namespace {

// Due in an hour unless a date is given. The default is worked out again at each call, so two
// tasks made in a row can differ by a fraction of a second.
ScheduledTask task(const QString &name, double nextRun = RecordDate::now() + 3600)
{
    ScheduledTask value(name, QStringLiteral("Question ") + name);
    value.nextRun = nextRun;
    value.recurrence = QStringLiteral("daily");
    return value;
}

// Both the type and the object name have to match, otherwise the result is null. Callers that use
// the result directly rely on the widget being there.
template <typename T> T *child(const QWidget *parent, const QString &name)
{
    return parent->findChild<T *>(name);
}

// A failed QVERIFY returns only from this helper: the test is marked as failed but its body goes
// on. Truncating lets a test replace a script that is already in place.
void writeScript(const QString &path, const QString &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
    file.close();
    // Without the execute bit the script could not be started as a program.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The locale is fixed to French to match the page's texts, so the expected date does not depend on
// the language of the test machine.
QString dateText(double date)
{
    return QLocale(QStringLiteral("fr")).toString(RecordDate::toDateTime(date).toLocalTime(), QLocale::ShortFormat);
}

} // namespace

// The tools folder has to exist before the script is written into it, and the script is in place
// before a test makes its first page. The executable path need not exist: it is only expected back
// in the message about a program that could not be launched.
void ScheduleViewTest::init()
{
    m_fixture = std::make_unique<StoreFixture>();
    m_fixture->markMigrated();
    m_store = m_fixture->makeStore();
    m_tools = std::make_unique<QTemporaryDir>();
    writeSystemctl(0);
    ScheduleService::setSystemctlPathForTesting(m_tools->filePath(QStringLiteral("systemctl")));
    ScheduleService::setExecutablePathForTesting(QStringLiteral("/opt/tavrel/tavrel"));
}

void ScheduleViewTest::cleanup()
{
    // Windows go first, while the store their widgets were given still exists. The identifiers are
    // a copy, so closing windows during the loop does no harm.
    for (const QString &identifier : ZefraWindows::controllers().keys())
        ZefraWindows::close(identifier);
    // These paths are static settings that would otherwise carry over into the next test.
    ScheduleService::setSystemctlPathForTesting({});
    ScheduleService::setExecutablePathForTesting({});
    m_store.reset();
    m_tools.reset();
    m_fixture.reset();
}

// The script decides by its second argument: enable and is-active exit with `enableStatus`, and
// any other command exits with 0. So writeSystemctl(1) makes switching the service on fail while
// show, for example, still succeeds.
void ScheduleViewTest::writeSystemctl(int enableStatus, const QString &gate)
{
    QFile file(m_tools->filePath(QStringLiteral("systemctl")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Only "enable" waits, looking for the gate file every 0.05 seconds. The other commands pass
    // straight on to the case below.
    const QString wait =
        gate.isEmpty() ? QString()
                       : QStringLiteral("[ \"$2\" = enable ] && while [ ! -e '%1' ]; do sleep 0.05; done\n").arg(gate);
    // arg() binds to the last literal alone, so the gate path already placed in `wait` is not
    // searched for place markers a second time.
    file.write((QStringLiteral("#!/bin/sh\n") + wait +
                QStringLiteral("case \"$2\" in enable|is-active) exit %1;; esac\n"
                               "exit 0\n")
                    .arg(enableStatus))
                   .toUtf8());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void ScheduleViewTest::store(const QList<ScheduledTask> &tasks)
{
    ScheduleRepository::update(root(), [&](QList<ScheduledTask> &stored) { stored = tasks; });
}

// A file that is missing or cannot be opened reads as empty.
QByteArray ScheduleViewTest::taskFile() const
{
    QFile file(ScheduleRepository::tasksPath(root()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads the file again at each call, so it shows what was really written and not what a widget
// holds. An unknown id gives a blank task, which makes the caller's comparison fail instead of
// crashing the test.
ScheduledTask ScheduleViewTest::stored(const QUuid &id) const
{
    for (const ScheduledTask &entry : ScheduleRepository::load(root()))
        if (entry.id == id)
            return entry;
    return ScheduledTask(BlankRecord());
}

// An empty lastState stands for a task that has never run. "<date>" stands for the text of the
// next run, which depends on the clock and so cannot be written in the table. A failed task shows
// the same text on or off, while finished and interrupted tasks show their date only as long as
// they are on.
void ScheduleViewTest::statusText_data()
{
    QTest::addColumn<QString>("lastState");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("expected");

    QTest::newRow("approval wins over the date") << "approval" << true << "Validation nécessaire";
    QTest::newRow("running wins over the date") << "running" << true << "En cours";
    QTest::newRow("failed and on") << "failed" << true << "Demande non terminée";
    QTest::newRow("failed and off") << "failed" << false << "Demande non terminée";
    QTest::newRow("finished and on") << "finished" << true << "<date>";
    QTest::newRow("finished and off") << "finished" << false << "Terminée";
    QTest::newRow("interrupted and on") << "interrupted" << true << "<date>";
    QTest::newRow("interrupted and off") << "interrupted" << false << "En pause";
    QTest::newRow("never run and off") << "" << false << "En pause";
    QTest::newRow("never run and on") << "" << true << "<date>";
}

void ScheduleViewTest::statusText()
{
    QFETCH(QString, lastState);
    QFETCH(bool, enabled);
    QFETCH(QString, expected);
    ScheduledTask value = task(QStringLiteral("Point"));
    // The state is left unset for a task that never ran, which is not the same as an empty string.
    if (!lastState.isEmpty())
        value.lastState = lastState;
    value.enabled = enabled;
    QCOMPARE(ScheduleView::statusText(value), expected == "<date>" ? dateText(value.nextRun) : expected);

    // The text is checked twice: first from the function alone, then on the label of a page that
    // loaded the same task from the file.
    store({value});
    ScheduleView view(m_store.get());
    const QLabel *status = child<QLabel>(&view, QStringLiteral("taskStatus"));
    QVERIFY(status);
    QCOMPARE(status->text(), ScheduleView::statusText(value));
    // Plain text keeps characters such as < from being read as markup.
    QCOMPARE(status->textFormat(), Qt::PlainText);
}

// Offsets are in seconds from now, so 7200 is two hours. Only a task switched on with a past date
// gets a new one; the other two rows expect the stored date to stay.
void ScheduleViewTest::taskSwitch_data()
{
    QTest::addColumn<bool>("enabledBefore");
    QTest::addColumn<double>("nextRunOffset");
    QTest::addColumn<bool>("turnOn");

    QTest::newRow("on with a past date") << false << -7200.0 << true;
    QTest::newRow("on with a future date") << false << 7200.0 << true;
    QTest::newRow("off with a past date") << true << -7200.0 << false;
}

void ScheduleViewTest::taskSwitch()
{
    QFETCH(bool, enabledBefore);
    QFETCH(double, nextRunOffset);
    QFETCH(bool, turnOn);
    ScheduledTask value = task(QStringLiteral("Point"), RecordDate::now() + nextRunOffset);
    value.enabled = enabledBefore;
    value.lastState = QStringLiteral("finished");
    store({value});
    ScheduleView view(m_store.get());
    PaneSwitch *toggle = child<PaneSwitch>(&view, QStringLiteral("taskSwitch"));
    QVERIFY(toggle);
    QCOMPARE(toggle->isChecked(), enabledBefore);

    // The clock moves during the click, so the new date is checked against a range. With a click
    // between 1000.0 and 1000.2, a date from 1060.0 to 1060.2 is accepted: one minute after the
    // switch was turned on.
    const double before = RecordDate::now();
    toggle->click();
    const double after = RecordDate::now();

    const ScheduledTask saved = stored(value.id);
    QCOMPARE(saved.enabled, turnOn);
    if (turnOn && nextRunOffset < 0)
        QVERIFY(saved.nextRun >= before + 60 && saved.nextRun <= after + 60);
    else
        QCOMPARE(saved.nextRun, value.nextRun);
    // Switching a task on or off must not erase how its last run ended.
    QCOMPARE(saved.lastState, value.lastState);
    // The page's own list has to follow as well as the file, or the next action on the page would
    // start from an old state.
    QCOMPARE(view.tasks().first().enabled, turnOn);
}

void ScheduleViewTest::backgroundSwitchFailureShowsTheInstalledState()
{
    // With status 1 the fake manager refuses "enable", so the change starts but cannot succeed.
    writeSystemctl(1);
    ScheduleView view(m_store.get());
    QCheckBox *background = child<QCheckBox>(&view, QStringLiteral("backgroundSwitch"));
    const QLabel *error = child<QLabel>(&view, QStringLiteral("scheduleError"));
    QVERIFY(background && error);
    QVERIFY(!background->isChecked());

    background->click();
    // The switch is disabled while the change runs, so its being enabled again marks the end of
    // the work and the moment when the result can be read.
    QTRY_VERIFY(background->isEnabled());
    QCOMPARE(error->text(), QStringLiteral("Le service en arrière-plan n’a pas démarré."));
    QVERIFY(!error->isHidden());
    // The box returns to what is installed and does not stay where the click left it. The failed
    // attempt leaves no installed service behind.
    QVERIFY(!background->isChecked());
    QVERIFY(!ScheduleService::installed());

    // The path stays the same, so the next click runs the new content of the script.
    writeSystemctl(0);
    background->click();
    // The earlier failure goes as the change starts, and a success shows
    // none.
    QVERIFY(error->isHidden());
    QTRY_VERIFY(background->isEnabled());
    QVERIFY(background->isChecked());
    QVERIFY(ScheduleService::installed());
    QVERIFY(error->isHidden());
    QVERIFY(error->text().isEmpty());
}

// The switch's systemctl calls run off the interface thread: while
// "enable" is still running the window goes on and the switch waits.
void ScheduleViewTest::backgroundSwitchKeepsTheWindowFree()
{
    const QString gate = m_tools->filePath(QStringLiteral("release"));
    writeSystemctl(0, gate);
    ScheduleView view(m_store.get());
    QCheckBox *background = child<QCheckBox>(&view, QStringLiteral("backgroundSwitch"));
    background->click();
    // Back from the click while systemctl still waits for the gate.
    QVERIFY(!background->isEnabled());
    // The gate does not exist yet, so "enable" cannot have finished: the switch is waiting and not
    // already done.
    QVERIFY(!QFile::exists(gate));
    bool timerRan = false;
    // A timer of 0 ms fires only when the event loop runs, which it could not do if the click
    // handler were blocking this thread.
    QTimer::singleShot(0, &view, [&] { timerRan = true; });
    QTRY_VERIFY(timerRan);
    QVERIFY(!background->isEnabled());

    // Only the existence of the file counts, so it is created empty. This lets the waiting script
    // go on.
    QFile release(gate);
    QVERIFY(release.open(QIODevice::WriteOnly));
    release.close();
    // Has more time than the default wait, since the script has to notice the gate and the
    // remaining calls have to run.
    QTRY_VERIFY_WITH_TIMEOUT(background->isEnabled(), 30000);
    QVERIFY(background->isChecked());
    QVERIFY(ScheduleService::installed());
    QVERIFY(child<QLabel>(&view, QStringLiteral("scheduleError"))->isHidden());
}

// Each `shown` value is what the manager prints for "show", one property per line. The three
// stopped states each give their own reason, and an empty reason means that the page shows no
// message. The reasons start with a space because they are appended to a common sentence.
void ScheduleViewTest::pageSaysWhyTheServiceDoesNotRun_data()
{
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<QString>("reason");
    QTest::newRow("program missing") << QByteArray("ActiveState=activating\nSubState=auto-restart\nResult=exit-code\n"
                                                   "ExecMainStatus=203\n")
                                     << " Le programme /opt/tavrel/tavrel n’a pas pu être lancé.";
    QTest::newRow("disabled") << QByteArray("ActiveState=inactive\nSubState=dead\nResult=success\nExecMainStatus=0\n")
                              << " Le service est arrêté.";
    QTest::newRow("failed") << QByteArray("ActiveState=failed\nSubState=failed\nResult=exit-code\nExecMainStatus=1\n")
                            << " Le service s’est arrêté aussitôt après son lancement.";
    QTest::newRow("running") << QByteArray("ActiveState=active\nSubState=running\nResult=success\nExecMainStatus=0\n")
                             << QString();
}

// The unit file alone does not make the service run: the page says so, and
// why, from what the manager answers.
void ScheduleViewTest::pageSaysWhyTheServiceDoesNotRun()
{
    QFETCH(QByteArray, shown);
    QFETCH(QString, reason);
    // The answer goes into its own file and the script only prints it, so its line breaks need no
    // quoting in the shell.
    QFile answer(m_tools->filePath(QStringLiteral("shown")));
    QVERIFY(answer.open(QIODevice::WriteOnly));
    answer.write(shown);
    answer.close();
    QFile file(m_tools->filePath(QStringLiteral("systemctl")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("#!/bin/sh\n[ \"$2\" = show ] && cat '%1'\nexit 0\n").arg(answer.fileName()).toUtf8());
    file.close();
    // Installs the service before the page is made, so the switch is on from the start. Whether
    // the service really runs is known only after the check has answered, which is why the label
    // below is awaited.
    ScheduleService::enable();
    QVERIFY(ScheduleService::installed());

    ScheduleView view(m_store.get());
    QVERIFY(child<QCheckBox>(&view, QStringLiteral("backgroundSwitch"))->isChecked());
    const QLabel *state = child<QLabel>(&view, QStringLiteral("scheduleServiceState"));
    QVERIFY(state);
    if (reason.isEmpty()) {
        QTRY_VERIFY(state->isHidden());
        QVERIFY(state->text().isEmpty());
        return;
    }
    QTRY_VERIFY(!state->isHidden());
    // The page joins the common sentence and the reason into one text, so the whole is compared,
    // spacing included.
    QCOMPARE(state->text(), QStringLiteral("Le service en arrière-plan est configuré mais ne fonctionne pas : Tavrel "
                                           "exécute les tâches dues tant qu’elle est ouverte.") +
                                reason);
}

// The check runs on a pool thread, maybe long after the page asked for it:
// it asks with the settings the page had, not with what was set since.
void ScheduleViewTest::serviceCheckKeepsTheSettingsItStartedWith()
{
    // The first script reports a stopped service. The second one would report a running service
    // and leaves a marker file as soon as it is started, whatever the command.
    writeScript(m_tools->filePath(QStringLiteral("systemctl")),
                QStringLiteral("#!/bin/sh\n[ \"$2\" = show ] && printf 'ActiveState=inactive\\nSubState=dead\\n'\nexit 0\n"));
    ScheduleService::enable();
    const QString other = m_tools->filePath(QStringLiteral("other-systemctl"));
    const QString asked = m_tools->filePath(QStringLiteral("other-asked"));
    writeScript(other, QStringLiteral("#!/bin/sh\n: > '%1'\n[ \"$2\" = show ] && printf "
                                      "'ActiveState=active\\nSubState=running\\n'\nexit 0\n")
                           .arg(asked));

    // An optional lets the page be made inside the block below and still be there after it.
    std::optional<ScheduleView> view;
    {
        // While the pool is held, the check asked for by the new page cannot start. The path
        // changes in that gap, and the end of the block lets the check run.
        PoolHold hold;
        view.emplace(m_store.get());
        ScheduleService::setSystemctlPathForTesting(other);
    }
    const QLabel *state = child<QLabel>(&*view, QStringLiteral("scheduleServiceState"));
    QTRY_VERIFY(!state->isHidden());
    // The stopped state can only come from the first script, and the missing marker shows that the
    // second was not run.
    QVERIFY2(state->text().endsWith(QStringLiteral(" Le service est arrêté.")), qPrintable(state->text()));
    QVERIFY(!QFile::exists(asked));
}

void ScheduleViewTest::closedPageLeavesNoCheckBehind_data()
{
    QTest::addColumn<bool>("asking");
    QTest::newRow("closed before the check started") << false;
    QTest::newRow("closed while the manager is asked") << true;
}

// A closed page's check neither starts nor keeps systemctl waiting.
void ScheduleViewTest::closedPageLeavesNoCheckBehind()
{
    QFETCH(bool, asking);
    const QString pidFile = m_tools->filePath(QStringLiteral("asking"));
    // The pid is written to a side file and then renamed, so a reader never sees half a number.
    // exec replaces the shell and keeps its pid, so the number in the file is also that of the
    // long sleep.
    writeScript(m_tools->filePath(QStringLiteral("systemctl")),
                QStringLiteral("#!/bin/sh\n[ \"$2\" = show ] || exit 0\necho $$ > '%1.part' && mv '%1.part' '%1'\n"
                               "exec env ASKING='%1' sleep 600\n")
                    .arg(pidFile));
    ScheduleService::enable();
    // The deadline is as long as the sleep, 600 seconds, so that within the test's own wait
    // neither of them can be what ends the script.
    ScheduleService::setCommandDeadlineForTesting(std::chrono::minutes(10));
    // The script names the tools folder from its start to its sleep (its
    // path, then its environment), so a pid read late is held only while it
    // is still that script's.
    HeldProcess script;
    // Tells whether the script has written its pid, and takes hold of the process when it can.
    // Once a process is held the file is not read again. The result can be true without a held
    // process, which is why the caller below asks for both.
    const auto readPid = [&] {
        QFile file(pidFile);
        if (!script.held() && file.open(QIODevice::ReadOnly))
            script = HeldProcess::ifItNames(file.readAll().trimmed().toLongLong(), QFile::encodeName(m_tools->path()));
        return script.held() || QFile::exists(pidFile);
    };
    // A failed run ends what it left behind.
    const auto restore = qScopeGuard([&] {
        // This runs on every way out, also when a QVERIFY returns early. The pid is read once more
        // because the script may have written it after the last look.
        ScheduleService::setCommandDeadlineForTesting({});
        readPid();
        script.signal(SIGKILL);
    });

    if (!asking) {
        // The page is made and destroyed while its check still waits in the queue. Only then is
        // the pool released and drained, so a check that still ran would have left the pid file.
        PoolHold hold;
        { ScheduleView page(m_store.get()); }
        hold.release();
        QVERIFY(BackgroundPool::shared().waitForDone(TAVREL_TEST_WAIT_MS));
        QVERIFY(!readPid());
        return;
    }
    auto page = std::make_unique<ScheduleView>(m_store.get());
    // While the script execs, its command line and environment read empty:
    // a pid read then is not held yet, and is read again.
    QTRY_VERIFY(readPid() && script.held());
    // The process has to be alive just before the page goes, otherwise its end would prove nothing
    // about the closing.
    QVERIFY(!script.ended());
    page.reset();
    QTRY_VERIFY(script.ended());
}

void ScheduleViewTest::newTaskWindowsWriteNothingUntilSaved()
{
    // One stored task gives the file a content that could be changed by mistake.
    store({task(QStringLiteral("Existante"))});
    const QByteArray before = taskFile();
    ScheduleView view(m_store.get());
    QPushButton *add = child<QPushButton>(&view, QStringLiteral("newTaskButton"));

    // Each click opens a separate editor with its own id, and editingID() follows the one opened
    // last.
    add->click();
    const std::optional<QUuid> first = view.editingID();
    QVERIFY(first);
    add->click();
    const std::optional<QUuid> second = view.editingID();
    QVERIFY(second && *second != *first);
    QVERIFY(ZefraWindows::isOpen(ScheduleView::editorIdentity(*first)));
    QVERIFY(ZefraWindows::isOpen(ScheduleView::editorIdentity(*second)));
    QCOMPARE(ZefraWindows::title(ScheduleView::editorIdentity(*first)), QStringLiteral("Tâche programmée"));

    // Closing the editor that editingID() names leaves it empty, even though the first window is
    // still open: it does not fall back to that one.
    ZefraWindows::close(ScheduleView::editorIdentity(*second));
    QVERIFY(!view.editingID());
    ZefraWindows::close(ScheduleView::editorIdentity(*first));
    // Opening and closing two unsaved editors must not touch the file at all, not even to write
    // the same tasks in another form.
    QCOMPARE(taskFile(), before);
    QCOMPARE(view.tasks().size(), 1);
}

// A name only has to be non-empty, so three blanks are accepted, while a prompt of blanks and line
// breaks counts as missing. The engine must be able to answer: claude is connected and apple is
// available locally, but gemini is neither.
void ScheduleViewTest::saveEnabling_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("name of three blanks") << "   "
                                          << "Quoi ?"
                                          << "claude" << true;
    QTest::newRow("empty name") << ""
                                << "Quoi ?"
                                << "claude" << false;
    QTest::newRow("prompt of blanks and line breaks") << "Point"
                                                      << " \n\t\n "
                                                      << "claude" << false;
    QTest::newRow("engine not connected") << "Point"
                                          << "Quoi ?"
                                          << "gemini" << false;
    QTest::newRow("local engine available") << "Point"
                                            << "Quoi ?"
                                            << "apple" << true;
}

void ScheduleViewTest::saveEnabling()
{
    QFETCH(QString, name);
    QFETCH(QString, prompt);
    QFETCH(QString, engine);
    QFETCH(bool, enabled);
    m_store->setConnectedProviders({QStringLiteral("claude")});
    m_fixture->connect(QStringLiteral("claude"));
    // Starts without name and prompt, so the button's state can only come from the texts typed
    // into the fields below.
    ScheduledTask value{QString(), QString()};
    value.engine = engine;
    ScheduleEditor editor(m_store.get(), value, [] {});
    child<QLineEdit>(&editor, QStringLiteral("taskName"))->setText(name);
    child<QPlainTextEdit>(&editor, QStringLiteral("taskPrompt"))->setPlainText(prompt);

    QCOMPARE(child<QPushButton>(&editor, QStringLiteral("saveButton"))->isEnabled(), enabled);
    const QComboBox *engines = child<QComboBox>(&editor, QStringLiteral("taskEngine"));
    // An engine that cannot answer is not offered and not chosen.
    QCOMPARE(engines->currentData().toString(), engine == "gemini" ? QString() : engine);
}

void ScheduleViewTest::agentChoiceSetsTheEngine()
{
    m_fixture->connect(QStringLiteral("claude"));
    m_store->setConnectedProviders({QStringLiteral("claude")});
    AgentConfig writer(QStringLiteral("Rédacteur"));
    writer.engine = QStringLiteral("claude");
    AgentConfig offline(QStringLiteral("Hors ligne"));
    offline.engine = QStringLiteral("gemini");
    // Only the first agent has a connected engine, so the second one must not be offered.
    m_store->setAgents({writer, offline});
    ScheduledTask value(QStringLiteral("Point"), QStringLiteral("Quoi ?"));
    ScheduleEditor editor(m_store.get(), value, [] {});
    QComboBox *agents = child<QComboBox>(&editor, QStringLiteral("taskAgent"));
    QCOMPARE(agents->count(), 2); // "Aucun" and the agent that can answer

    agents->setCurrentIndex(1);
    // Qt emits activated() only for a choice made by the user, not for setCurrentIndex(), so the
    // test sends it to stand for the click.
    Q_EMIT agents->activated(1);
    QCOMPARE(editor.task().engine, QStringLiteral("claude"));
    QCOMPARE(editor.task().agentID, std::optional<QUuid>(writer.id));
    agents->setCurrentIndex(0);
    Q_EMIT agents->activated(0);
    // Going back to no agent removes the agent's id only. The engine the agent brought stays, so
    // the task can still run.
    QCOMPARE(editor.task().engine, QStringLiteral("claude"));
    QVERIFY(!editor.task().agentID);

    // A stored agent that cannot answer matches no option and stays.
    ScheduledTask withOffline = value;
    // The box can show no choice for this agent, hence index -1, but the editor's task keeps the
    // id. Saving some other change therefore does not lose the agent.
    withOffline.agentID = offline.id;
    ScheduleEditor second(m_store.get(), withOffline, [] {});
    QCOMPARE(child<QComboBox>(&second, QStringLiteral("taskAgent"))->currentIndex(), -1);
    QCOMPARE(second.task().agentID, std::optional<QUuid>(offline.id));
}

void ScheduleViewTest::codexSettingsAreResolvedAndKept()
{
    // The fake answers the model list request with a single default model. It offers the efforts
    // low and high, in that order, and names high as its default.
    FakeCodex codex;
    QJsonArray efforts{QJsonObject{{"reasoningEffort", "low"}, {"description", "low"}},
                       QJsonObject{{"reasoningEffort", "high"}, {"description", "high"}}};
    codex.play(QJsonObject{
        {"app-server",
         QJsonObject{
             {"model/list",
              QJsonArray{QJsonObject{
                  {"result", QJsonObject{{"data", QJsonArray{QJsonObject{{"id", "gpt-5-codex"},
                                                                         {"model", "gpt-5-codex"},
                                                                         {"displayName", "gpt-5-codex"},
                                                                         {"hidden", false},
                                                                         {"isDefault", true},
                                                                         {"defaultReasoningEffort", "high"},
                                                                         {"supportedReasoningEfforts", efforts}}}},
                                         {"nextCursor", QJsonValue::Null}}}}}}}}});
    m_fixture->connect(QStringLiteral("codex"));
    m_fixture->connect(QStringLiteral("gpt"));
    m_store->setCodexConnected(true);
    m_store->setGptConnected(true);
    m_store->setGptModel(QStringLiteral("gpt-test-model"));
    // The catalog loads in the background, and the editor can only resolve a model once the list
    // has arrived.
    CodexModelCatalog::shared().refresh();
    QTRY_COMPARE_WITH_TIMEOUT(CodexModelCatalog::shared().models().size(), 1, 20000);

    // The task names codex without any codex settings, so the editor has to fill them in from the
    // catalog when it saves.
    ScheduledTask value(QStringLiteral("Revue"), QStringLiteral("Relis le code"));
    value.engine = QStringLiteral("codex");
    bool closed = false;
    {
        ScheduleEditor editor(m_store.get(), value, [&] { closed = true; });
        editor.save();
    }
    QVERIFY(closed);
    // The expected effort is the model's default, high, and not low, which comes first in the
    // list.
    const CodexRunSettings expected{QStringLiteral("gpt-5-codex"), QStringLiteral("high"), std::nullopt};
    QCOMPARE(stored(value.id).codexSettings, std::optional<CodexRunSettings>(expected));

    // The second save changes the engine to gpt. The task then takes the store's gpt model but
    // keeps its codex settings, so they are still there if it goes back to codex.
    ScheduledTask reopened = stored(value.id);
    reopened.engine = QStringLiteral("gpt");
    {
        ScheduleEditor editor(m_store.get(), reopened, [] {});
        editor.save();
    }
    QCOMPARE(stored(value.id).engine, QStringLiteral("gpt"));
    QCOMPARE(stored(value.id).model, m_store->model(AIEngine::gpt));
    QCOMPARE(stored(value.id).codexSettings, std::optional<CodexRunSettings>(expected));
    // The catalog is shared by the whole process, so its model is removed before other tests run.
    CodexModelCatalog::shared().clear();
}

// A save looks for the task by its id: a known id is replaced where it stands, a new one goes to
// the end. So A and B with a changed A and a new C give "A modifiée", B, C.
void ScheduleViewTest::savedTasksKeepTheirPlace()
{
    const ScheduledTask a = task(QStringLiteral("A")), b = task(QStringLiteral("B"));
    store({a, b});
    ScheduledTask changed = a;
    changed.name = QStringLiteral("A modifiée");
    ScheduleEditor(m_store.get(), changed, [] {}).save();
    const ScheduledTask added(QStringLiteral("C"), QStringLiteral("Question C"));
    ScheduleEditor(m_store.get(), added, [] {}).save();

    QStringList names;
    for (const ScheduledTask &entry : ScheduleRepository::load(root()))
        names.append(entry.name);
    QCOMPARE(names, (QStringList{"A modifiée", "B", "C"}));
    QVERIFY(stored(added.id).enabled);
}

void ScheduleViewTest::failedSaveKeepsTheWindow()
{
    const ScheduledTask value(QStringLiteral("Point"), QStringLiteral("Quoi ?"));
    // The lock file cannot be opened: a folder holds its name.
    QVERIFY(QDir().mkpath(ScheduleRepository::lockPath(root())));
    // Counts the calls that ask for the window to be closed. It has to stay at 0 after the
    // failure, since the typed text would be lost with the window.
    int closes = 0;
    ScheduleEditor editor(m_store.get(), value, [&] { ++closes; });
    child<QLineEdit>(&editor, QStringLiteral("taskName"))->setText(QStringLiteral("Point modifié"));
    QPushButton *save = child<QPushButton>(&editor, QStringLiteral("saveButton"));
    QVERIFY(save->isEnabled());

    save->click();
    const QLabel *error = child<QLabel>(&editor, QStringLiteral("taskError"));
    QCOMPARE(error->text(), QStringLiteral("Impossible de sauvegarder les tâches."));
    QVERIFY(!error->isHidden());
    QCOMPARE(closes, 0);
    // The change typed before the failed save is still in the field.
    QCOMPARE(child<QLineEdit>(&editor, QStringLiteral("taskName"))->text(), QStringLiteral("Point modifié"));

    // Once the obstacle is gone the same window can save, with nothing typed again, and asks to be
    // closed exactly once.
    QVERIFY(QDir(ScheduleRepository::lockPath(root())).removeRecursively());
    save->click();
    QCOMPARE(closes, 1);
    QCOMPARE(stored(value.id).name, QStringLiteral("Point modifié"));
}

// Cancel and delete both ask for the window to be closed, so the shared counter goes from 0 to 1
// and then to 2. Only delete changes the file.
void ScheduleViewTest::deleteAndCancel()
{
    const ScheduledTask a = task(QStringLiteral("A")), b = task(QStringLiteral("B"));
    store({a, b});
    const QByteArray before = taskFile();
    int closes = 0;
    {
        ScheduledTask changed = a;
        ScheduleEditor editor(m_store.get(), changed, [&] { ++closes; });
        child<QLineEdit>(&editor, QStringLiteral("taskName"))->setText(QStringLiteral("Autre"));
        child<QPushButton>(&editor, QStringLiteral("cancelButton"))->click();
    }
    QCOMPARE(closes, 1);
    // The name typed before the cancel has not reached the file.
    QCOMPARE(taskFile(), before);

    ScheduleEditor editor(m_store.get(), a, [&] { ++closes; });
    child<QPushButton>(&editor, QStringLiteral("deleteButton"))->click();
    QCOMPARE(closes, 2);
    // Only the task with the editor's id is removed; the other one stays.
    const QList<ScheduledTask> left = ScheduleRepository::load(root());
    QCOMPARE(left.size(), 1);
    QCOMPARE(left.first().id, b.id);
}

void ScheduleViewTest::claimWhileEditingSurvivesTheSave()
{
    // The task was due a minute ago, so it can be claimed. The editor opens on a copy from before
    // the claim.
    ScheduledTask once = task(QStringLiteral("Une fois"), RecordDate::now() - 60);
    once.recurrence = QStringLiteral("once");
    store({once});
    ScheduleEditor editor(m_store.get(), once, [] {});
    child<QPlainTextEdit>(&editor, QStringLiteral("taskPrompt"))->setPlainText(QStringLiteral("Nouvelle question"));

    // Claiming while the editor is open stands for the scheduler starting the task in the
    // meantime. The stored task now has a running state and a run id that the editor's copy lacks.
    const QList<ScheduledTask> claimed = ScheduleRepository::claimDue(root(), RecordDate::now());
    QCOMPARE(claimed.size(), 1);
    // The save has to bring only what was edited into the stored task. Writing the whole old copy
    // would erase the run in progress and turn the one-time task on again, so that it could run
    // twice.
    editor.save();

    const ScheduledTask saved = stored(once.id);
    QCOMPARE(saved.prompt, QStringLiteral("Nouvelle question"));
    QCOMPARE(saved.lastState, std::optional<QString>("running"));
    QCOMPARE(saved.runID, claimed.first().runID);
    QCOMPARE(saved.nextRun, claimed.first().nextRun);
    QVERIFY(!saved.enabled);
}

void ScheduleViewTest::oldDateIsKeptUnlessEdited()
{
    // Three days back, plus a quarter of a second: a date that was rounded to whole seconds on its
    // way through the editor would differ from the stored one.
    ScheduledTask old = task(QStringLiteral("Ancienne"), RecordDate::now() - 3 * 86400 + 0.25);
    store({old});
    {
        ScheduleEditor editor(m_store.get(), old, [] {});
        QDateTimeEdit *date = child<QDateTimeEdit>(&editor, QStringLiteral("taskNextRun"));
        // Shown as stored, though it lies before the offered range.
        QCOMPARE(date->date(), RecordDate::toDateTime(old.nextRun).toLocalTime().date());
        // Nothing was edited, so the save has to leave the date alone, even though it lies in the
        // past.
        editor.save();
    }
    QCOMPARE(stored(old.id).nextRun, old.nextRun);

    ScheduleEditor editor(m_store.get(), old, [] {});
    QDateTimeEdit *date = child<QDateTimeEdit>(&editor, QStringLiteral("taskNextRun"));
    const QDateTime chosen = QDateTime::currentDateTime().addDays(2);
    date->setDateTime(chosen);
    editor.save();
    // Compared with what the field holds and not with `chosen`, because the field may not keep
    // every fraction of the time it was given.
    QCOMPARE(stored(old.id).nextRun, RecordDate::fromDateTime(date->dateTime()));
}

// A damaged task file is kept aside by the next write; the page says so and
// names the copy, instead of only showing an empty list.
void ScheduleViewTest::setAsideTaskFileIsNamed()
{
    {
        // With no damaged file there is nothing to report, so the note stays hidden.
        ScheduleView page(m_store.get());
        QVERIFY(child<QLabel>(&page, QStringLiteral("scheduleSetAside"))->isHidden());
    }
    // The file is written here by hand, without the repository, so its folder has to be made
    // first. The content is JSON that breaks off after a name and cannot be parsed.
    QDir().mkpath(root());
    QFile damaged(ScheduleRepository::tasksPath(root()));
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    damaged.write("[{\"name\": ");
    damaged.close();
    store({task(QStringLiteral("Nouvelle"))});
    const std::optional<QString> copy = ScheduleRepository::setAsideCopy(root());
    QVERIFY(copy);
    // The copy has to hold the damaged bytes unchanged, so that something can still be recovered
    // from it.
    QFile kept(*copy);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("[{\"name\": "));

    ScheduleView page(m_store.get());
    const QLabel *note = child<QLabel>(&page, QStringLiteral("scheduleSetAside"));
    QVERIFY(!note->isHidden());
    const QString name = QFileInfo(*copy).fileName();
    // The note gives the file name without its folder, between French quotation marks.
    QVERIFY2(note->text().contains(QStringLiteral("« ") + name + QStringLiteral(" »")), qPrintable(note->text()));
    QVERIFY2(
        note->text().startsWith(QStringLiteral("Le fichier des tâches était illisible : il a été mis de côté le ")),
        qPrintable(note->text()));
    // Setting the old file aside does not stop the write: the new task is stored and shown.
    QCOMPARE(page.tasks().size(), 1);
}

// Qt Test calls init() and cleanup() around each row of a table, not only around each method, so
// rows share no files either.
QTEST_MAIN(ScheduleViewTest)

#include "ScheduleViewTest.moc"
