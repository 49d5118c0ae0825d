/*
 * Checks which strings ConversationLink::parse takes as a link to a conversation, and what
 * MainView::openLink does with such a link. Both tests are data-driven: Qt Test runs the slot once
 * per row that its _data slot has filled in. The window test puts an older conversation and a
 * finished scheduled run on disk, builds the store and the view on them, then opens a link that
 * carries the run's id. An accepted link brings the run in as a conversation and selects it; a
 * refused one leaves the older conversation selected.
 */
#include "tests/store/StoreFixture.h"

#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/schedule/ConversationLink.h"
#include "Tavrel/schedule/ScheduleRepository.h"

#include <QApplication>
#include <QTest>

// Lets QTest::addColumn and QFETCH carry the optional, where an empty value means that the link is
// refused.
Q_DECLARE_METATYPE(std::optional<QUuid>)

class ConversationLinkTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parse_data();
    void parse();
    void mainViewOpensTheNotifiedConversation_data();
    void mainViewOpensTheNotifiedConversation();
};

namespace {

const QUuid known = QUuid(QStringLiteral("{0E4B1C49-5C1E-4C43-9F2A-6F0D8D1B2C3A}"));
// The same id as above without braces, the form that the accepted links carry.
const QString text = QStringLiteral("0E4B1C49-5C1E-4C43-9F2A-6F0D8D1B2C3A");

} // namespace

void ConversationLinkTest::parse_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<std::optional<QUuid>>("expected");

    const std::optional<QUuid> none;
    QTest::newRow("tavrel") << "tavrel://conversation/" + text << std::optional<QUuid>(known);
    QTest::newRow("zefra") << "zefra://conversation/" + text << std::optional<QUuid>(known);
    QTest::newRow("slashes around") << "tavrel://conversation//" + text + "/" << std::optional<QUuid>(known);
    QTest::newRow("lower-case id") << "tavrel://conversation/" + text.toLower() << std::optional<QUuid>(known);
    // Round trip: what url() builds, parse() has to read back to the same id.
    QTest::newRow("built link") << ConversationLink::url(known) << std::optional<QUuid>(known);
    QTest::newRow("braced id") << "tavrel://conversation/{" + text + "}" << none;
    // Keeps 30 of the 36 characters, so the last group of the id is cut short.
    QTest::newRow("short id") << "tavrel://conversation/" + text.left(30) << none;
    QTest::newRow("no id") << QStringLiteral("tavrel://conversation/") << none;
    QTest::newRow("two segments") << "tavrel://conversation/" + text + "/x" << none;
    // QUrl lower-cases scheme and host when it parses, so a check made only on its result would
    // let this row and the next one through.
    QTest::newRow("upper-case host") << "tavrel://Conversation/" + text << none;
    QTest::newRow("upper-case scheme") << "TAVREL://conversation/" + text << none;
    QTest::newRow("other host") << "tavrel://widget/" + text << none;
    QTest::newRow("host prefix") << "tavrel://conversations/" + text << none;
    QTest::newRow("query") << "tavrel://conversation/" + text + "?open=1" << none;
    QTest::newRow("fragment") << "tavrel://conversation/" + text + "#x" << none;
    QTest::newRow("port") << "tavrel://conversation:80/" + text << none;
    QTest::newRow("user") << "tavrel://me@conversation/" + text << none;
    QTest::newRow("other scheme") << "https://conversation/" + text << none;
}

void ConversationLinkTest::parse()
{
    QFETCH(QString, link);
    QFETCH(std::optional<QUuid>, expected);
    QCOMPARE(ConversationLink::parse(link), expected);
}

void ConversationLinkTest::mainViewOpensTheNotifiedConversation_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("resetting");
    QTest::addColumn<bool>("opens");

    QTest::newRow("the run's link") << "tavrel://conversation/" + text << false << true;
    // Same link as the row above, so the refusal can only come from the reset.
    QTest::newRow("during a reset") << "tavrel://conversation/" + text << true << false;
    QTest::newRow("braced id") << "tavrel://conversation/{" + text + "}" << false << false;
    QTest::newRow("query") << "tavrel://conversation/" + text + "?x" << false << false;
}

void ConversationLinkTest::mainViewOpensTheNotifiedConversation()
{
    QFETCH(QString, link);
    QFETCH(bool, resetting);
    QFETCH(bool, opens);
    StoreFixture fixture;
    fixture.markMigrated();
    Conversation older = StoreFixture::conversation(QStringLiteral("Ancienne"));
    fixture.writeLibrary({older});
    ScheduledResult result;
    result.id = known;
    result.taskID = QUuid::createUuid();
    result.name = QStringLiteral("Météo du matin");
    result.prompt = QStringLiteral("Quel temps ?");
    result.text = QStringLiteral("Beau temps.");
    result.engine = QStringLiteral("apple");
    result.completedAt = 800000000;
    ScheduleRepository::saveResult(result, fixture.xdg.dataFolder());
    auto store = fixture.makeStore();
    MainView view(*store, nullptr);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, TAVREL_TEST_WAIT_MS));
    // Gives a refused link a selection to leave alone, which the last check compares.
    store->select(older.id);
    if (resetting)
        Async::detach(store->prepareForReset());

    view.openLink(link);

    // The imported conversation bears the run's id. The checks follow openLink directly, so import
    // and selection must be done when it returns.
    const bool imported = std::any_of(store->conversations().cbegin(), store->conversations().cend(),
                                      [](const Conversation &conversation) { return conversation.id == known; });
    QCOMPARE(imported, opens);
    QCOMPARE(store->selectedID(), std::optional<QUuid>(opens ? known : older.id));
}

QTEST_MAIN(ConversationLinkTest)

#include "ConversationLinkTest.moc"
