/*
 * Checks how a requested path is resolved against a working folder, and which paths are turned
 * down. initTestCase builds one tree of files, folders and links, and the tests then only resolve
 * paths in it, so it can serve them all. The root handed over is mostly m_root, a link, while the
 * expected results start with m_folder, the real location, so a result must come back canonical.
 * Refusals arrive as BridgeError, and its French message tells a path outside the folder from a
 * credential name.
 */
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/computer/WorkspaceAccess.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/TempXdg.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Confinement on a real tree:
//   <tmp>/real/a/b          the working folder (reached through <tmp>/link-to-b)
//   <tmp>/real/a/bc/file    a sibling whose name extends the folder's
//   <tmp>/real/outside.txt
class WorkspaceAccessTest : public QObject {
    Q_OBJECT

    TempXdg m_xdg;
    QTemporaryDir m_dir;
    QString m_real;   // canonical path of the temporary folder
    QString m_folder; // <real>/a/b
    QString m_root;   // the folder as the user chose it: through a link

    static void write(const QString &path)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
    }

    static QString outsideMessage() { return QStringLiteral("Le fichier est hors du dossier autorisé."); }
    static QString credentialMessage()
    {
        return QStringLiteral("Ce fichier contient potentiellement des identifiants. Ouvrez-le vous-même.");
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        // Results are compared as text, so a temporary path that itself runs through a link has to
        // be resolved first.
        m_real = QFileInfo(m_dir.path()).canonicalFilePath();
        m_folder = m_real + QStringLiteral("/real/a/b");
        QVERIFY(QDir().mkpath(m_folder + QStringLiteral("/notes")));
        QVERIFY(QDir().mkpath(m_folder + QStringLiteral("/docs")));
        write(m_folder + QStringLiteral("/docs/readme.txt"));
        write(m_real + QStringLiteral("/real/a/bc/file"));
        write(m_real + QStringLiteral("/real/outside.txt"));
        QVERIFY(QFile::link(m_folder, m_real + QStringLiteral("/link-to-b")));
        m_root = m_real + QStringLiteral("/link-to-b");
        QVERIFY(QFile::link(m_real + QStringLiteral("/real/outside.txt"), m_folder + QStringLiteral("/escape")));
        QVERIFY(QFile::link(m_folder + QStringLiteral("/docs/readme.txt"), m_folder + QStringLiteral("/inner")));
        QVERIFY(QFile::link(m_folder + QStringLiteral("/nowhere"), m_folder + QStringLiteral("/dangling")));
        // A link may be made before its target exists, which lets the two point at each other:
        // following loop-a leads to loop-b and back without end.
        QVERIFY(QFile::link(m_folder + QStringLiteral("/loop-b"), m_folder + QStringLiteral("/loop-a")));
        QVERIFY(QFile::link(m_folder + QStringLiteral("/loop-a"), m_folder + QStringLiteral("/loop-b")));
        QVERIFY(QDir().mkpath(m_real + QStringLiteral("/home/.codex/work")));
    }

    void resolves_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected"); // relative to the real folder; "" is the folder itself

        QTest::newRow("relative file") << "docs/readme.txt"
                                       << "/docs/readme.txt";
        QTest::newRow("the folder itself") << "."
                                           << "";
        QTest::newRow("empty path names the folder") << ""
                                                     << "";
        QTest::newRow("dot-dot that stays inside") << "notes/../docs/readme.txt"
                                                   << "/docs/readme.txt";
        QTest::newRow("link to another place inside") << "inner"
                                                      << "/docs/readme.txt";
        // Nothing under "new" exists, so a file about to be created can be resolved as well.
        QTest::newRow("missing tail kept as given") << "new/sub/file.txt"
                                                    << "/new/sub/file.txt";
        // No shell expands the tilde here, so the path stays inside the folder instead of leading
        // to the home folder.
        QTest::newRow("a literal tilde is a folder name") << "~/Documents/a.txt"
                                                          << "/~/Documents/a.txt";
        // The name starts with ".env" but continues without a dot, so matching by that prefix
        // alone would refuse it wrongly.
        QTest::newRow("a name that only resembles .env") << ".environment"
                                                         << "/.environment";
    }

    void resolves()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(WorkspaceAccess::url(path, m_root), m_folder + expected);
    }

    void absolutePathsInside()
    {
        QCOMPARE(WorkspaceAccess::url(m_folder + QStringLiteral("/docs/readme.txt"), m_root),
                 m_folder + QStringLiteral("/docs/readme.txt"));
        QCOMPARE(WorkspaceAccess::url(m_folder, m_root), m_folder);
        // Through the link the user chose, too.
        QCOMPARE(WorkspaceAccess::url(m_root + QStringLiteral("/docs"), m_root), m_folder + QStringLiteral("/docs"));
    }

    void refused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");

        // From b, "notes" and the first ".." lead back to b, and the second ".." reaches a, one
        // level above the folder.
        QTest::newRow("traversal") << "notes/../../outside.txt" << outsideMessage();
        QTest::newRow("deep traversal") << "notes/../../../../../../etc/hosts" << outsideMessage();
        QTest::newRow("link out") << "escape" << outsideMessage();
        // Its target, "nowhere", would lie inside the folder, yet the link is refused: with
        // nothing there to resolve, where it leads cannot be confirmed.
        QTest::newRow("dangling link") << "dangling" << outsideMessage();
        QTest::newRow("below a dangling link") << "dangling/x.txt" << outsideMessage();
        QTest::newRow("looping link") << "loop-a" << outsideMessage();
        QTest::newRow("below a looping link") << "loop-a/x" << outsideMessage();
        // This resolves to /real/a/bc/file, whose text begins with /real/a/b. A plain prefix
        // comparison would accept it; the match has to end at a separator.
        QTest::newRow("sibling prefix") << "../bc/file" << outsideMessage();
        QTest::newRow("absolute outside") << "/etc/hosts" << outsideMessage();
        // A C function stops at the NUL and would see only docs/readme.txt, which is allowed,
        // while the full string climbs out of the folder.
        QTest::newRow("NUL cuts nothing short")
            << QStringLiteral("docs/readme.txt") + QChar(0) + "/../../../outside.txt" << outsideMessage();
        // None of the files in the credential rows exist, so the name alone decides, and their
        // mixed case shows that case is ignored.
        QTest::newRow(".ENV.local") << "Config/.ENV.local" << credentialMessage();
        QTest::newRow("server.PEM") << "keys/server.PEM" << credentialMessage();
        // The file name "config" is harmless; the folder above it causes the refusal, so every
        // component counts and not just the last.
        QTest::newRow(".SSH folder") << ".SSH/config" << credentialMessage();
        QTest::newRow("credentials") << "app/Credentials" << credentialMessage();
        QTest::newRow("auth.json") << "AUTH.JSON" << credentialMessage();
        QTest::newRow("id_ed25519") << "keys/ID_ED25519" << credentialMessage();
        QTest::newRow(".p12") << "cert.P12" << credentialMessage();
        QTest::newRow(".key") << "tls/site.Key" << credentialMessage();
        QTest::newRow("secrets.json") << "Secrets.Json" << credentialMessage();
        QTest::newRow(".Env") << ".Env" << credentialMessage();
    }

    void refused()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        try {
            const QString resolved = WorkspaceAccess::url(path, m_root);
            QFAIL(qPrintable(QStringLiteral("accepted as ") + resolved));
        } catch (const BridgeError &error) {
            // Comparing the message matters: a path refused for the wrong reason would otherwise
            // pass.
            QCOMPARE(error.message(), message);
        }
    }

    void siblingAbsolutePath()
    {
        // Here the root is the real folder rather than the link, so the sibling's absolute path
        // shares its leading text directly.
        QVERIFY_THROWS_EXCEPTION(BridgeError,
                                 WorkspaceAccess::url(m_real + QStringLiteral("/real/a/bc/file"), m_folder));
    }

    void folderBelowCredentialName()
    {
        const QString root = m_real + QStringLiteral("/home/.codex/work");
        try {
            // The requested name is ordinary; ".codex" occurs only in the root, so choosing a
            // folder below such a name does not open it up.
            WorkspaceAccess::url(QStringLiteral("notes.txt"), root);
            QFAIL("accepted");
        } catch (const BridgeError &error) {
            QCOMPARE(error.message(), credentialMessage());
        }
    }

    void canonicalKeepsMissingTail()
    {
        // x does not exist, so "y/.." is removed by name: /x/y/../z becomes /x/z below the real
        // folder.
        QCOMPARE(WorkspaceAccess::canonical(m_root + QStringLiteral("/x/y/../z")), m_folder + QStringLiteral("/x/z"));
        QCOMPARE(WorkspaceAccess::canonical(m_root), m_folder);
        // A dangling link is an error, not a missing tail, although its target is missing too.
        QVERIFY_THROWS_EXCEPTION(BridgeError, WorkspaceAccess::canonical(m_folder + QStringLiteral("/dangling")));
    }
};

QTEST_GUILESS_MAIN(WorkspaceAccessTest)
#include "WorkspaceAccessTest.moc"
