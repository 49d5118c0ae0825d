/*
 * Checks how desktop entries are parsed, turned into argument lists, found in the application
 * folders and chosen among. The first tests work on a DesktopEntry alone. The later ones write
 * entries with DesktopFixtures and query InstalledApplications, or give resolve a list of
 * candidates made by hand. The fixtures are local to a test, so they come after the sandbox made
 * in init and are gone before cleanup releases it.
 */
#include "AgentsTestSupport.h"

#include "Tavrel/computer/DesktopEntry.h"

#include <QTest>

using App = InstalledApplications::App;
// Lets the type travel in a QVariant, which is how the values of a data row reach QFETCH.
Q_DECLARE_METATYPE(std::optional<QStringList>)
Q_DECLARE_METATYPE(App)

class InstalledApplicationsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { m_sandbox = std::make_unique<ComputerSandbox>(); }
    void cleanup() { m_sandbox.reset(); }

    // The rows ending in an empty optional are Exec lines that must be refused as a whole; the
    // others give the exact arguments expected.
    void execLinesSplitWithoutAShell_data()
    {
        QTest::addColumn<QString>("exec");
        QTest::addColumn<std::optional<QStringList>>("command");
        // Returns an optional because the type of a value put in a row has to be that of its
        // column.
        const auto list = [](std::initializer_list<const char *> items) {
            QStringList result;
            for (const char *item : items)
                result << QString::fromUtf8(item);
            return std::optional<QStringList>(result);
        };
        QTest::newRow("plain") << "gnome-calculator" << list({"gnome-calculator"});
        // No file is passed, so an argument made only of a file code disappears. In the next row
        // only the code goes and "--file=" stays.
        QTest::newRow("file codes removed") << "app --new-window %U" << list({"app", "--new-window"});
        QTest::newRow("code inside an argument") << "app --file=%f" << list({"app", "--file="});
        // A doubled percent sign stands for a single one, so 100%% gives 100%.
        QTest::newRow("percent escape") << "app 100%%" << list({"app", "100%"});
        // %c becomes the name in the language asked for, here French, and %k the path of the
        // entry's file.
        QTest::newRow("name and file") << "app --title=%c --desktop=%k"
                                       << list({"app", "--title=Calculatrice", "--desktop=/apps/calc.desktop"});
        // One code becomes two arguments: the option --icon and then the icon's name.
        QTest::newRow("icon") << "app %i" << list({"app", "--icon", "calc-icon"});
        QTest::newRow("quoted with spaces") << "\"/opt/My App/run\" \"a b\"" << list({"/opt/My App/run", "a b"});
        // Without the C++ escapes the line is app "say \"hi\" \$HOME". The inner backslashes are
        // removed and $HOME stays as text, with no variable read.
        QTest::newRow("escapes in quotes") << "app \"say \\\"hi\\\" \\$HOME\"" << list({"app", "say \"hi\" $HOME"});
        // Inside quotes a pipe is ordinary text, so this line has three arguments and is accepted.
        // The same sign outside quotes is refused below.
        QTest::newRow("shell words quoted") << "sh -c \"echo a | wc\"" << list({"sh", "-c", "echo a | wc"});
        QTest::newRow("flatpak") << "/usr/bin/flatpak run --branch=stable org.gnome.Calculator"
                                 << list({"/usr/bin/flatpak", "run", "--branch=stable", "org.gnome.Calculator"});
        // From here on, unquoted shell characters make the whole line unusable. They are not
        // passed on as text, which would start the program with arguments the entry did not mean.
        QTest::newRow("pipe needs a shell") << "app | tee log" << std::optional<QStringList>();
        QTest::newRow("semicolon needs a shell") << "app; rm x" << std::optional<QStringList>();
        QTest::newRow("variable needs a shell") << "app $HOME" << std::optional<QStringList>();
        QTest::newRow("tilde needs a shell") << "~/bin/app" << std::optional<QStringList>();
        QTest::newRow("backquote needs a shell") << "app `id`" << std::optional<QStringList>();
        QTest::newRow("unterminated quote") << "app \"open" << std::optional<QStringList>();
        QTest::newRow("unknown field code") << "app %z" << std::optional<QStringList>();
        // An empty line gives no command at all, not an empty list that a caller might try to
        // start.
        QTest::newRow("empty") << "" << std::optional<QStringList>();
    }

    void execLinesSplitWithoutAShell()
    {
        QFETCH(QString, exec);
        QFETCH(std::optional<QStringList>, command);
        // Filled in by hand so that only the splitting is tested. The name, icon and path are what
        // %c, %i and %k expand to.
        DesktopEntry entry;
        entry.exec = exec;
        entry.name = QStringLiteral("Calculator");
        entry.localizedNames.insert(QStringLiteral("fr"), QStringLiteral("Calculatrice"));
        entry.icon = QStringLiteral("calc-icon");
        entry.filePath = QStringLiteral("/apps/calc.desktop");
        QCOMPARE(entry.command(QStringLiteral("fr")), command);
    }

    void parserReadsTheDesktopEntryGroup()
    {
        // One text holds several cases: a comment, blanks around an equals sign, a repeated key,
        // an escape and a second group.
        const std::optional<DesktopEntry> entry =
            DesktopEntry::parse("# comment\n[Desktop Entry]\nType = "
                                "Application\nName=Calculator\nName[fr]=Calculatrice\n"
                                "Name[de_DE]=Rechner\nName=Second\nExec=calc\\sline "
                                "%U\nCategories=Utility;Calculator;\nNoDisplay=false\n"
                                "[Desktop Action new]\nName=Nouvelle\nExec=evil\n");
        QVERIFY(entry);
        QCOMPARE(entry->type, QStringLiteral("Application"));
        // The first Name is kept: neither the repeated key nor the Name of the action group
        // replaces it.
        QCOMPARE(entry->name, QStringLiteral("Calculator"));
        // The file has calc\sline, where \s is the escape for a blank. The field code is left in
        // place, since command() deals with it.
        QCOMPARE(entry->exec, QStringLiteral("calc line %U"));
        // The semicolon that ends the list does not add an empty category.
        QCOMPARE(entry->categories, (QStringList{QStringLiteral("Utility"), QStringLiteral("Calculator")}));
        QCOMPARE(entry->localizedName(QStringLiteral("fr")), QStringLiteral("Calculatrice"));
        // There is no name for plain "de", so the one for de_DE serves. Italian has none at all
        // and falls back to Name.
        QCOMPARE(entry->localizedName(QStringLiteral("de")), QStringLiteral("Rechner"));
        QCOMPARE(entry->localizedName(QStringLiteral("it")), QStringLiteral("Calculator"));
        QVERIFY(!entry->noDisplay);
        // A text without the Desktop Entry group gives no entry, and neither does one whose bytes
        // are not valid UTF-8, as in the next check.
        QVERIFY(!DesktopEntry::parse("[Other]\nName=x\n"));
        QVERIFY(!DesktopEntry::parse("[Desktop Entry]\nName=\xff\xfe\n"));
    }

    void scanFollowsTheDesktopRules()
    {
        // Each entry that must be left out has "editor" in its name, so the search below would
        // show it if its rule failed: hidden, not displayed, program missing, a link, in a
        // subfolder, or with a leading dot.
        DesktopFixtures fixtures;
        fixtures.addApp(QStringLiteral("org.example.Editor"), QStringLiteral("Editor"),
                        {QStringLiteral("Name[fr]=Éditeur")});
        fixtures.addApp(QStringLiteral("org.example.Hidden"), QStringLiteral("Hidden Editor"),
                        {QStringLiteral("Hidden=true")});
        fixtures.addApp(QStringLiteral("org.example.Helper"), QStringLiteral("Editor helper"),
                        {QStringLiteral("NoDisplay=true")});
        fixtures.addApp(QStringLiteral("org.example.Missing"), QStringLiteral("Missing editor"),
                        {QStringLiteral("TryExec=/nonexistent/editor")});
        fixtures.add(
            QStringLiteral("org.example.Link.desktop"),
            {QStringLiteral("Type=Link"), QStringLiteral("Name=Editor link"), QStringLiteral("URL=https://x")});
        fixtures.addApp(QStringLiteral("nested/org.example.Nested"), QStringLiteral("Nested editor"));
        fixtures.addApp(QStringLiteral(".org.example.Dot"), QStringLiteral("Dot editor"));
        // The same identifier later is hidden by the first folder's entry.
        fixtures.addApp(QStringLiteral("org.example.Editor"), QStringLiteral("Other editor"), {},
                        fixtures.secondApplications());
        // Compared as plain text, "Writer 10" would come before "Writer 9". These two names show
        // whether the number is compared as a number.
        fixtures.addApp(QStringLiteral("org.example.Writer"), QStringLiteral("Writer 10"), {},
                        fixtures.secondApplications());
        fixtures.addApp(QStringLiteral("org.example.Writer2"), QStringLiteral("Writer 9"), {},
                        fixtures.secondApplications());

        const QList<App> editors = InstalledApplications::matching(QStringLiteral("EDITOR"));
        // Eight entries carry the word and one is left. Its displayed name, Éditeur, does not
        // contain "editor", so the search looks at more than the displayed name.
        QCOMPARE(editors.size(), 1);
        QCOMPARE(editors.first().name, QStringLiteral("Éditeur"));
        QCOMPARE(editors.first().bundleID, QStringLiteral("org.example.Editor"));
        QCOMPARE(editors.first().url, fixtures.applications() + QStringLiteral("/org.example.Editor.desktop"));

        // The file name extension matches every application, numbers sort by value.
        QStringList names;
        for (const App &app : InstalledApplications::matching(QStringLiteral("desktop")))
            names << app.name;
        QCOMPARE(names,
                 (QStringList{QStringLiteral("Éditeur"), QStringLiteral("Writer 9"), QStringLiteral("Writer 10")}));
        // An empty query matches nothing, not everything.
        QVERIFY(InstalledApplications::matching(QString()).isEmpty());
        QVERIFY(InstalledApplications::matching(QStringLiteral("nothing like it")).isEmpty());
        // Part of an identifier is enough, in any case. The 2 keeps org.example.Writer out.
        QCOMPARE(InstalledApplications::matching(QStringLiteral("example.writer2")).size(), 1);
    }

    // None of these words is in the name or identifier of the fixture, so a match can only come
    // from its Calculator category.
    void calculatorRuleUsesTheCategory_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("found");
        QTest::newRow("calculette, capital") << "Calculette" << true;
        QTest::newRow("taschenrechner") << "taschenrechner" << true;
        QTest::newRow("calculadora") << "CALCULADORA" << true;
        // The word has to match whole: a blank after it is enough to miss, and so is "rechner",
        // which is only a part of an accepted word.
        QTest::newRow("trailing blank") << "calculette " << false;
        QTest::newRow("other word") << "rechner" << false;
    }

    void calculatorRuleUsesTheCategory()
    {
        QFETCH(QString, query);
        QFETCH(bool, found);
        DesktopFixtures fixtures;
        fixtures.addApp(QStringLiteral("org.example.Numbers"), QStringLiteral("Numbers"),
                        {QStringLiteral("Categories=Utility;Calculator;")});
        const QList<App> matches = InstalledApplications::matching(query);
        QCOMPARE(matches.size(), found ? 1 : 0);
    }

    // An empty expected identifier means that no application may be picked.
    void resolvePicksTheDesignatedApplication_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QList<App>>("candidates");
        QTest::addColumn<QString>("expected");
        const App notes{QStringLiteral("Notes"), QStringLiteral("org.a.Notes"),
                        QStringLiteral("/x/org.a.Notes.desktop")};
        const App notesPlus{QStringLiteral("Notes Plus"), QStringLiteral("org.b.NotesPlus"),
                            QStringLiteral("/x/org.b.NotesPlus.desktop")};
        const App twin{QStringLiteral("Notes"), QStringLiteral("org.c.Notes"),
                       QStringLiteral("/x/org.c.Notes.desktop")};
        // The query is also part of "Notes Plus", but a name equal to it up to case comes first.
        QTest::newRow("name up to case") << "notes" << QList<App>{notes, notesPlus} << "org.a.Notes";
        QTest::newRow("identifier") << "ORG.B.NOTESPLUS" << QList<App>{notes, notesPlus} << "org.b.NotesPlus";
        QTest::newRow("file name") << "org.c.notes" << QList<App>{notesPlus, twin} << "org.c.Notes";
        QTest::newRow("part of two names") << "note" << QList<App>{notes, notesPlus} << "";
        // A partial match is enough when there is only one candidate. With two, as in the row
        // above, the choice is left open.
        QTest::newRow("part of the only one") << "note" << QList<App>{notesPlus} << "org.b.NotesPlus";
        // Two candidates are equally exact, so neither is picked.
        QTest::newRow("two exact twins") << "Notes" << QList<App>{notes, twin} << "";
        QTest::newRow("none") << "Notes" << QList<App>{} << "";
    }

    void resolvePicksTheDesignatedApplication()
    {
        QFETCH(QString, query);
        QFETCH(QList<App>, candidates);
        QFETCH(QString, expected);
        const std::optional<App> picked = InstalledApplications::resolve(query, candidates);
        // No pick is turned into an empty string to compare with the rows that expect none.
        QCOMPARE(picked ? picked->bundleID : QString(), expected);
    }

    // Looks an entry up by identifier. A text with folders in it is refused although it ends with
    // the identifier of an installed application.
    void entryLookupRefusesPaths()
    {
        DesktopFixtures fixtures;
        fixtures.addApp(QStringLiteral("org.example.Editor"), QStringLiteral("Editor"));
        QVERIFY(InstalledApplications::entry(QStringLiteral("org.example.Editor")));
        QVERIFY(!InstalledApplications::entry(QStringLiteral("../applications/org.example.Editor")));
        QVERIFY(!InstalledApplications::entry(QStringLiteral("org.example.Missing")));
    }

private:
    std::unique_ptr<ComputerSandbox> m_sandbox;
};

// Only a core application is created, so these tests need no display.
QTEST_GUILESS_MAIN(InstalledApplicationsTest)
#include "InstalledApplicationsTest.moc"
