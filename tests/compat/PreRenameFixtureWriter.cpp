// Writes the files of tests/fixtures/pre-rename with the stores of this
// build: the library, the preferences, the schedule, the action tools'
// stores, the companion's memory, the usage journal, and after one sync pass
// the sync state file and this computer's file in the sync folder.
//   pre_rename_fixture_writer <output folder>
// The output gets config/ (the XDG config home), data/ (the XDG data home)
// and sync/ (the chosen sync folder).

#include "tests/compat/PreRenameComputer.h"
#include "tests/compat/PreRenameContent.h"
#include "tests/support/TempXdg.h"

#include "Tavrel/companion/CompanionMemoryFile.h"
#include "Tavrel/computer/ComputerPermissions.h"
#include "Tavrel/computer/RememberedPermissions.h"
#include "Tavrel/computer/TavrelActionHistory.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/schedule/ScheduleRepository.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

// Copies the regular files under `from` into `to`, leaving out lock files
// (they hold nothing).
bool copyTree(const QString &from, const QString &to)
{
    // Only files are listed, so an empty folder under `from` leaves no trace in the output. Hidden
    // is needed for dot files to be copied as well.
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        if (source.endsWith(QLatin1String(".lock")))
            continue;
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        QDir().mkpath(QFileInfo(target).absolutePath());
        // QFile::copy refuses to overwrite, so a file already at the target has to go first. The
        // result is ignored because usually there is nothing to remove.
        QFile::remove(target);
        if (!QFile::copy(source, target))
            return false;
        std::printf("%s\n", qPrintable(QDir::cleanPath(target)));
    }
    return true;
}

// Fills the stores in a temporary XDG tree and touches `output` only once every step has
// succeeded, so an early false or an exception leaves the former output as it was.
bool write(const QString &output)
{
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    // Has to exist before the first store is opened and until the copies at the end, which still
    // read its config and data folders.
    TempXdg xdg;
    const QString shared = xdg.root() + QStringLiteral("/sync");
    QDir().mkpath(shared);

    Preferences &preferences = Preferences::standard();
    preferences.update(PreRenameContent::plainPreferences());
    {
        ComputerPermissions permissions(&preferences);
        // An unknown raw value ends the writing here instead of putting some other mode into the
        // fixture.
        const auto mode = ComputerPermissionMode::fromRawValue(PreRenameContent::permissionMode());
        if (!mode)
            return false;
        Async::waitFor(permissions.choose(*mode));
    }
    PreferenceSyncFolder(preferences).choose(PreRenameContent::syncFolderChoice());

    ScheduleRepository::update(ScheduleRepository::root(),
                               [](QList<ScheduledTask> &tasks) { tasks = PreRenameContent::tasks(); });
    ScheduleRepository::saveResult(PreRenameContent::result());

    RememberedPermissions(QString()).grant(PreRenameContent::permission(), true);
    {
        TavrelActionHistory history;
        for (const PreRenameContent::Action &action : PreRenameContent::actions()) {
            const auto kind = ComputerAction::fromRawValue(action.action);
            if (!kind)
                return false;
            const QUuid id = history.begin(*kind, action.provider, action.target);
            // begin() returns the id under which finish() completes the same entry, so each action
            // goes through both calls before the next one starts.
            history.finish(id, action.status, action.authorization);
        }
        if (history.error())
            return false;
    }
    CompanionMemoryFile::save(PreRenameContent::companionMemory(), CompanionMemoryFile::location());
    {
        UsageJournal journal(PreRenameComputer::journalFile());
        for (const UsageEvent &event : PreRenameContent::usageEvents())
            journal.append(event);
        // The error is read after the flush, so that a failure while writing out is seen too.
        journal.flush();
        if (journal.error())
            return false;
    }

    {
        // The block ends the life of this computer, its store and its sync engine before any file
        // is copied.
        PreRenameComputer computer;
        computer.makeStore();
        const Library library = PreRenameContent::library();
        computer.store->setProjects(library.projects);
        computer.store->setAgents(library.agents.value_or(QList<AgentConfig>()));
        computer.store->setConversations(library.conversations);
        computer.store->save();
        // errorMessage() tells the outcome of the save only once the pending saves are over, hence
        // the wait between them.
        computer.store->waitForSaves();
        if (computer.store->errorMessage())
            return false;

        if (!computer.makeSync(shared))
            return false;
        // Both choices are set before the engine is enabled, so the first pass already runs with
        // them.
        computer.engine().setIncludePreferences(PreRenameContent::syncIncludePreferences());
        computer.engine().setIncludeUsage(PreRenameContent::syncIncludeUsage());
        computer.engine().setEnabled(true);
        // The folder is awaited for up to 20 seconds while events keep running; the pass below
        // starts only once it is there.
        if (!QTest::qWaitFor([&] { return computer.engine().folder().has_value(); }, 20000))
            return false;
        if (!computer.pass())
            return false;
        computer.engine().flushStateFile();
        // Goes to stderr, which keeps stdout a plain list of the copied files.
        std::fprintf(stderr, "sync: %s\n", qPrintable(computer.engine().status().value_or(QString())));
        if (!computer.engine().lastSuccessfulSync())
            return false;
    }

    // Everything already in the output folder is deleted, whatever it is, so no file of an earlier
    // run can remain among the new ones. A copy that fails after this leaves a partial folder.
    QDir(output).removeRecursively();
    return copyTree(xdg.configHome(), output + QStringLiteral("/config")) &&
           copyTree(xdg.dataHome(), output + QStringLiteral("/data")) &&
           copyTree(shared, output + QStringLiteral("/sync"));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QString output = QDir::cleanPath(QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath());
    // A false result and an exception both end in exit code 1, while a wrong argument count gives
    // 2 before anything is written.
    try {
        if (write(output))
            return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    std::fprintf(stderr, "the files could not all be written\n");
    return 1;
}
