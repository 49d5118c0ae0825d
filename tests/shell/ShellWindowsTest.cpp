/*
 * Exercises the managed windows through ZefraWindows: a test opens a window under a string
 * identifier, fetches it back with controller(), inspects the real widgets and closes it again.
 * The registry of windows, the standard preferences, the appearance and the window locale are
 * shared between tests, so init() sets up temporary folders and French texts before a test and
 * cleanup() empties the registry after it. A language change takes two steps in order, writing the
 * preference and then calling WindowLocale::advance(). Functions ending in _data supply the rows
 * for the test of the same name.
 */
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/FakeDesktopAppearance.h"
#include "Tavrel/platform/FileLock.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/WindowLocale.h"
#include "Tavrel/shell/ZefraWindowFrame.h"
#include "Tavrel/shell/widgets/PointerSurfaceView.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "Tavrel/shell/widgets/ZefraWindowPresentation.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "tests/support/TempXdg.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Qt Test calls init() and cleanup() around every test function, and around every row of one that
// has a _data function, so windows and stored frames do not pass from one row to the next.
class ShellWindowsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempXdg> m_xdg;
    // Lives as long as the test object, and init() does not reset it. A test that changes it has
    // to put it back, as the pointer effect test does with std::nullopt.
    FakeDesktopAppearance m_desktop;

    static void closeAll()
    {
        // Copies the identifiers first, because close() takes entries out of the registry that is
        // being walked.
        const QStringList open = ZefraWindows::controllers().keys();
        for (const QString &identifier : open)
            ZefraWindows::close(identifier);
        // Carries out pending deleteLater() calls at once; without a running event loop they could
        // outlast the test's temporary folders.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static QLabel *label(const QString &text) { return new QLabel(text); }

private Q_SLOTS:
    void init()
    {
        // The folders come before the language, so that the preference is written inside them.
        m_xdg = std::make_unique<TempXdg>();
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        TavrelAppearance::shared().setDesktop(&m_desktop);
    }

    void cleanup()
    {
        // Windows go before the folders, since closing one stores its frame in the preferences.
        closeAll();
        QVERIFY(ZefraWindows::controllers().isEmpty());
        m_xdg.reset();
    }

    void openingTwiceKeepsOneWindowAndChainsCloseActions()
    {
        QStringList log;
        int builds = 0;
        ZefraWindows::open(
            QStringLiteral("settings"), QStringLiteral("Paramètres"), QSize(1000, 730),
            [&] { log << QStringLiteral("first"); },
            [&] {
                ++builds;
                return label(QStringLiteral("first content"));
            });
        ZefraWindowController *controller = ZefraWindows::controller(QStringLiteral("settings"));
        QVERIFY(controller);
        QWidget *window = controller->window();
        QVERIFY(window->isVisible());
        auto *hosted = window->findChild<ZefraHostedContent *>();
        QVERIFY(hosted);
        // A guarded pointer turns null if the widget is deleted, so the comparison after the
        // second open would notice content that was replaced.
        QPointer<QWidget> content = hosted->content();

        // Title, size, action and content all differ from the first call. Only the close action is
        // taken up; the rest stays as the first call set it.
        ZefraWindows::open(
            QStringLiteral("settings"), QStringLiteral("Autre titre"), QSize(300, 200),
            [&] { log << QStringLiteral("second"); },
            [&] {
                ++builds;
                return label(QStringLiteral("second content"));
            });
        QCOMPARE(ZefraWindows::controllers().size(), 1);
        QCOMPARE(ZefraWindows::controller(QStringLiteral("settings")), controller);
        QCOMPARE(window->windowTitle(), QStringLiteral("Paramètres"));
        QCOMPARE(builds, 1);
        QCOMPARE(hosted->content(), content.data());
        // 1000 x 730 is capped to 480 x 360; had the second call's 300 x 200 been taken, the
        // minimum would be 300 x 200.
        QCOMPARE(window->minimumSize(), QSize(480, 360));
        QVERIFY(log.isEmpty());

        ZefraWindows::close(QStringLiteral("settings"));
        // One close runs both actions, in the order in which they were added, and before close()
        // returns.
        QCOMPARE(log, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
        QVERIFY(!ZefraWindows::isOpen(QStringLiteral("settings")));

        // The identifier is free again: a new window with new content.
        ZefraWindows::open(QStringLiteral("settings"), QStringLiteral("Paramètres"), [&] {
            ++builds;
            return label(QStringLiteral("again"));
        });
        QCOMPARE(builds, 2);
        QVERIFY(ZefraWindows::controller(QStringLiteral("settings")) != nullptr);
    }

    void hostedWindowTakesCardRulesWithItsFirstGroupBox()
    {
        // Under a style sheet every widget of a window is styled through it:
        // a window with no group box goes without, one with a group box
        // draws it as a card.
        TavrelApplicationStyle::install();
        const TavrelAppearanceChoice before = TavrelAppearance::shared().choice();
        TavrelAppearance::shared().setChoice(TavrelAppearanceChoice::light);
        // The appearance outlives this test, so the guard puts the earlier choice back even when a
        // failed check returns early.
        auto restore = qScopeGuard([before] { TavrelAppearance::shared().setChoice(before); });
        // Looks at the surface only once the window is exposed. A timeout gives nullptr, so the
        // caller's QVERIFY catches both a window that never showed and a missing surface.
        const auto surfaceOf = [](const QString &identifier) {
            QWidget *window = ZefraWindows::controller(identifier)->window();
            return QTest::qWaitForWindowExposed(window) ? window->findChild<TavrelSurface *>() : nullptr;
        };
        ZefraWindows::open(QStringLiteral("plain"), QStringLiteral("Sans cadre"),
                           [] { return label(QStringLiteral("texte")); });
        TavrelSurface *plain = surfaceOf(QStringLiteral("plain"));
        QVERIFY(plain);
        QVERIFY(plain->styleSheet().isEmpty());
        ZefraWindows::open(QStringLiteral("boxed"), QStringLiteral("Avec cadre"), [] {
            auto *content = new QWidget;
            auto *column = new QVBoxLayout(content);
            column->addWidget(new QGroupBox(QStringLiteral("Groupe")));
            return content;
        });
        TavrelSurface *boxed = surfaceOf(QStringLiteral("boxed"));
        QVERIFY(boxed);
        QCOMPARE(boxed->styleSheet(), TavrelSurface::groupBoxStyleSheet(TavrelColorScheme::light));
        // The font weight shows that the style sheet reached the group box, beyond being set on
        // the surface.
        QCOMPARE(boxed->findChild<QGroupBox *>()->font().weight(), QFont::DemiBold);
    }

    void closingAnIdentifierNotOpenDoesNothing()
    {
        int closes = 0;
        ZefraWindows::close(QStringLiteral("never-opened"));
        ZefraWindows::open(
            QStringLiteral("once"), QStringLiteral("Once"), QSize(500, 400), [&] { ++closes; },
            [] { return label(QStringLiteral("once")); });
        ZefraWindows::close(QStringLiteral("once"));
        ZefraWindows::close(QStringLiteral("once"));
        QCOMPARE(closes, 1);
    }

    void minimumSize_data()
    {
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<QSize>("minimum");
        QTest::newRow("small window keeps its size") << QSize(300, 200) << QSize(300, 200);
        QTest::newRow("settings size is capped") << QSize(1000, 730) << QSize(480, 360);
        QTest::newRow("default size is capped") << QSize(720, 650) << QSize(480, 360);
        // Width and height are capped separately: 400 is below 480 and stays, 900 is cut to 360.
        QTest::newRow("each side on its own") << QSize(400, 900) << QSize(400, 360);
    }

    void minimumSize()
    {
        QFETCH(QSize, requested);
        QFETCH(QSize, minimum);
        QCOMPARE(ZefraWindowFrame::minimumSize(requested), minimum);
        ZefraWindows::open(QStringLiteral("sized"), QStringLiteral("Sized"), requested, {},
                           [] { return label(QStringLiteral("sized")); });
        // The minimum is capped, but the window's own size is limited only by the screen: 1000 x
        // 730 on an available area of 1280 x 700 would be expected as 1000 x 700.
        QWidget *window = ZefraWindows::controller(QStringLiteral("sized"))->window();
        QCOMPARE(window->minimumSize(), minimum);
        // As asked, where the screen holds it.
        QCOMPARE(window->size(), requested.boundedTo(QGuiApplication::primaryScreen()->availableGeometry().size()));
    }

    void closingResetsThePresentingFlag()
    {
        QObject owner;
        ZefraPresentedFlag flag(true);
        const QString identifier = QStringLiteral("Tavrel.ProjectSheet");
        zefraWindow(&owner, &flag, identifier, [] { return label(QStringLiteral("sheet")); });
        // Already true when presented: open at once, titled by the table.
        QVERIFY(ZefraWindows::isOpen(identifier));
        QCOMPARE(ZefraWindows::controller(identifier)->title(), QStringLiteral("Nouveau projet"));

        // The user closes the window: the flag goes back to false.
        ZefraWindows::controller(identifier)->window()->close();
        // The window was closed through QWidget::close() rather than ZefraWindows::close(), yet
        // the flag and the registry are both up to date as soon as it returns.
        QVERIFY(!flag.value());
        QVERIFY(!ZefraWindows::isOpen(identifier));

        // Setting the flag opens; clearing it closes.
        flag.setValue(true);
        QVERIFY(ZefraWindows::isOpen(identifier));
        flag.setValue(false);
        QVERIFY(!ZefraWindows::isOpen(identifier));
    }

    void contentDismissesItsOwnWindow()
    {
        int closes = 0;
        ZefraWindows::open(
            QStringLiteral("dismiss"), QStringLiteral("Dismiss"), ZefraWindows::defaultSize, [&] { ++closes; },
            [] { return label(QStringLiteral("inside")); });
        auto *hosted = ZefraWindows::controller(QStringLiteral("dismiss"))->window()->findChild<ZefraHostedContent *>();
        // This label sits in no managed window, so dismissing from it closes nothing; the hosted
        // content leads to its own window and runs the close action once.
        QLabel outside(QStringLiteral("outside"));
        zefraDismiss(&outside);
        QCOMPARE(closes, 0);
        zefraDismiss(hosted->content());
        QCOMPARE(closes, 1);
        QVERIFY(!ZefraWindows::isOpen(QStringLiteral("dismiss")));
    }

    void itemWindowsFollowTheirItems()
    {
        QObject owner;
        ZefraPresentedItem item;
        int dismissed = 0;
        const QString base = QStringLiteral("Tavrel.AgentEditor");
        // A value set on the item opens a window of its own, named by the base, a dash and the
        // value. The dismiss action is shared by these windows and runs as one of them closes, so
        // the counter adds up over A, B and C.
        auto *presentation = zefraWindow(
            &owner, &item, base, [&] { ++dismissed; }, [](const QString &id) { return label(id); });
        item.setValue(QStringLiteral("A"));
        item.setValue(QStringLiteral("B"));
        const QString windowA = presentation->windowIdentifier(QStringLiteral("A"));
        const QString windowB = presentation->windowIdentifier(QStringLiteral("B"));
        QCOMPARE(windowA, QStringLiteral("Tavrel.AgentEditor-A"));
        QVERIFY(ZefraWindows::isOpen(windowA));
        QVERIFY(ZefraWindows::isOpen(windowB));
        QCOMPARE(ZefraWindows::controller(windowA)->title(), QStringLiteral("Agent"));

        // Closing while the binding still holds that item clears it first.
        ZefraWindows::close(windowB);
        QVERIFY(!item.value());
        QCOMPARE(dismissed, 1);
        // Clearing the item left the other window open; closing it leaves
        // the (empty) binding alone and still runs the dismiss action.
        QVERIFY(ZefraWindows::isOpen(windowA));
        ZefraWindows::close(windowA);
        QVERIFY(!item.value());
        QCOMPARE(dismissed, 2);
        item.setValue(QStringLiteral("C"));
        // Unlike the flag, which closes its window when set to false, an emptied item leaves the
        // window open until it is closed by identifier.
        item.setValue(std::nullopt);
        QVERIFY(ZefraWindows::isOpen(presentation->windowIdentifier(QStringLiteral("C"))));
        ZefraWindows::close(presentation->windowIdentifier(QStringLiteral("C")));
        QCOMPARE(dismissed, 3);
    }

    void savedFrameComesBackAfterTheRegistryIsRebuilt()
    {
        const QString identifier = QStringLiteral("global-search");
        ZefraWindows::open(identifier, QStringLiteral("Recherche globale"), QSize(560, 420), {},
                           [] { return label(QStringLiteral("search")); });
        QWidget *window = ZefraWindows::controller(identifier)->window();
        // Larger than the 480 x 360 minimum and different from the requested 560 x 420, so the
        // frame is not clamped and a later match cannot come from the requested size.
        const QRect moved(40, 50, 600, 430);
        window->setGeometry(moved);
        QCOMPARE(window->geometry(), moved);
        ZefraWindows::close(identifier);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(ZefraWindows::controllers().isEmpty());

        // As after a new launch: the frame comes from the preferences file.
        Preferences::resetStandard();
        QCOMPARE(ZefraWindowFrame::stored(identifier), std::optional<QRect>(moved));
        // The frame is kept under the identifier with the prefix Zefra-.
        QVERIFY(Preferences::standard().object(QStringLiteral("Zefra-global-search")).has_value());
        ZefraWindows::open(identifier, QStringLiteral("Recherche globale"), QSize(560, 420), {},
                           [] { return label(QStringLiteral("search")); });
        QCOMPARE(ZefraWindows::controller(identifier)->window()->geometry(), moved);
    }

    // A window closing (an import's window, as the library takes the import)
    // does not wait for the preferences file: its frame reads back at once
    // and is in the file once the preferences' writes are finished, as at quit.
    void closingStoresTheFrameWithoutWaitingForTheFile()
    {
        const QString identifier = QStringLiteral("import-chatgpt");
        ZefraWindows::open(identifier, QStringLiteral("Importer"), QSize(650, 600), {},
                           [] { return label(QStringLiteral("import")); });
        QWidget *window = ZefraWindows::controller(identifier)->window();
        const QRect moved(60, 70, 640, 590);
        window->setGeometry(moved);
        QCOMPARE(window->geometry(), moved);
        // Another process holds the preferences' lock for longer than a
        // writer waits for it.
        const QString path = Preferences::standard().filePath();
        // flock() locks belong to the open file description, so a lock taken here, in the same
        // process, still shuts out a writer that opens and locks the file itself.
        const int holder =
            ::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(holder >= 0);
        QCOMPARE(::flock(holder, LOCK_EX), 0);
        QElapsedTimer closing;
        closing.start();
        ZefraWindows::close(identifier);
        // The time is taken before anything else runs and is held against the lock's default
        // deadline at the end: a close that waited out the lock would take at least that long.
        const qint64 closedInMs = closing.elapsed();
        // The lock is still held here, so the frame has to come from memory and not from a
        // finished write.
        QCOMPARE(ZefraWindowFrame::stored(identifier), std::optional<QRect>(moved));
        ::flock(holder, LOCK_UN);
        ::close(holder);
        // Called after the lock is released, because the pending write needs it.
        Preferences::standard().finishWrites();
        const QJsonObject written{{QStringLiteral("x"), 60},
                                  {QStringLiteral("y"), 70},
                                  {QStringLiteral("width"), 640},
                                  {QStringLiteral("height"), 590}};
        // A second Preferences object on the same path reads the file, where the standard one
        // could answer from memory.
        QCOMPARE(Preferences(path).object(QStringLiteral("Zefra-") + identifier), std::optional<QJsonObject>(written));
        QVERIFY2(closedInMs < qint64(FileLock::defaultDeadline.count()), qPrintable(QString::number(closedInMs)));
    }

    void frameOffEveryScreenIsCentred()
    {
        const QString identifier = QStringLiteral("far-away");
        ZefraWindowFrame::store(identifier, QRect(9000, 9000, 500, 380));
        ZefraWindows::open(identifier, QStringLiteral("Far"), QSize(700, 600), {},
                           [] { return label(QStringLiteral("far")); });
        // The stored size survives and only the position is given up: the window is 500 x 380, not
        // the requested 700 x 600, and sits in the middle of the primary screen.
        const QRect frame = ZefraWindows::controller(identifier)->window()->geometry();
        QCOMPARE(frame.size(), QSize(500, 380));
        QCOMPARE(frame.center(), QGuiApplication::primaryScreen()->availableGeometry().center());
    }

    void placement_data()
    {
        QTest::addColumn<std::optional<QRect>>("saved");
        QTest::addColumn<QRect>("expected");
        const QRect screen(0, 0, 1280, 800);
        // On the 1280 x 800 screen the corner is (1280 - 720) / 2 = 280 and (800 - 650) / 2 = 75.
        QTest::newRow("nothing saved: requested size centred")
            << std::optional<QRect>() << QRect(QPoint(0, 0), QSize(720, 650)).translated(280, 75);
        QTest::newRow("saved on screen") << std::optional<QRect>(QRect(10, 20, 600, 500)) << QRect(10, 20, 600, 500);
        // The corner stays where it was saved; each side is raised to its minimum, 100 to 480 and
        // 100 to 360.
        QTest::newRow("saved smaller than the minimum grows")
            << std::optional<QRect>(QRect(10, 20, 100, 100)) << QRect(10, 20, 480, 360);
        // Only 20 x 10 pixels of it would show, so the position is dropped and the size kept:
        // (1280 - 600) / 2 = 340 and (800 - 500) / 2 = 150.
        QTest::newRow("barely on screen is centred")
            << std::optional<QRect>(QRect(1260, 790, 600, 500)) << QRect(340, 150, 600, 500);
        Q_UNUSED(screen);
    }

    void placement()
    {
        QFETCH(std::optional<QRect>, saved);
        QFETCH(QRect, expected);
        const QRect screen(0, 0, 1280, 800);
        // The screens are passed in, so the result does not depend on the display the test runs
        // on. The last argument is the area to centre in.
        QCOMPARE(ZefraWindowFrame::placement(saved, QSize(720, 650), QSize(480, 360), {screen}, screen), expected);
    }

    void languageChangeRebuildsOpenWindowsContent()
    {
        int builds = 0;
        // The label shows the language in force when it was built, which tells rebuilt content
        // from content that was kept.
        const auto factory = [&] {
            ++builds;
            auto *content = new QLabel(AppLanguage::current());
            content->setObjectName(QStringLiteral("language"));
            return content;
        };
        ZefraWindows::open(QStringLiteral("one"), QStringLiteral("One"), factory);
        ZefraWindows::open(QStringLiteral("two"), QStringLiteral("Two"), factory);
        QWidget *window = ZefraWindows::controller(QStringLiteral("one"))->window();
        const QRect frame = window->geometry();
        auto *hosted = window->findChild<ZefraHostedContent *>();
        QPointer<QWidget> before = hosted->content();
        QCOMPARE(qobject_cast<QLabel *>(before.data())->text(), QStringLiteral("fr"));

        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("de"));
        // Comes after the write, since the factories read the current language while advance()
        // rebuilds the contents.
        WindowLocale::shared().advance();

        // Two builds at opening and two more for the change, finished before advance() returns.
        QCOMPARE(builds, 4);
        QVERIFY(hosted->content() != before.data());
        QCOMPARE(qobject_cast<QLabel *>(hosted->content())->text(), QStringLiteral("de"));
        QCOMPARE(hosted->content()->locale().language(), QLocale::German);
        // The old content may be deleted only once events are processed, so this check runs the
        // event loop while it waits.
        QTRY_VERIFY(before.isNull());
        QVERIFY(ZefraWindows::isOpen(QStringLiteral("one")));
        QVERIFY(ZefraWindows::isOpen(QStringLiteral("two")));
        QCOMPARE(window->geometry(), frame);
        QCOMPARE(window->windowTitle(), QStringLiteral("One"));
    }

    // A title that is a sentence follows the language; a name from data stays.
    void languageChangeRetitlesWindowsOfASentence()
    {
        // Three kinds of title are compared: one looked up from the identifier by titleSource(),
        // one computed by a function, and a fixed string. The first two follow a language change;
        // the third is kept even though its text equals a translatable sentence.
        ZefraWindows::open(QStringLiteral("ProjectSheet-1"),
                           ZefraWindows::titleSource(QStringLiteral("ProjectSheet-1")), ZefraWindows::defaultSize, {},
                           [] { return label(QStringLiteral("form")); });
        ZefraWindows::open(
            QStringLiteral("search"), [] { return L("Recherche globale"); }, ZefraWindows::defaultSize, {},
            [] { return label(QStringLiteral("search")); });
        ZefraWindows::open(QStringLiteral("document"), QStringLiteral("Recherche globale"), ZefraWindows::defaultSize,
                           {}, [] { return label(QStringLiteral("document")); });
        QWidget *sheet = ZefraWindows::controller(QStringLiteral("ProjectSheet-1"))->window();
        QWidget *search = ZefraWindows::controller(QStringLiteral("search"))->window();
        QWidget *document = ZefraWindows::controller(QStringLiteral("document"))->window();
        QCOMPARE(sheet->windowTitle(), QStringLiteral("Nouveau projet"));

        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
        WindowLocale::shared().advance();
        QCOMPARE(sheet->windowTitle().toLower(), QStringLiteral("new project"));
        QCOMPARE(search->windowTitle().toLower(), QStringLiteral("global search"));
        QCOMPARE(document->windowTitle(), QStringLiteral("Recherche globale"));

        // Opening again keeps the window and its title source.
        ZefraWindows::open(
            QStringLiteral("search"), [] { return L("Recherche globale"); }, ZefraWindows::defaultSize, {},
            [] { return label(QStringLiteral("search")); });
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("de"));
        WindowLocale::shared().advance();
        QCOMPARE(search->windowTitle(), L("Recherche globale"));
        // Without this check a missing German translation could pass, since both sides of the
        // comparison above might then be the French text.
        QVERIFY(search->windowTitle() != QStringLiteral("Recherche globale"));
    }

    void hostedContentWearsTheSurfaceAndTheTrail()
    {
        ZefraWindows::open(QStringLiteral("dressed"), QStringLiteral("Dressed"),
                           [] { return label(QStringLiteral("content")); });
        auto *hosted = ZefraWindows::controller(QStringLiteral("dressed"))->window()->findChild<ZefraHostedContent *>();
        QVERIFY(qobject_cast<TavrelSurface *>(hosted->content()->parentWidget()));
        PointerSurfaceView *trail = hosted->pointerSurface();
        // The trail covers the whole hosted area, so it has to let mouse events through for the
        // content to receive them.
        QVERIFY(trail->testAttribute(Qt::WA_TransparentForMouseEvents));
        QVERIFY(trail->enabled());
        QCOMPARE(trail->geometry(), hosted->rect());

        TavrelAppearance::shared().setPointerEffect(false);
        QVERIFY(!trail->enabled());
        TavrelAppearance::shared().setPointerEffect(true);
        m_desktop.setAnimationsEnabled(false);
        QVERIFY(!trail->enabled());
        // The trail runs only while both the pointer effect setting and the desktop allow it; no
        // answer from the desktop counts as allowed.
        m_desktop.setAnimationsEnabled(std::nullopt);
        QVERIFY(trail->enabled());
    }

    void titleLookup_data()
    {
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("title");
        // The identifier contains SettingsView as well, which the next row maps to Paramètres, so
        // the more specific match has to win.
        QTest::newRow("agents page wins over settings") << "Tavrel.Store<Tavrel.AgentSettingsView>"
                                                        << "Agents";
        QTest::newRow("settings") << "Tavrel.SettingsView"
                                  << "Paramètres";
        QTest::newRow("project prompt") << "Tavrel.ProjectPromptView"
                                        << "Instructions du projet";
        QTest::newRow("new project") << "Tavrel.ProjectSheet"
                                     << "Nouveau projet";
        QTest::newRow("schedule editor before schedule view")
            << "Tavrel.ScheduleEditor-5C0F1B0E-1111-4444-8888-000000000001"
            << "Tâche programmée";
        QTest::newRow("schedule list") << "Tavrel.ScheduleView"
                                       << "Tâches programmées";
        QTest::newRow("archive import") << "Tavrel.ArchiveImportView"
                                        << "Importer depuis ChatGPT";
        // Without matching case no entry fits, and the lookup falls back to the application's
        // name.
        QTest::newRow("case matters") << "Tavrel.settingsview"
                                      << "Tavrel";
        QTest::newRow("no row") << "global-search"
                                << "Tavrel";
    }

    void titleLookup()
    {
        QFETCH(QString, identifier);
        QFETCH(QString, title);
        QCOMPARE(ZefraWindows::title(identifier), title);
    }

    void titleLookupIsTranslated()
    {
        // title() translates when called, so writing the preference is enough here; advance()
        // matters for windows that are already open.
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
        QCOMPARE(ZefraWindows::title(QStringLiteral("Tavrel.ProjectSheet")), QStringLiteral("New Project"));
        QCOMPARE(ZefraWindows::title(QStringLiteral("nothing")), QStringLiteral("Tavrel"));
    }
};

QTEST_MAIN(ShellWindowsTest)
#include "ShellWindowsTest.moc"
