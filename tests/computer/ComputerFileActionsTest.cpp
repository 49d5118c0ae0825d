/*
 * Runs file, command and home actions through ComputerTools::perform and checks three things: the
 * reply or error text, the dialogs shown, and what is left on disk. Before each test function or
 * data row, init builds a fresh sandbox with an empty work folder, and cleanup destroys it. Simple
 * cases go through the perform and failure helpers. Approval cases build a PresetPrompter first,
 * queue its answers in dialog order, run the action, then inspect the dialogs recorded in shown.
 * The prompter is never passed to the tools, so it has to exist before the action starts.
 */
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/computer/ComputerTools.h"
#include "Tavrel/platform/FileError.h"
#include "tests/computer/ComputerTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/stat.h>

namespace {

const QString fileActionsProvider = QStringLiteral("GPT");

// The mode is captured by value, so the callable stays valid after this call and reports the same
// mode however often it is asked.
ComputerTools::ModeProvider fixedMode(ComputerPermissionMode mode)
{
    return [mode] { return mode; };
}

} // namespace

class ComputerFileActionsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ComputerSandbox> m_sandbox;
    // Absolute path of the work folder, set in init. The helpers and the tools share it, so a
    // relative name in an action's arguments and the same name given to write or read mean the
    // same file.
    QString m_folder;

    QString path(const QString &name) const { return m_folder + QLatin1Char('/') + name; }

    // Creates missing parent folders, so names such as "sub/inner.txt" work directly, and
    // truncates an existing file. By default a failed QVERIFY here leaves only this helper: the
    // failure is recorded, but the calling test goes on.
    void write(const QString &name, const QByteArray &bytes) const
    {
        QDir().mkpath(QFileInfo(path(name)).absolutePath());
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // A missing file and an empty one both give an empty array, so compare with non-empty bytes
    // when the file's existence matters.
    QByteArray read(const QString &name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Each call uses new tools, which stay alive until finish has returned the result. Errors pass
    // through to the caller; use failure to get them as text.
    QString perform(ComputerAction action, const QJsonObject &args, ComputerPermissionMode mode = ComputerPermissionMode::fullAccess)
    {
        ComputerTools tools(m_folder, {}, true, fixedMode(mode));
        return finish(tools.perform(action, args, fileActionsProvider)).text;
    }

    // The message the action fails with; "" when it succeeds.
    QString failure(ComputerAction action, const QJsonObject &args, ComputerPermissionMode mode = ComputerPermissionMode::fullAccess)
    {
        // The prefix separates an error reported by the system from a message of the application,
        // so a test can tell which of the two stopped the action without matching the system's
        // wording.
        try {
            perform(action, args, mode);
            return {};
        } catch (const BridgeError &error) {
            return error.message();
        } catch (const FileError &error) {
            return QStringLiteral("system: ") + error.description();
        }
    }

private Q_SLOTS:
    // The sandbox comes first because the work folder lies under its root.
    void init()
    {
        m_sandbox = std::make_unique<ComputerSandbox>();
        m_folder = m_sandbox->xdg.root() + QStringLiteral("/work");
        QVERIFY(QDir().mkpath(m_folder));
    }

    // Without this reset, the assignment in init would construct the next sandbox before
    // destroying the previous one, and the two would overlap.
    void cleanup() { m_sandbox.reset(); }

    // A FIFO without a writer would block a plain open or read forever.
    void readFileOnAFifoReturnsAtOnce()
    {
        // mkfifo takes the native file name, hence encodeName, and returns 0 on success.
        QCOMPARE(::mkfifo(QFile::encodeName(path(QStringLiteral("pipe"))).constData(), 0600), 0);
        QCOMPARE(failure(ComputerAction::readFile, {{QStringLiteral("path"), QStringLiteral("pipe")}}),
                 QStringLiteral("Seuls les fichiers ordinaires peuvent être lus."));
        // The preview of a write reads it the same way: empty, at once.
        PresetPrompter prompter;
        // Cancelling stops the action once the preview has been built, so the test covers the read
        // of the pipe without going on to write to it.
        prompter.answers = {PresetPrompter::cancel()};
        ComputerTools tools(m_folder, {}, true, fixedMode(ComputerPermissionMode::confirmChanges));
        QVERIFY_THROWS_EXCEPTION(CancellationError,
                                 finish(tools.perform(ComputerAction::writeFile,
                                                      {{QStringLiteral("path"), QStringLiteral("pipe")},
                                                       {QStringLiteral("text"), QStringLiteral("x")}},
                                                      fileActionsProvider)));
        QCOMPARE(prompter.shown.size(), 1);
        QCOMPARE(prompter.shown.first().preview->first, QString());
    }

    void sizeLimits()
    {
        // The read limit is inclusive: 1,000,000 bytes pass and one more byte is refused.
        write(QStringLiteral("exact.txt"), QByteArray(1'000'000, 'a'));
        write(QStringLiteral("over.txt"), QByteArray(1'000'001, 'a'));
        // The file is accepted whole, but with no length argument the reply holds only the first
        // 3,500 characters.
        QCOMPARE(perform(ComputerAction::readFile, {{QStringLiteral("path"), QStringLiteral("exact.txt")}}).size(), 3500);
        QCOMPARE(failure(ComputerAction::readFile, {{QStringLiteral("path"), QStringLiteral("over.txt")}}),
                 QStringLiteral("Le fichier est trop volumineux."));
        // The same limit holds for text to be written. Each 'b' is one byte in UTF-8, so this case
        // cannot tell a limit in characters from one in bytes.
        QCOMPARE(failure(ComputerAction::writeFile, {{QStringLiteral("path"), QStringLiteral("big.txt")},
                                                {QStringLiteral("text"), QString(1'000'001, QLatin1Char('b'))}}),
                 QStringLiteral("Le fichier est trop volumineux."));
        // Commands have a much lower limit but fail with the same message as files; 12,001
        // characters are already too many.
        QCOMPARE(failure(ComputerAction::runCommand, {{QStringLiteral("command"), QString(12'001, QLatin1Char('c'))}}),
                 QStringLiteral("Le fichier est trop volumineux."));
        // In UTF-8 the byte E9 opens a three-byte sequence. Here the file ends right after it, so
        // decoding must fail rather than yield a replacement character.
        write(QStringLiteral("latin1.txt"), QByteArray("caf\xe9"));
        QCOMPARE(failure(ComputerAction::readFile, {{QStringLiteral("path"), QStringLiteral("latin1.txt")}}),
                 QStringLiteral("Le fichier n’est pas un texte UTF-8."));
    }

    // Offsets and lengths count visible characters, not bytes or UTF-16 units. In the sample text,
    // '0' is at 0, 'é' at 1, 'A' at 10, 'E' at 14, the family emoji at 16 and 'Z' at 17.
    void readStretch_data()
    {
        QTest::addColumn<QJsonValue>("offset");
        QTest::addColumn<QJsonValue>("length");
        QTest::addColumn<QString>("expected");
        QTest::newRow("defaults") << QJsonValue() << QJsonValue() << "0é23456789ABCDEF👨‍👩‍👧Z";
        // A length below one is raised to one, so the reply is the single character at offset 10.
        QTest::newRow("length 0 gives one") << QJsonValue(10) << QJsonValue(0) << "A";
        // The offset is clamped to 0 before the length is applied, so three full characters come
        // back. Counting three from -5 would have ended before the text began.
        QTest::newRow("negative offset") << QJsonValue(-5) << QJsonValue(3) << "0é2";
        // A string is not converted to a number: reading starts at 0, not at 10.
        QTest::newRow("offset as text ignored") << QJsonValue(QStringLiteral("10")) << QJsonValue(2) << "0é";
        // A length of 2.5 is neither rounded nor refused. The default length applies, and the
        // reply runs from 'E' to the end.
        QTest::newRow("fractional length ignored") << QJsonValue(14) << QJsonValue(2.5) << "EF👨‍👩‍👧Z";
        // The family is five code points joined into one cluster, eight UTF-16 units in all; a
        // length of 1 must not cut it.
        QTest::newRow("whole emoji counts once") << QJsonValue(16) << QJsonValue(1) << "👨‍👩‍👧";
        // 'Z' is at 17 only because the emoji before it counts as one character.
        QTest::newRow("3.0 is an integer") << QJsonValue(17.0) << QJsonValue(1) << "Z";
        // An offset past the end gives an empty reply, not an error.
        QTest::newRow("beyond the end") << QJsonValue(500) << QJsonValue(5) << "";
    }

    void readStretch()
    {
        QFETCH(QJsonValue, offset);
        QFETCH(QJsonValue, length);
        QFETCH(QString, expected);
        write(QStringLiteral("text.txt"), QStringLiteral("0é23456789ABCDEF👨‍👩‍👧Z").toUtf8());
        QJsonObject args{{QStringLiteral("path"), QStringLiteral("text.txt")}};
        if (!offset.isUndefined())
            args.insert(QStringLiteral("offset"), offset);
        if (!length.isUndefined())
            args.insert(QStringLiteral("length"), length);
        QCOMPARE(perform(ComputerAction::readFile, args), expected);
    }

    void longReadIsCapped()
    {
        // The file has 40,000 characters and the call asks for 50,000, so a reply of 16,000 can
        // only come from the cap on length.
        write(QStringLiteral("long.txt"), QByteArray(40'000, 'x'));
        QCOMPARE(perform(ComputerAction::readFile,
                         {{QStringLiteral("path"), QStringLiteral("long.txt")}, {QStringLiteral("length"), 50'000}})
                     .size(),
                 16'000);
    }

    void missingArguments_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("key");
        QTest::newRow("path as number") << "readFile" << QJsonObject{{QStringLiteral("path"), 3}} << "path";
        // An empty string counts as missing, just like a value of the wrong type.
        QTest::newRow("empty path") << "readFile" << QJsonObject{{QStringLiteral("path"), QString()}} << "path";
        // The path is valid here, so the message has to name the second argument.
        QTest::newRow("empty text") << "writeFile"
                                    << QJsonObject{{QStringLiteral("path"), QStringLiteral("a.txt")},
                                                   {QStringLiteral("text"), QString()}}
                                    << "text";
        QTest::newRow("no command") << "runCommand" << QJsonObject{} << "command";
        QTest::newRow("no home name") << "homeAction" << QJsonObject{} << "name";
    }

    void missingArguments()
    {
        QFETCH(QString, action);
        QFETCH(QJsonObject, args);
        QFETCH(QString, key);
        // Rows must use a raw value that fromRawValue knows, since its result is dereferenced
        // directly.
        QCOMPARE(failure(*ComputerAction::fromRawValue(action), args), QStringLiteral("Argument manquant : ") + key);
    }

    void readOnlyRefusesChanges()
    {
        // No answers are queued, because a refusal by the mode has to come before any dialog.
        PresetPrompter prompter;
        const QString refused = QStringLiteral("Le mode Lecture seule ne permet pas cette action.");
        QCOMPARE(
            failure(ComputerAction::writeFile,
                    {{QStringLiteral("path"), QStringLiteral("a.txt")}, {QStringLiteral("text"), QStringLiteral("x")}},
                    ComputerPermissionMode::readOnly),
            refused);
        QCOMPARE(failure(ComputerAction::runCommand, {{QStringLiteral("command"), QStringLiteral("true")}},
                         ComputerPermissionMode::readOnly),
                 refused);
        // Listing is a read action and stays allowed; the empty string means that nothing was
        // thrown.
        QCOMPARE(failure(ComputerAction::listFiles, {}, ComputerPermissionMode::readOnly), QString());
        QVERIFY(prompter.shown.isEmpty());
        QVERIFY(!QFile::exists(path(QStringLiteral("a.txt"))));
    }

    void listFiles()
    {
        write(QStringLiteral(".hidden"), "h");
        write(QStringLiteral("sub/inner.txt"), "i");
        write(QStringLiteral("visible.txt"), "v");
        // Sorting keeps the test independent of the listing order. The hidden file is left out,
        // and "sub" appears by name without its contents.
        QStringList names = perform(ComputerAction::listFiles, {}).split(QLatin1Char('\n'));
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("sub"), QStringLiteral("visible.txt")}));
        QCOMPARE(perform(ComputerAction::listFiles, {{QStringLiteral("path"), QStringLiteral("sub")}}),
                 QStringLiteral("inner.txt"));
        // With 250 files in the folder, the listing stops at 200 names.
        for (int index = 0; index < 250; ++index)
            write(QStringLiteral("many/f%1").arg(index), "x");
        QCOMPARE(perform(ComputerAction::listFiles, {{QStringLiteral("path"), QStringLiteral("many")}})
                     .split(QLatin1Char('\n'))
                     .size(),
                 200);
        // Listing a regular file fails with the system's error, not with a message of the
        // application.
        QVERIFY(failure(ComputerAction::listFiles, {{QStringLiteral("path"), QStringLiteral("visible.txt")}})
                    .startsWith(QStringLiteral("system: ")));
    }

    void writeFileApprovalAndEffect()
    {
        PresetPrompter prompter;
        // One answer for each of the three writes, including the last one, which is approved and
        // then fails.
        prompter.answers = {PresetPrompter::once(), PresetPrompter::once(), PresetPrompter::once()};
        ComputerTools tools(m_folder, {}, true, fixedMode(ComputerPermissionMode::confirmChanges));
        const QJsonObject create{{QStringLiteral("path"), QStringLiteral("new.txt")},
                                 {QStringLiteral("text"), QStringLiteral("bonjour")}};
        QCOMPARE(finish(tools.perform(ComputerAction::writeFile, create, fileActionsProvider)).text,
                 QStringLiteral("Fichier enregistré : new.txt"));
        QCOMPARE(prompter.shown.first().title, QStringLiteral("Modifier un fichier"));
        QCOMPARE(prompter.shown.first().details, QStringLiteral("new.txt"));
        // The preview pairs the current text with the proposed one. A file that does not exist yet
        // has an empty current text.
        QCOMPARE(prompter.shown.first().preview->first, QString());
        QCOMPARE(prompter.shown.first().preview->second, QStringLiteral("bonjour"));
        QCOMPARE(read(QStringLiteral("new.txt")), QByteArray("bonjour"));

        // An existing script keeps its mode when replaced.
        write(QStringLiteral("run.sh"), "old");
        // The execute bit makes the check meaningful: a replacement created with ordinary default
        // permissions would lose it.
        QFile::setPermissions(path(QStringLiteral("run.sh")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        finish(tools.perform(
            ComputerAction::writeFile,
            {{QStringLiteral("path"), QStringLiteral("run.sh")}, {QStringLiteral("text"), QStringLiteral("new")}},
            fileActionsProvider));
        QCOMPARE(prompter.shown.last().preview->first, QStringLiteral("old"));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path(QStringLiteral("run.sh"))).constData(), &info), 0);
        // The mask drops the file type and keeps the permission bits together with setuid, setgid
        // and sticky, so the mode must be exactly 0700.
        QCOMPARE(info.st_mode & 07777, mode_t(0700));

        // A missing subfolder fails after the approval, with the system's error.
        QVERIFY_THROWS_EXCEPTION(FileError,
                                 finish(tools.perform(ComputerAction::writeFile,
                                                      {{QStringLiteral("path"), QStringLiteral("absent/x.txt")},
                                                       {QStringLiteral("text"), QStringLiteral("x")}},
                                                      fileActionsProvider)));
        QCOMPARE(prompter.shown.size(), 3);
    }

    // An existing file that cannot be shown is announced as replaced, never
    // shown as a new, empty one.
    void writeFileOverUnshownFile_data()
    {
        // The two rows reach the same result for different reasons: the first exceeds the read
        // limit, while the second is only four bytes long but cannot be decoded.
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("too large") << QByteArray(2'000'000, 'a');
        QTest::newRow("not UTF-8") << QByteArray("caf\xe9");
    }

    void writeFileOverUnshownFile()
    {
        QFETCH(QByteArray, bytes);
        write(QStringLiteral("kept.bin"), bytes);
        PresetPrompter prompter;
        prompter.answers = {PresetPrompter::cancel()};
        ComputerTools tools(m_folder, {}, true, fixedMode(ComputerPermissionMode::confirmChanges));
        QVERIFY_THROWS_EXCEPTION(CancellationError,
                                 finish(tools.perform(ComputerAction::writeFile,
                                                      {{QStringLiteral("path"), QStringLiteral("kept.bin")},
                                                       {QStringLiteral("text"), QStringLiteral("short")}},
                                                      fileActionsProvider)));
        QCOMPARE(prompter.shown.size(), 1);
        // Said beside the preview, whole, not as the file's text.
        QCOMPARE(
            prompter.shown.first().previewNote.value_or(QString()),
            QStringLiteral("Le fichier existant (%1 octets) n’est pas affiché ; il sera remplacé.").arg(bytes.size()));
        // The current text is empty, as it is for a new file, so only the note tells the user that
        // something will be replaced.
        QCOMPARE(prompter.shown.first().preview->first, QString());
        QCOMPARE(read(QStringLiteral("kept.bin")), bytes);
    }

    // The working folder itself, or a folder in it, is refused before any
    // approval, and nothing is created beside the working folder.
    void writeFileOnAFolderIsRefused_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("working folder") << ".";
        QTest::newRow("subfolder") << "sub";
    }

    void writeFileOnAFolderIsRefused()
    {
        QFETCH(QString, target);
        QVERIFY(QDir().mkpath(path(QStringLiteral("sub"))));
        // The parent of the work folder is listed before and after, hidden entries included, so a
        // temporary file left beside the work folder would show up.
        const QString outside = QFileInfo(m_folder).absolutePath();
        const QStringList before = QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        PresetPrompter prompter;
        // An approval is ready, so the refusal cannot be due to a missing or negative answer.
        prompter.answers = {PresetPrompter::once()};
        QCOMPARE(failure(ComputerAction::writeFile,
                         {{QStringLiteral("path"), target}, {QStringLiteral("text"), QStringLiteral("x")}},
                         ComputerPermissionMode::confirmChanges),
                 QStringLiteral("Un dossier ne peut pas être remplacé par un fichier."));
        QVERIFY(prompter.shown.isEmpty());
        QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
        QVERIFY(QFileInfo(path(QStringLiteral("sub"))).isDir());
    }

    // The link is changed while the dialog is open: nothing is written.
    void writeFileTargetChangedWhileOpen()
    {
        write(QStringLiteral("a.txt"), "A");
        write(QStringLiteral("b.txt"), "B");
        QVERIFY(QFile::link(path(QStringLiteral("a.txt")), path(QStringLiteral("link.txt"))));
        PresetPrompter prompter;
        prompter.answers = {PresetPrompter::once()};
        // Runs while the dialog is open and turns the link from a.txt to b.txt, so the approved
        // preview no longer matches the file the path leads to.
        prompter.whileOpen = [this] {
            QFile::remove(path(QStringLiteral("link.txt")));
            QFile::link(path(QStringLiteral("b.txt")), path(QStringLiteral("link.txt")));
        };
        ComputerTools tools(m_folder, {}, true, fixedMode(ComputerPermissionMode::confirmChanges));
        try {
            finish(tools.perform(
                ComputerAction::writeFile,
                {{QStringLiteral("path"), QStringLiteral("link.txt")}, {QStringLiteral("text"), QStringLiteral("new")}},
                fileActionsProvider));
            QFAIL("written");
        } catch (const BridgeError &error) {
            QCOMPARE(error.message(), QStringLiteral("Veuillez relire la fenêtre avant d’agir."));
        }
        // Neither the file that was previewed nor the new target of the link may change.
        QCOMPARE(read(QStringLiteral("a.txt")), QByteArray("A"));
        QCOMPARE(read(QStringLiteral("b.txt")), QByteArray("B"));
    }

    void runCommandDetails()
    {
        PresetPrompter prompter;
        prompter.answers = {PresetPrompter::once()};
        ComputerTools tools(m_folder, {}, true, fixedMode(ComputerPermissionMode::confirmChanges));
        // The output is redirected to a file, so the reply holds the exit code alone. Finding
        // out.txt in the work folder also shows that the command ran there.
        QCOMPARE(finish(tools.perform(ComputerAction::runCommand,
                                      {{QStringLiteral("command"), QStringLiteral("echo hi > out.txt")}},
                                      fileActionsProvider))
                     .text,
                 QStringLiteral("Exit: 0\n"));
        QCOMPARE(read(QStringLiteral("out.txt")), QByteArray("hi\n"));
        // The dialog shows the folder first, then the command unchanged, then the warning about
        // the account's rights.
        QCOMPARE(prompter.shown.first().details,
                 m_folder + QStringLiteral("\n\necho hi > out.txt\n\nLa commande s’exécute avec les droits de votre "
                                           "compte sur cet ordinateur."));
    }

    void homeActionsWithoutHomeSetUp()
    {
        QCOMPARE(perform(ComputerAction::homeStatus, {}), QStringLiteral("Ajoutez une action dans Paramètres → Maison."));
        // Full access lets the action through to the lookup, which finds no such name.
        QCOMPARE(failure(ComputerAction::homeAction, {{QStringLiteral("name"), QStringLiteral("lampe")}}),
                 QStringLiteral("Action Maison introuvable ou ambiguë. Utilisez son identifiant."));
        // The same call now fails with the message of the mode, so the mode is checked before the
        // name is looked up.
        QCOMPARE(failure(ComputerAction::homeAction, {{QStringLiteral("name"), QStringLiteral("lampe")}},
                         ComputerPermissionMode::readOnly),
                 QStringLiteral("Le mode Lecture seule ne permet pas cette action."));
    }
};

// These tests need an event loop but no display. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(ComputerFileActionsTest)
#include "ComputerFileActionsTest.moc"
