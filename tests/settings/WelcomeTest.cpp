/*
 * Runs the welcome window from the gate that decides whether it opens, through its three pages, to
 * the ways of closing it. Whether it was seen is kept in Preferences under completedKey, and the
 * tests read it back from there. Each test gets its own WindowsFixture, while the bundle values
 * and the lock are shared by the process and put back in cleanup. Further tests cover the window's
 * height, the quick-access line and the routing choice.
 */
#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/TavrelWelcomeView.h"
#include "Tavrel/shell/ZefraWindowFrame.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "tests/windows/WindowsFixture.h"

#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>

namespace {

const QString welcomeIdentifier = QStringLiteral("onboarding");

TavrelWelcomeView *welcome()
{
    ZefraWindowController *controller = ZefraWindows::controller(welcomeIdentifier);
    return controller ? controller->window()->findChild<TavrelWelcomeView *>() : nullptr;
}

bool completed()
{
    return Preferences::standard().boolValue(QString::fromLatin1(TavrelOnboarding::completedKey));
}

} // namespace

class WelcomeTest : public QObject {
    Q_OBJECT
    std::unique_ptr<WindowsFixture> m_world;

    // Valid only between init and cleanup, as the fixture owns the store.
    AssistantStore *store() { return m_world->store.get(); }

private Q_SLOTS:
    void init() { m_world = std::make_unique<WindowsFixture>(); }
    void cleanup()
    {
        m_world.reset();
        BundleInfo::setForTesting(std::nullopt);
        TavrelPrivacy::shared().setLocked(false);
    }

    // The first row meets every condition; each other row changes just one of them, so a refusal
    // can come only from that one.
    void gate_data()
    {
        QTest::addColumn<QString>("bundle");
        QTest::addColumn<bool>("completedBefore");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("opens");
        QTest::newRow("shipped, first time, open") << "app.zefra.local" << false << false << true;
        QTest::newRow("another identifier") << "org.example.dev" << false << false << false;
        QTest::newRow("already seen") << "app.zefra.local" << true << false << false;
        QTest::newRow("locked at launch") << "app.zefra.local" << false << true << false;
    }
    void gate()
    {
        QFETCH(QString, bundle);
        QFETCH(bool, completedBefore);
        QFETCH(bool, locked);
        QFETCH(bool, opens);
        BundleInfo::setForTesting(BundleInfo::Values{bundle, "1.0.0", "1"});
        // Otherwise the key is left absent, as on a first start, and not stored as false.
        if (completedBefore)
            Preferences::standard().set(QString::fromLatin1(TavrelOnboarding::completedKey), true);
        TavrelPrivacy::shared().setLocked(locked);
        // Decides by itself whether to open, unlike show further down, which opens in every row.
        // Opening alone records nothing either: in the first row completed is still false
        // afterwards.
        TavrelOnboarding::presentIfNeeded(store());
        QCOMPARE(ZefraWindows::isOpen(welcomeIdentifier), opens);
        // Nothing recorded by a refusal.
        QCOMPARE(completed(), completedBefore);
        // The settings button opens it whatever the gate said.
        TavrelPrivacy::shared().setLocked(false);
        TavrelOnboarding::show(store());
        QVERIFY(ZefraWindows::isOpen(welcomeIdentifier));
    }

    void everyCloseRecordsCompletion_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Plus tard") << "later";
        QTest::newRow("Commencer") << "begin";
        QTest::newRow("close button") << "close";
    }
    void everyCloseRecordsCompletion()
    {
        QFETCH(QString, how);
        TavrelOnboarding::show(store());
        TavrelWelcomeView *view = welcome();
        QVERIFY(view);
        if (how == QLatin1String("later")) {
            view->laterButton()->click();
        } else if (how == QLatin1String("begin")) {
            // The main button ends the welcome only on the last of pages 0 to 2; before that it
            // moves on.
            view->setPage(2);
            view->mainButton()->click();
        } else {
            // Closes the window itself, past both buttons, so completion has to be recorded by the
            // closing and not by a click.
            ZefraWindows::controller(welcomeIdentifier)->window()->close();
        }
        QVERIFY(!ZefraWindows::isOpen(welcomeIdentifier));
        QVERIFY(completed());
    }

    void pagesAndReturn()
    {
        TavrelOnboarding::show(store());
        TavrelWelcomeView *view = welcome();
        QCOMPARE(view->counter()->text(), QStringLiteral("1 / 3"));
        // isVisibleTo asks whether the button would show if the view did, so the answer does not
        // depend on the window being on screen.
        QVERIFY(!view->backButton()->isVisibleTo(view));
        QCOMPARE(view->mainButton()->text(), QStringLiteral("Continuer"));
        // Return does what the main button does: page 0 becomes page 1, and the counter, which
        // starts at one, reads 2 / 3.
        QTest::keyClick(view, Qt::Key_Return);
        QCOMPARE(view->page(), 1);
        QCOMPARE(view->counter()->text(), QStringLiteral("2 / 3"));
        QVERIFY(view->backButton()->isVisibleTo(view));
        QTest::keyClick(view, Qt::Key_Return);
        QCOMPARE(view->counter()->text(), QStringLiteral("3 / 3"));
        QCOMPARE(view->mainButton()->text(), QStringLiteral("Commencer"));
        view->backButton()->click();
        QCOMPARE(view->page(), 1);
        // Reopened while open: the same window, on its current page.
        TavrelOnboarding::show(store());
        QCOMPARE(welcome(), view);
        QCOMPARE(view->page(), 1);
    }

    // The window is as tall as its tallest page: no page scrolls, and the
    // tallest leaves no empty band above the buttons. A remembered frame
    // still wins.
    void windowFitsItsTallestPage()
    {
        TavrelOnboarding::show(store());
        TavrelWelcomeView *view = welcome();
        QWidget *window = ZefraWindows::controller(welcomeIdentifier)->window();
        // The sizes are settled only once the window system has shown the window, so the measuring
        // waits for it.
        QVERIFY(QTest::qWaitForWindowExposed(window, TAVREL_TEST_WAIT_MS));
        auto *scroll = view->findChild<QScrollArea *>();
        auto *pages = view->findChild<QStackedWidget *>();
        QVERIFY(scroll && pages);
        int tallest = 0;
        for (int page = 0; page < pages->count(); ++page) {
            view->setPage(page);
            // Applies the layout at once; otherwise the scroll bar could still answer for the page
            // before.
            view->layout()->activate();
            QVERIFY2(!scroll->verticalScrollBar()->isVisible(), qPrintable(QString::number(page)));
            const QLayout *pageLayout = pages->widget(page)->layout();
            // Wrapped text grows taller as it gets narrower, so each page is measured at the width
            // it really has.
            tallest = std::max(tallest, pageLayout->totalHeightForWidth(scroll->viewport()->width()));
        }
        QVERIFY2(tallest <= scroll->viewport()->height(), qPrintable(QString::number(tallest)));
        // Twelve pixels of slack at most: with a viewport of 500, a tallest page of 490 passes and
        // one of 480 fails.
        QVERIFY2(scroll->viewport()->height() - tallest <= 12,
                 qPrintable(QStringLiteral("%1 px empty").arg(scroll->viewport()->height() - tallest)));

        ZefraWindows::close(welcomeIdentifier);
        // Written while the window is closed, so the next opening has to read it; 700 by 640 then
        // wins over the height taken from the pages.
        ZefraWindowFrame::store(welcomeIdentifier, QRect(40, 40, 700, 640));
        TavrelOnboarding::show(store());
        QCOMPARE(ZefraWindows::controller(welcomeIdentifier)->window()->size(), QSize(700, 640));
    }

    // The quick-access line names the configured key, in the interface
    // language, never a fixed one.
    void quickAccessLineNamesTheConfiguredKey_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("expected");
        // An empty stored text means that no shortcut is set, so the default key is the one shown.
        QTest::newRow("default key, French") << "fr"
                                             << ""
                                             << "Ctrl+Alt+Espace : accès rapide depuis les autres apps";
        QTest::newRow("default key, German") << "de"
                                             << ""
                                             << "Strg+Alt+Leertaste: Schnellzugriff aus anderen Apps";
        // Modifiers and named keys are translated, letters are not: Ctrl becomes Strg and K stays
        // K.
        QTest::newRow("a chosen key, German") << "de"
                                              << "Ctrl+Alt+K"
                                              << "Strg+Alt+K: Schnellzugriff aus anderen Apps";
        QTest::newRow("a chosen key, English") << "en"
                                               << "Meta+F9"
                                               << "Super+F9: quick access from other apps";
    }

    void quickAccessLineNamesTheConfiguredKey()
    {
        QFETCH(QString, language);
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
        if (!stored.isEmpty())
            Preferences::standard().set(QStringLiteral("quickAccessShortcut"), stored);
        TavrelOnboarding::show(store());
        TavrelWelcomeView *view = welcome();
        QVERIFY(view);
        QStringList lines;
        // Gathers the labels of all pages, hidden ones included, so the test need not turn to the
        // page with the line.
        for (const QLabel *label : view->findChildren<QLabel *>())
            lines.append(label->text());
        QVERIFY2(lines.contains(expected), qPrintable(lines.join(QLatin1Char('|'))));
    }

    // Without an engine that can answer, the conversation is left alone.
    void beginWithoutEngines()
    {
        m_world->availability.setStatus(ModelAvailability::Status::unavailable);
        store()->newConversation();
        // The engine list may follow the status change with some delay, so the check is repeated
        // until it is empty.
        QTRY_VERIFY(store()->availableEngines().isEmpty());
        // Taken after newConversation and compared at the end, so a conversation added or changed
        // by the last button would show up.
        const QList<Conversation> before = store()->conversations();
        TavrelOnboarding::show(store());
        TavrelWelcomeView *view = welcome();
        QCOMPARE(view->findChild<QLabel *>(QStringLiteral("availability"))->text(), store()->availabilityText());
        view->setPage(2);
        QTest::keyClick(view, Qt::Key_Return);
        QVERIFY(!ZefraWindows::isOpen(welcomeIdentifier));
        QCOMPARE(store()->conversations(), before);
    }

    void policyChosenThenLater()
    {
        TavrelOnboarding::show(store());
        TavrelWelcomeView *view = welcome();
        QComboBox *picker = view->policyPicker();
        QCOMPARE(picker->currentData().toString(), QStringLiteral("balanced"));
        picker->setCurrentIndex(picker->findData(QStringLiteral("localOnly")));
        // Selecting from code does not emit activated, so it is sent by hand as a user's choice
        // would.
        Q_EMIT picker->activated(picker->currentIndex());
        // Leaving by the later button must not undo the choice: localOnly is read back after the
        // click.
        view->laterButton()->click();
        QCOMPARE(Preferences::standard().stringValue(QStringLiteral("automaticRoutingPolicy")),
                 QStringLiteral("localOnly"));
    }
};

QTEST_MAIN(WelcomeTest)
#include "WelcomeTest.moc"
