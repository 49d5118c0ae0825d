/*
 * Checks how the stored touch choice and the presence of a touch screen decide the sizes of rows,
 * buttons and small targets. For each test, init registers a general page that holds the real
 * touch picker next to sample controls; the window tests then open the settings and measure them.
 * Large means rows and targets of 44 pixels, compact means rows of 26 and targets of 28.
 */
#include "Tavrel/library/ChatMessage.h"
#include "Tavrel/routing/widgets/AutomaticRouteDetail.h"
#include "Tavrel/services/TavrelTouchChoice.h"
#include "Tavrel/services/widgets/TavrelTouchLayout.h"
#include "Tavrel/services/widgets/TavrelTouchPreferences.h"
#include "Tavrel/settings/widgets/SettingsPages.h"
#include "Tavrel/settings/widgets/ZefraSettingsView.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "tests/windows/WindowsFixture.h"

#include <QComboBox>
#include <QListWidget>
#include <QPointingDevice>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

namespace {

// A page with the touch choice, a plain button and the route explanation
// icon, the small target the conversation shows.
QWidget *touchPage()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->addWidget(new TavrelTouchPreferences);
    auto *button = new QPushButton(QStringLiteral("Bouton"));
    button->setObjectName(QStringLiteral("plainButton"));
    layout->addWidget(button);
    layout->addWidget(new AutomaticRouteDetail(ChatMessage(QStringLiteral("assistant"), QStringLiteral("Réponse"))));
    return page;
}

ZefraSettingsView *settingsView()
{
    ZefraWindowController *controller = ZefraWindows::controller(QStringLiteral("settings"));
    return controller ? controller->window()->findChild<ZefraSettingsView *>() : nullptr;
}

int firstRowHeight(QListWidget *list)
{
    return list->visualItemRect(list->item(0)).height();
}

} // namespace

class TouchLayoutTest : public QObject {
    Q_OBJECT
    std::unique_ptr<WindowsFixture> m_world;

private Q_SLOTS:
    // Done once for the whole run, before any window exists; the tests below rely on it.
    void initTestCase() { TavrelTouchLayout::install(); }
    void init()
    {
        m_world = std::make_unique<WindowsFixture>();
        SettingsPages::clear();
        // General is the default section, so opening the settings without naming one shows this
        // page.
        SettingsPages::registerPage(SettingsSection::general, [](AssistantStore *) { return touchPage(); });
    }
    void cleanup()
    {
        m_world.reset();
        SettingsPages::clear();
    }

    void sizes_data()
    {
        QTest::addColumn<QJsonValue>("stored"); // undefined: absent
        QTest::addColumn<bool>("touchScreen");
        QTest::addColumn<bool>("large");
        QTest::newRow("absent, no touch screen") << QJsonValue(QJsonValue::Undefined) << false << false;
        QTest::newRow("absent, touch screen") << QJsonValue(QJsonValue::Undefined) << true << true;
        QTest::newRow("automatic, no touch screen") << QJsonValue("automatic") << false << false;
        QTest::newRow("automatic, touch screen") << QJsonValue("automatic") << true << true;
        QTest::newRow("always, no touch screen") << QJsonValue("always") << false << true;
        QTest::newRow("compact, touch screen") << QJsonValue("compact") << true << false;
        // A stored value that is not understood counts as compact even with a touch screen, unlike
        // an absent one, which acts as automatic.
        QTest::newRow("unknown text, touch screen") << QJsonValue("huge") << true << false;
        QTest::newRow("a number, touch screen") << QJsonValue(1) << true << false;
    }
    void sizes()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(bool, touchScreen);
        QFETCH(bool, large);
        // Undefined means that the key must not be there, so it is removed and not stored.
        if (stored.isUndefined())
            Preferences::standard().remove(TavrelTouchChoice::preferenceKey());
        else
            Preferences::standard().set(TavrelTouchChoice::preferenceKey(), stored);
        // Made before the window opens so that the first layout already finds it, and destroyed at
        // the end of the row so that it does not carry over into the next one.
        std::unique_ptr<QPointingDevice> device(touchScreen ? QTest::createTouchDevice() : nullptr);

        ZefraWindows::settings(m_world->store.get());
        ZefraSettingsView *view = settingsView();
        QVERIFY(view);
        QCOMPARE(TavrelTouchLayout::touch(view), large);
        QCOMPARE(firstRowHeight(view->sidebar()), large ? 44 : 26);
        auto *target = view->page()->findChild<AutomaticRouteDetail *>();
        QVERIFY(target->width() >= (large ? 44 : 28) && target->height() >= (large ? 44 : 28));
        QCOMPARE(target->minimumSize(), large ? QSize(44, 44) : QSize(28, 28));
        auto *button = view->page()->findChild<QPushButton *>(QStringLiteral("plainButton"));
        // Works both ways: with large false the button has to stay below largeControl, so a
        // compact layout that grew would fail too.
        QCOMPARE(button->sizeHint().height() >= TavrelTouchLayout::largeControl, large);
    }

    // A choice made in the settings reaches every open window at once,
    // without reopening it.
    void choiceAppliesToEveryWindow()
    {
        Preferences::standard().set(TavrelTouchChoice::preferenceKey(), QStringLiteral("compact"));
        QPointer<QListWidget> other;
        ZefraWindows::open(QStringLiteral("other"), QStringLiteral("Autre"), [&other] {
            auto *list = new QListWidget;
            list->addItem(QStringLiteral("ligne"));
            // The callback ignores the value it gets and asks tavrelTouchRow for the height again.
            // Nothing else here sets the size hint, so the 26 checked below shows that it ran once
            // before any change. The row is added first because the callback reaches for item 0.
            tavrelFollowTouch(list, [list](bool) { list->item(0)->setSizeHint(QSize(1, tavrelTouchRow(list))); });
            other = list;
            return list;
        });
        ZefraWindows::settings(m_world->store.get());
        ZefraSettingsView *view = settingsView();
        QCOMPARE(firstRowHeight(view->sidebar()), 26);
        QCOMPARE(other->item(0)->sizeHint().height(), 26);

        auto *picker = view->page()->findChild<QComboBox *>(QStringLiteral("touchLayoutPicker"));
        QCOMPARE(picker->currentData().toString(), QStringLiteral("compact"));
        picker->setCurrentIndex(picker->findData(QStringLiteral("always")));
        // setCurrentIndex does not emit activated, which Qt keeps for a user's choice, so the
        // signal is sent by hand to act as one.
        Q_EMIT picker->activated(picker->currentIndex());

        QCOMPARE(Preferences::standard().stringValue(TavrelTouchChoice::preferenceKey()), QStringLiteral("always"));
        // Read with no wait and no reopening: both windows must have gone from 26 to 44 by the
        // time the signal returns.
        QCOMPARE(firstRowHeight(view->sidebar()), 44);
        QCOMPARE(other->item(0)->sizeHint().height(), 44);
        auto *button = view->page()->findChild<QPushButton *>(QStringLiteral("plainButton"));
        QVERIFY(button->sizeHint().height() >= TavrelTouchLayout::largeControl);
    }

    // Outside any window root the compact sizes hold.
    void outsideAnyWindow()
    {
        // The large choice is stored on purpose, so the compact sizes below can come only from the
        // widget having no window root.
        Preferences::standard().set(TavrelTouchChoice::preferenceKey(), QStringLiteral("always"));
        QWidget loose;
        QCOMPARE(tavrelTouchRow(&loose), 26);
        QCOMPARE(tavrelTouchTarget(&loose), QSize(28, 28));
    }
};

QTEST_MAIN(TouchLayoutTest)
#include "TouchLayoutTest.moc"
