/*
 * Checks the release notes, the legal page and the about window against resource files written for
 * the test at hand. init points AboutResources at a temporary folder, a test then writes its JSON
 * or notice file there, and the view built afterwards is read back through object names, visible
 * texts and window state. The windows, the language, the resource folder and the desktop's link
 * handler are shared by the whole process, so cleanup undoes them before the folder goes. A
 * resource has to be written before the view that shows it is built.
 */
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/settings/AboutResources.h"
#include "Tavrel/settings/LegalTexts.h"
#include "Tavrel/settings/widgets/AboutPanel.h"
#include "Tavrel/settings/widgets/ChangelogView.h"
#include "Tavrel/settings/widgets/LegalView.h"
#include "Tavrel/settings/widgets/ZefraAboutView.h"
#include "Tavrel/shell/WindowLocale.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/platform/Localization.h"
#include "tests/support/TempXdg.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <sys/stat.h>

// Receives the file links the pages hand to the desktop.
class OpenedLinks : public QObject {
    Q_OBJECT
public:
    // Filled by open and emptied in init, so a test finds here only the links of its own clicks.
    QList<QUrl> urls;
public Q_SLOTS:
    // setUrlHandler is given this method by name, so it has to stay a slot called "open" that
    // takes one QUrl; a rename here alone would still compile.
    void open(const QUrl &url) { urls.append(url); }
};

class AboutPagesTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TempXdg> m_xdg;
    // QDesktopServices keeps a plain pointer to this object from init until cleanup unregisters
    // it, so it is a member and not a local of one test.
    OpenedLinks m_links;

    // Puts the file straight in the root of the temporary folder, which init has made the resource
    // folder. Truncate replaces an earlier file of that name. A failed QVERIFY leaves only this
    // helper: the test is marked as failed, yet its next lines still run.
    void writeResource(const QString &name, const QByteArray &bytes)
    {
        QFile file(m_xdg->root() + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // Three releases, deliberately out of order. 1.10.0 stands second in the file and would sort
    // below 1.2.0 as text, so a test that finds it first proves that version parts are compared as
    // numbers. 1.2.0 gets sixty notes to overflow a 400-pixel view, and the other two get one note
    // each.
    void writeHistory()
    {
        QByteArray lines;
        // The comma goes before every entry but the first, giving "Ligne 0","Ligne 1" and so on up
        // to "Ligne 59", with no trailing comma to break the JSON.
        for (int index = 0; index < 60; ++index)
            lines += QByteArray(index ? "," : "") + "\"Ligne " + QByteArray::number(index) + "\"";
        writeResource(QStringLiteral("Changelog.json"),
                      "[{\"version\":\"1.2.0\",\"date\":\"2026-05-13\",\"notes\":{\"fr\":[" + lines +
                          "]}},"
                          "{\"version\":\"1.10.0\",\"date\":\"2026-06-01\",\"notes\":{\"fr\":[\"Plus récent\"]}},"
                          "{\"version\":\"1.1.0\",\"date\":\"2026-04-01\",\"notes\":{\"fr\":[\"Ancien\"]}}]");
    }

    // Searches the whole tree below root, hidden labels included. No match gives an empty list, so
    // its size also tells whether a label exists.
    static QStringList texts(QWidget *root, const QString &name)
    {
        QStringList found;
        for (QLabel *label : root->findChildren<QLabel *>(name))
            found.append(label->text());
        return found;
    }

private Q_SLOTS:
    // The language and the folder are set before a view exists, because the expected texts are
    // French and the views read their resources from that folder.
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        AboutResources::setFolderForTesting(m_xdg->root());
        LegalTexts::resetForTesting();
        m_links.urls.clear();
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_links, "open");
    }

    // The order matters: links stop reaching m_links, then the windows go, then the resource
    // folder is released, and the directory itself is dropped last, when nothing is pointed at it
    // any more.
    void cleanup()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        AboutPanel::destroyForTesting();
        // keys() yields a list of its own, so closing a window can change the controllers without
        // upsetting the loop.
        for (const QString &identifier : ZefraWindows::controllers().keys())
            ZefraWindows::close(identifier);
        AboutResources::setFolderForTesting(std::nullopt);
        LegalTexts::resetForTesting();
        m_xdg.reset();
    }

    // Two widths one pixel apart pin the boundary: 650 is the first width with two panes, 649 the
    // last with the picker.
    void layoutFollowsTheWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("expected");
        QTest::newRow("650 gives two panes") << 650 << "panes";
        QTest::newRow("649 gives the picker") << 649 << "picker";
    }

    void layoutFollowsTheWidth()
    {
        QFETCH(int, width);
        QFETCH(QString, expected);
        writeHistory();
        ChangelogView view;
        view.resize(width, 600);
        view.show();
        QCOMPARE(view.layoutShown(), expected);
        // Nothing has been selected by hand, so this is the starting choice: the highest version,
        // not the first one in the file.
        QCOMPARE(view.selected(), std::optional<QString>(QStringLiteral("1.10.0")));
        // The picker is looked up in both rows: it exists and follows the selection even when the
        // two panes are shown.
        QCOMPARE(view.findChild<QComboBox *>(QStringLiteral("versionPicker"))->currentText(), QStringLiteral("1.10.0"));
    }

    // Follows the badge through a selection, a search and the end of the search. Only 1.10.0 may
    // carry it, whichever way that release came to be displayed.
    void currentVersionBadge()
    {
        writeHistory();
        ChangelogView view;
        view.resize(720, 600);
        view.show();
        QCOMPARE(texts(view.detail(), QStringLiteral("releaseTitle")), QStringList{QStringLiteral("Tavrel 1.10.0")});
        QCOMPARE(texts(view.detail(), QStringLiteral("currentVersionBadge")).size(), 1);
        view.select(QStringLiteral("1.2.0"));
        QCOMPARE(texts(view.detail(), QStringLiteral("currentVersionBadge")).size(), 0);
        // Reached through a search, the highest release still says so.
        view.setSearch(QStringLiteral("récent"));
        // "récent" occurs only in the note "Plus récent" of 1.10.0, so the detail moves to that
        // release although 1.2.0 was the one selected.
        QCOMPARE(texts(view.detail(), QStringLiteral("releaseTitle")), QStringList{QStringLiteral("Tavrel 1.10.0")});
        QCOMPARE(texts(view.detail(), QStringLiteral("currentVersionBadge")).size(), 1);
        // The search shows a release without selecting its row. The user's choice is kept aside,
        // which is why clearing the search brings 1.2.0 back just below.
        QCOMPARE(view.findChild<QListWidget *>(QStringLiteral("releases"))->selectedItems().size(), 0);
        view.setSearch(QString());
        QCOMPARE(texts(view.detail(), QStringLiteral("releaseTitle")), QStringList{QStringLiteral("Tavrel 1.2.0")});
        view.setSearch(QStringLiteral("rien de tel"));
        QCOMPARE(view.layoutShown(), QStringLiteral("placeholder"));
        QCOMPARE(view.findChild<QLabel *>(QStringLiteral("noResults"))->text(),
                 QStringLiteral("Aucun résultat pour « rien de tel »"));
    }

    // Scrolls a long release to its end, then switches to another one and expects the view at the
    // top again.
    void switchingReleasesScrollsToTheTop()
    {
        writeHistory();
        ChangelogView view;
        view.resize(720, 400);
        view.show();
        view.select(QStringLiteral("1.2.0"));
        // The scroll range is known only once the layout has run, so this waits for it; reading
        // the maximum too early could give 0.
        QTRY_VERIFY(view.detail()->verticalScrollBar()->maximum() > 0);
        view.detail()->verticalScrollBar()->setValue(view.detail()->verticalScrollBar()->maximum());
        // Makes sure the bar really moved, otherwise the check for 0 after the switch would prove
        // nothing.
        QVERIFY(view.detail()->verticalScrollBar()->value() > 0);
        view.select(QStringLiteral("1.1.0"));
        QCOMPARE(view.detail()->verticalScrollBar()->value(), 0);
        QCOMPARE(texts(view.detail(), QStringLiteral("noteLine")), QStringList{QStringLiteral("Ancien")});
    }

    // "{}" is valid JSON but an object instead of a list of releases. It counts as an empty
    // history, with no selection.
    void emptyHistoryShowsThePlaceholder()
    {
        writeResource(QStringLiteral("Changelog.json"), "{}");
        ChangelogView view;
        view.resize(720, 400);
        view.show();
        QCOMPARE(view.layoutShown(), QStringLiteral("placeholder"));
        QVERIFY(!view.selected());
    }

    // Follows a licence button from the notice in the resource folder to the file handed to the
    // desktop, and checks that file's bytes and permissions.
    void licenceButtons()
    {
        writeResource(QStringLiteral("Codex-NOTICE.txt"), "Notice\n");
        LegalView view;
        view.setPage(QStringLiteral("terms"));
        QList<QPushButton *> buttons;
        // The page has other buttons too, so those for licences are told apart by the prefix of
        // their object name. One notice in the folder must give exactly one.
        for (QPushButton *button : view.findChildren<QPushButton *>())
            if (button->objectName().startsWith(QStringLiteral("licence-")))
                buttons.append(button);
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons.first()->text(), QStringLiteral("Codex-NOTICE"));
        QTest::mouseClick(buttons.first(), Qt::LeftButton);
        // The handler lives in the same thread and is called during the click, so the link can be
        // counted without waiting.
        QCOMPARE(m_links.urls.size(), 1);
        const QString copy = m_links.urls.first().toLocalFile();
        QFile file(copy);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("Notice\n"));
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(copy).constData(), &status), 0);
        // st_mode also holds the file type; the mask 0777 leaves the permission bits, and 0600
        // means that only the owner can read and write.
        QCOMPARE(int(status.st_mode & 0777), 0600);
    }

    // "[1]" parses but is not the expected shape. The section's label must still exist, with an
    // empty text, and the links must not depend on the file.
    void legalSectionsWithABrokenFile()
    {
        writeResource(QStringLiteral("LegalTexts.json"), "[1]");
        LegalView view;
        QCOMPARE(view.findChild<QLabel *>(QStringLiteral("legal-droits"))->text(), QString());
        // The links stay: the publisher's, six engines and the authority's.
        int links = 0;
        // property() gives an invalid QVariant for a button without a "url", so such a button adds
        // 0 to the count.
        for (QPushButton *button : view.findChildren<QPushButton *>())
            links += button->property("url").isValid() ? 1 : 0;
        QCOMPARE(links, 8);
    }

    // Opens the about window, closes it and opens it again: the window object stays the same,
    // while its page is replaced and its place on the screen is worked out anew.
    void aboutWindowIsOneWindow()
    {
        writeHistory();
        AboutPanel::show();
        QWidget *window = AboutPanel::window();
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QStringLiteral("À propos de Tavrel"));
        QCOMPARE(window->size(), QSize(420, 460));
        const QRect screen = window->screen()->availableGeometry();
        // QRect::center() works in whole pixels and rounds, so two centres that agree may still
        // differ by one.
        QVERIFY(qAbs(window->frameGeometry().center().x() - screen.center().x()) <= 1);

        QTest::mouseClick(AboutPanel::page()->findChild<QPushButton *>(QStringLiteral("openChangelog")),
                          Qt::LeftButton);
        QVERIFY(AboutPanel::page()->changelog());
        QVERIFY(ZefraWindows::isOpen(QString::fromLatin1(ZefraAboutView::changelogIdentifier)));

        // Closing only hides the window. The pointer taken above stays usable, and the second show
        // must return the same one.
        window->close();
        QVERIFY(!window->isVisible());
        // Moved to the corner so that the centring check after the second show cannot pass on the
        // old position.
        window->move(0, 0);
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
        AboutPanel::show();
        QCOMPARE(AboutPanel::window(), window);
        QVERIFY(window->isVisible());
        // Still French although the preference now says "en": setting the preference alone does
        // not switch the language, WindowLocale has to advance as well, as
        // aboutWindowFollowsTheLanguage does.
        QCOMPARE(window->windowTitle(), QStringLiteral("À propos de Tavrel"));
        QVERIFY(qAbs(window->frameGeometry().center().x() - screen.center().x()) <= 1);
        QVERIFY(!AboutPanel::page()->changelog());
        QVERIFY(!AboutPanel::page()->legal());
        // The new page closed the release-notes window the earlier one opened.
        QVERIFY(!ZefraWindows::isOpen(QString::fromLatin1(ZefraAboutView::changelogIdentifier)));
    }

    // A language change retitles the open window and gives it a page in the
    // new language: no sentence is left in the old one.
    void aboutWindowFollowsTheLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::newRow("English") << "en"
                                 << "About Tavrel";
        QTest::newRow("German") << "de"
                                << "Über Tavrel";
        QTest::newRow("Spanish") << "es"
                                 << "Acerca de Tavrel";
        QTest::newRow("Italian") << "it"
                                 << "Informazioni su Tavrel";
    }

    // Compares the visible texts before and after the switch. The French sentences double as the
    // keys given to L(), so one list serves both for the old texts and for finding the new ones.
    void aboutWindowFollowsTheLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, title);
        const QStringList keys{QStringLiteral("Votre hub IA"),
                               QStringLiteral("Les réponses sont générées par le moteur IA choisi, sans validation "
                                              "individuelle par Rublane."),
                               QStringLiteral("Nouveautés"), QStringLiteral("Conditions et confidentialité")};
        // Walks the window anew at each call, since the language change replaces the page and
        // pointers to its labels would not survive. Hidden widgets are left out, so only what the
        // user can see counts.
        const auto shownTexts = [] {
            QStringList shown;
            for (QLabel *label : AboutPanel::window()->findChildren<QLabel *>())
                if (label->isVisible())
                    shown.append(label->text());
            for (QPushButton *button : AboutPanel::window()->findChildren<QPushButton *>())
                if (button->isVisible())
                    shown.append(button->text());
            return shown;
        };
        AboutPanel::show();
        QWidget *window = AboutPanel::window();
        QVERIFY(QTest::qWaitForWindowExposed(window, TAVREL_TEST_WAIT_MS));
        for (const QString &key : keys)
            QVERIFY2(shownTexts().contains(key), qPrintable(key));

        Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
        // The preference is set first, so that the new language is already in place when the
        // windows are told to follow it.
        WindowLocale::shared().advance();
        QCOMPARE(AboutPanel::window(), window);
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), title);
        for (const QString &key : keys) {
            // The new text is waited for. Once it is there the old one must be gone at once, which
            // also requires that the translation differs from its key.
            QTRY_VERIFY2(shownTexts().contains(L(key)), qPrintable(L(key)));
            QVERIFY2(!shownTexts().contains(key), qPrintable(key));
        }
    }

    // Flag and window have to agree in both directions: closing the window from outside clears the
    // flag, and clearing the flag closes the window. Setting it a second time in between shows
    // that the page can reopen a window closed behind its back.
    void closingAManagedWindowClearsItsFlag()
    {
        ZefraAboutView page;
        page.setLegal(true);
        const QString identifier = QString::fromLatin1(ZefraAboutView::legalIdentifier);
        QVERIFY(ZefraWindows::isOpen(identifier));
        ZefraWindows::close(identifier);
        QVERIFY(!page.legal());
        page.setLegal(true);
        QVERIFY(ZefraWindows::isOpen(identifier));
        page.setLegal(false);
        QVERIFY(!ZefraWindows::isOpen(identifier));
    }
};

QTEST_MAIN(AboutPagesTest)
#include "AboutPagesTest.moc"
