/*
 * Checks what the store's conversation list shows and how that view reacts to searching,
 * selecting, creating and changing settings. A test writes a library through the fixture, builds
 * the store on it, drives its setters and compares titles, messages or the saved file with fixed
 * or computed results. Several tests share a seven-conversation library whose positions, dates and
 * flags the expectations rely on. Searches run both on demand and after a background fold of the
 * texts, and must give the same answers. The notifier and the window locale are process-wide, so
 * they are watched through spies and relative counts.
 */
#include "tests/store/StoreFixture.h"
#include "tests/support/PoolHold.h"

#include "Tavrel/conversations/FoldedTextCache.h"
#include "Tavrel/library/BehaviorPreset.h"
#include "Tavrel/shell/WindowLocale.h"
#include "Tavrel/sync/DataChangedNotifier.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// A library whose conversations are named after their place in the views.
struct ListWorld {
    StoreFixture world;
    Project project{QStringLiteral("Projet")};
    // Declared after the fixture, so it is destroyed before it: the store goes away while the
    // preferences and files it was built on still exist.
    std::unique_ptr<AssistantStore> store;

    // The library has to be on disk before makeStore, because the tests expect these conversations
    // in the store from the start.
    ListWorld()
    {
        world.markMigrated();
        QList<Conversation> all;
        // Position in this list matters as much as the flags: tests take conversations at index 0
        // and 2, and equal dates are listed in the order of these calls.
        auto add = [&](const QString &title, double updated, bool archived, bool trashed, bool inProject,
                       const QString &text = QString()) {
            Conversation c = StoreFixture::conversation(title);
            c.updated = updated;
            if (archived)
                c.archived = true;
            // Both trashed conversations get the same trash time, so it cannot decide their order.
            // The trash lists 7 before 6, the reverse of the order they are added in, which only
            // the update date explains.
            if (trashed)
                c.trashedAt = 5;
            if (inProject)
                c.projectID = project.id;
            // A conversation added without text gets no question and answer pair; the settings
            // test needs such an empty one at index 2.
            if (!text.isEmpty())
                c.messages = {ChatMessage(QStringLiteral("user"), QStringLiteral("question")),
                              ChatMessage(QStringLiteral("assistant"), text)};
            all.append(c);
        };
        add(QStringLiteral("active ancienne"), 1, false, false, false, QStringLiteral("Le café est prêt."));
        add(QStringLiteral("active récente"), 3, false, false, true, QStringLiteral("Il fait BEAU à Paris."));
        add(QStringLiteral("active même date A"), 2, false, false, false);
        add(QStringLiteral("active même date B"), 2, false, false, false, QStringLiteral("cafe sans accent"));
        // The text holds the micro sign U+00B5 and a Greek word ending in final sigma U+03C2, two
        // characters that lower-casing leaves alone but case folding maps to U+03BC and U+03C3.
        add(QStringLiteral("archivée"), 4, true, false, true,
            QStringLiteral("Une cellule de 5 \u00B5m et le \u03BB\u03CC\u03B3\u03BF\u03C2."));
        add(QStringLiteral("archivée et jetée"), 6, true, true, false);
        add(QStringLiteral("jetée"), 7, false, true, true, QStringLiteral("Un café décomposé : cafe\u0301."));
        world.writeLibrary(all, {project});
        store = world.makeStore();
    }

    // Titles in the order the store lists them, so a comparison checks the sorting as well as the
    // filtering.
    QStringList titles() const
    {
        QStringList result;
        for (const Conversation &c : store->visibleConversations())
            result.append(c.title);
        return result;
    }
};

} // namespace

// Qt Test runs the private slots in turn and feeds a test once per row of the slot with the same
// name plus _data. The tests build their own fixture, so a new one can be added without regard to
// their order.
class StoreListTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void visibleConversations_data();
    void visibleConversations();
    void searchCacheFollowsChanges();
    void searchFindsWhatTheFoldedTextsHold_data();
    void searchFindsWhatTheFoldedTextsHold();
    void searchTypedWhileTheFoldRuns();
    void selectKeepsDraftsPerConversation();
    void selectFallsBackToAConnectedEngine_data();
    void selectFallsBackToAConnectedEngine();
    void newConversationJoinsTheFilteredProject();
    void applySettingsMentionsTheNextAnswer();
    void interfaceLanguageFollowsDefaultInstructionsOnly();
};

void StoreListTest::visibleConversations_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("projectOnly");
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("expected");
    // Dates 3, 2, 2, 1: the two equal ones keep their library order, A before B.
    QTest::newRow("active, newest first, ties in library order")
        << "active" << false << ""
        << QStringList{QStringLiteral("active récente"), QStringLiteral("active même date A"),
                       QStringLiteral("active même date B"), QStringLiteral("active ancienne")};
    QTest::newRow("unknown mode lists the active view")
        << "autre" << false << ""
        << QStringList{QStringLiteral("active récente"), QStringLiteral("active même date A"),
                       QStringLiteral("active même date B"), QStringLiteral("active ancienne")};
    // The conversation that is both archived and trashed has the newer date, 6 against 4, and
    // would come first here if the trash flag did not win.
    QTest::newRow("archive leaves trashed ones out")
        << "archive" << false << "" << QStringList{QStringLiteral("archivée")};
    QTest::newRow("trash holds archived ones too")
        << "trash" << false << "" << QStringList{QStringLiteral("jetée"), QStringLiteral("archivée et jetée")};
    // Of the two trashed conversations only one belongs to the project.
    QTest::newRow("project filter in the trash") << "trash" << true << "" << QStringList{QStringLiteral("jetée")};
    QTest::newRow("project filter") << "active" << true << "" << QStringList{QStringLiteral("active récente")};
    QTest::newRow("search in answers, case ignored")
        << "active" << false << "beau" << QStringList{QStringLiteral("active récente")};
    // Case is folded but the accent stays, so "CAFÉ" finds "Le café est prêt." and not "cafe sans
    // accent". The next row is the opposite case.
    QTest::newRow("search in capitals") << "active" << false << "CAFÉ"
                                        << QStringList{QStringLiteral("active ancienne")};
    QTest::newRow("accents count") << "active" << false << "cafe" << QStringList{QStringLiteral("active même date B")};
    // The query spells é as e plus U+0301 while the text has the composed letter before "
    // décomposé". The trailing " d" rules out the text's other, decomposed spelling, which is
    // followed by a full stop, so a match proves that both forms are brought together.
    QTest::newRow("canonical forms are equal")
        << "trash" << false << QStringLiteral("cafe\u0301 d") << QStringList{QStringLiteral("jetée")};
    QTest::newRow("search in titles") << "active" << false << "MÊME DATE"
                                      << QStringList{QStringLiteral("active même date A"),
                                                     QStringLiteral("active même date B")};
    // The query uses Greek mu U+03BC and a capital M, the text the micro sign U+00B5 and a small
    // m; they meet only once both are case folded.
    QTest::newRow("case folding, not only lower case: micro sign")
        << "archive" << false << QStringLiteral("5 \u03BCM") << QStringList{QStringLiteral("archivée")};
    QTest::newRow("case folding, not only lower case: final sigma")
        << "archive" << false << QStringLiteral("\u039B\u038C\u0393\u039F\u03A3")
        << QStringList{QStringLiteral("archivée")};
    // Three spaces are not trimmed to an empty search, which would list the whole active view. No
    // title or message has three in a row, so nothing is found.
    QTest::newRow("blanks are a real search") << "active" << false << "   " << QStringList{};
    // The first conversation has the messages "question" and "Le café est prêt."; joined by a line
    // break they would match, so this row fails if messages are searched as one text.
    QTest::newRow("no match across two messages")
        << "active" << false << QStringLiteral("question\nle café") << QStringList{};
}

// An empty search is set too, which must filter nothing; without projectOnly the project filter
// keeps its initial state.
void StoreListTest::visibleConversations()
{
    QFETCH(QString, mode);
    QFETCH(bool, projectOnly);
    QFETCH(QString, search);
    QFETCH(QStringList, expected);
    ListWorld list;
    list.store->setHistoryMode(mode);
    if (projectOnly)
        list.store->setProjectFilter(list.project.id);
    list.store->setSearch(search);
    QCOMPARE(list.titles(), expected);
}

void StoreListTest::searchCacheFollowsChanges()
{
    ListWorld list;
    // Searching before the edit makes the store look at the old texts first, so an outdated folded
    // text would show up as a missing hit below.
    list.store->setSearch(QStringLiteral("girafe"));
    QVERIFY(list.titles().isEmpty());
    const QUuid id = list.store->conversations().first().id;
    list.store->updateConversation(id, [](Conversation &c) {
        c.messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("Une Girafe !")));
    });
    QCOMPARE(list.titles(), QStringList{QStringLiteral("active ancienne")});

    QList<Conversation> replaced = list.store->conversations();
    // The conversation keeps its id and loses only its messages, so folded texts kept by id alone
    // would still report the giraffe after the list is replaced.
    replaced.first().messages.clear();
    list.store->setConversations(replaced);
    QVERIFY(list.titles().isEmpty());
}

// The rows hold queries only. The expected titles are computed in the test from the folded texts,
// so a row's name describes the query and does not enforce a result.
void StoreListTest::searchFindsWhatTheFoldedTextsHold_data()
{
    QTest::addColumn<QString>("search");
    QTest::newRow("accented capitals") << QStringLiteral("ÉTÉ");
    QTest::newRow("accent missing") << QStringLiteral("ete");
    QTest::newRow("decomposed query") << QStringLiteral("e\u0301te\u0301");
    QTest::newRow("sharp s against ss (not folded alike)") << QStringLiteral("STRASSE");
    QTest::newRow("sharp s itself") << QStringLiteral("straße");
    QTest::newRow("ligature (not folded apart)") << QStringLiteral("fin");
    QTest::newRow("dotted capital I") << QStringLiteral("\u0130stanbul");
    QTest::newRow("Greek capitals") << QStringLiteral("\u039B\u038C\u0393\u039F\u03A3");
    QTest::newRow("Cyrillic capitals") << QStringLiteral("\u0421\u041B\u041E\u0412\u041E");
    QTest::newRow("CJK") << QStringLiteral("\u672C\u8A9E");
    QTest::newRow("emoji") << QStringLiteral("\U0001F600");
    // U+1F600 is the pair D83D DE00 in UTF-16, so this query is its first half. The last text of
    // the table also ends with that unit on its own.
    QTest::newRow("half an emoji") << QString(QChar(char16_t(0xD83D)));
    QTest::newRow("lone surrogate of a text") << QString(QChar(char16_t(0xDC00)));
    // The query is the beginning of a longer joined sequence in the text, so a hit may end in the
    // middle of what is displayed as one emoji.
    QTest::newRow("family emoji") << QStringLiteral("\U0001F468\u200D\U0001F469");
    QTest::newRow("micro sign") << QStringLiteral("5 \u00B5m");
    // No text contains U+FFFF, so the reference list is empty; a hit would mean that the search
    // had run past the end of a field.
    QTest::newRow("across two messages") << QStringLiteral("jardin\uFFFFle");
    QTest::newRow("title") << QStringLiteral("NUMÉRO");
}

// The sidebar's search on its compact folded texts lists exactly what the
// folded texts themselves hold, field by field.
void StoreListTest::searchFindsWhatTheFoldedTextsHold()
{
    QFETCH(QString, search);
    StoreFixture world;
    world.markMigrated();
    // The first string of a row is the title, the others are its messages. The last row has its
    // surrogates in the wrong order, low before high, so they form no pair.
    const QList<QStringList> texts{
        {QStringLiteral("Numéro un"), QStringLiteral("L’ÉTÉ est là"), QStringLiteral("un jardin")},
        {QStringLiteral("deux"), QStringLiteral("ete sans accent"), QStringLiteral("le jardin")},
        {QStringLiteral("trois"), QStringLiteral("Große Straße"), QStringLiteral("\uFB01n de journée")},
        {QStringLiteral("quatre"), QStringLiteral("\u0130stanbul et istanbul")},
        {QStringLiteral("cinq"), QStringLiteral("\u03BB\u03CC\u03B3\u03BF\u03C2 et \u0441\u043B\u043E\u0432\u043E")},
        {QStringLiteral("six"),
         QStringLiteral("\u65E5\u672C\u8A9E \U0001F600 \U0001F468\u200D\U0001F469\u200D\U0001F467")},
        {QStringLiteral("sept"), QStringLiteral("cellule de 5 \u03BCm"), QStringLiteral("e\u0301te\u0301")},
        {QStringLiteral("huit"), QStringLiteral("mal formé ") + QChar(char16_t(0xDC00)) + QChar(char16_t(0xD83D))},
    };
    QList<Conversation> all;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        QList<ChatMessage> messages;
        for (const QString &text : texts.at(i).mid(1))
            messages.append(ChatMessage(QStringLiteral("user"), text));
        Conversation c = StoreFixture::conversation(texts.at(i).first(), messages);
        // Dates fall from 8 to 1, so newest first is the order of the table and the listed titles
        // can be compared with the expected ones without sorting.
        c.updated = double(texts.size() - i);
        all.append(c);
    }
    world.writeLibrary(all);
    auto store = world.makeStore();

    // The reference answer: fold the query and the fields with the same function, then use a plain
    // contains. The store must agree with it however it keeps its texts.
    const QString folded = FoldedTextCache::sidebarFold(search);
    QStringList expected;
    for (const QStringList &fields : texts) {
        // Fields are tested one at a time, so a query that spans two messages does not count as
        // found.
        if (std::any_of(fields.cbegin(), fields.cend(),
                        [&](const QString &field) { return FoldedTextCache::sidebarFold(field).contains(folded); }))
            expected.append(fields.first());
    }
    store->setSearch(search);
    QStringList listed;
    for (const Conversation &c : store->visibleConversations())
        listed.append(c.title);
    QCOMPARE(listed, expected);

    // The same from the texts the background fold made.
    store.reset();
    // A second store on the same library folds before any search is made, so that the other way of
    // producing the texts is compared with the same reference.
    auto folding = world.makeStore();
    folding->foldInBackground();
    QTRY_VERIFY_WITH_TIMEOUT(!folding->isFolding(), 30000);
    folding->setSearch(search);
    listed.clear();
    for (const Conversation &c : folding->visibleConversations())
        listed.append(c.title);
    QCOMPARE(listed, expected);
}

void StoreListTest::searchTypedWhileTheFoldRuns()
{
    // More messages than a search folds on the spot while the background
    // fold runs: its first answer may be partial, the one after the fold not.
    StoreFixture world;
    world.markMigrated();
    QList<Conversation> all;
    // 4000 messages in 400 conversations. The word is in every fiftieth one, c0 to c350, which
    // makes eight hits before the edits.
    for (int i = 0; i < 400; ++i) {
        Conversation c = StoreFixture::conversation(QStringLiteral("c%1").arg(i));
        c.updated = i;
        c.messages.clear();
        for (int m = 0; m < 10; ++m)
            c.messages.append(ChatMessage(QStringLiteral("user"), i % 50 == 0 ? QStringLiteral("Où est le Phare ?")
                                                                              : QStringLiteral("texte ordinaire")));
        all.append(c);
    }
    world.writeLibrary(all, {});
    auto store = world.makeStore();
    // The fold waits for the pool until the search and the edits are in: on
    // a busy machine it could otherwise end before the search is typed.
    PoolHold pool;
    store->foldInBackground();
    // Holds only because the pool is kept busy; the spy is set up after the start of the fold, so
    // it counts from the search onwards.
    QVERIFY(store->isFolding());
    QSignalSpy listed(store.get(), &AssistantStore::listViewChanged);
    store->setSearch(QStringLiteral("phare"));
    // Changed after the fold took its snapshot: the fold's text is stale.
    store->updateConversation(all.at(120).id,
                              [](Conversation &c) { c.messages.first().text = QStringLiteral("Le phare s’allume."); });
    // All ten messages held the word, so all must change for c150 to drop out; in c120 one changed
    // message is enough to bring it in.
    store->updateConversation(all.at(150).id, [](Conversation &c) {
        for (ChatMessage &message : c.messages)
            message.text = QStringLiteral("plus rien");
    });
    // Must come before the wait: while the pool is held the fold cannot finish and the wait would
    // run into its timeout.
    pool.release();
    QTRY_VERIFY_WITH_TIMEOUT(!store->isFolding(), 60000);
    // The two edits made in between announce no list change of their own, or the count would be
    // higher.
    QCOMPARE(listed.count(), 2); // the search, then the fold's end

    QStringList titles;
    for (const Conversation &c : store->visibleConversations())
        titles.append(c.title);
    // Of the eight original hits c150 is gone and c120 has joined. Dates equal the index, so the
    // highest number comes first.
    QCOMPARE(titles, (QStringList{QStringLiteral("c350"), QStringLiteral("c300"), QStringLiteral("c250"),
                                  QStringLiteral("c200"), QStringLiteral("c120"), QStringLiteral("c100"),
                                  QStringLiteral("c50"), QStringLiteral("c0")}));
}

void StoreListTest::selectKeepsDraftsPerConversation()
{
    ListWorld list;
    AssistantStore &store = *list.store;
    const QUuid a = store.conversations().at(0).id;
    const QUuid b = store.conversations().at(2).id;
    // These values are stored in the conversation itself; selecting it must bring them into the
    // store's error, elapsed time and memory sources.
    store.updateConversation(b, [](Conversation &c) {
        c.failure = QStringLiteral("Échec précédent");
        c.duration = 2.5;
        c.memoryTitles = QStringList{QStringLiteral("souvenir")};
    });
    store.select(a);
    store.setDraft(QStringLiteral("texte de A"));
    store.setInfoMessage(QStringLiteral("note"));
    // Created after the setup edit, so it covers only the selecting and drafting below, which must
    // not announce changed data.
    QSignalSpy posted(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);

    store.select(b);
    QCOMPARE(store.draft(), QString());
    QCOMPARE(store.errorMessage(), std::optional<QString>(QStringLiteral("Échec précédent")));
    // The note belonged to the moment before the switch and goes away with it, just as B's error
    // does on the way back to A, which has no failure.
    QVERIFY(!store.infoMessage());
    QCOMPARE(store.elapsed(), std::optional<double>(2.5));
    QCOMPARE(store.memorySources(), QStringList{QStringLiteral("souvenir")});
    store.setDraft(QStringLiteral("texte de B"));

    store.select(a);
    QCOMPARE(store.draft(), QStringLiteral("texte de A"));
    QVERIFY(!store.errorMessage());
    store.select(a); // already selected: nothing changes
    QCOMPARE(store.draft(), QStringLiteral("texte de A"));
    store.select(b);
    QCOMPARE(store.draft(), QStringLiteral("texte de B"));
    QCOMPARE(posted.count(), 0);

    // The new conversation starts with an empty draft, and leaving B this way must keep B's text
    // as well.
    store.newConversation();
    QCOMPARE(store.draft(), QString());
    store.select(b);
    QCOMPARE(store.draft(), QStringLiteral("texte de B"));
}

// With a local model the selection moves to it and drops the agent. With nothing to fall back on,
// the conversation's own engine and agent stay selected.
void StoreListTest::selectFallsBackToAConnectedEngine_data()
{
    QTest::addColumn<bool>("localModelAvailable");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("agentKept");
    QTest::newRow("local model available") << true << "apple" << false;
    QTest::newRow("nothing usable") << false << "claude" << true;
}

void StoreListTest::selectFallsBackToAConnectedEngine()
{
    QFETCH(bool, localModelAvailable);
    QFETCH(QString, engine);
    QFETCH(bool, agentKept);
    StoreFixture world;
    world.markMigrated();
    // Set before the store is built, so the store starts with this status and needs no refresh.
    world.availability.setStatus(localModelAvailable ? ModelAvailability::Status::available
                                                : ModelAvailability::Status::unavailable);
    Conversation first = StoreFixture::conversation(QStringLiteral("premier"));
    Conversation claude = StoreFixture::conversation(QStringLiteral("claude"));
    claude.engine = QStringLiteral("claude");
    claude.agentID = QUuid::createUuid();
    world.writeLibrary({first, claude});
    auto store = world.makeStore();

    store->select(claude.id);
    QCOMPARE(store->engine(), engine);
    QCOMPARE(store->selectedAgentID().has_value(), agentKept);
    // The fallback changes only the store's current choice; the conversation still names its own
    // engine.
    QCOMPARE(store->conversations().at(1).engine, std::optional<QString>(QStringLiteral("claude")));
}

void StoreListTest::newConversationJoinsTheFilteredProject()
{
    ListWorld list;
    AssistantStore &store = *list.store;
    list.world.availability.setStatus(ModelAvailability::Status::unavailable);
    // The store already exists when the status changes, so it has to be told to read it again.
    store.refreshAvailability();
    store.setProjectFilter(list.project.id);
    // Creating from the trash view must switch back to the active one, or the new conversation
    // would not be in the visible list.
    store.setHistoryMode(QStringLiteral("trash"));
    store.setErrorMessage(QStringLiteral("ancienne erreur"));
    QSignalSpy posted(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);

    store.newConversation();

    const Conversation &created = store.conversations().first();
    QCOMPARE(store.selectedID(), std::optional<QUuid>(created.id));
    QCOMPARE(created.projectID, std::optional<QUuid>(list.project.id));
    QVERIFY(created.isAutomatic());
    QVERIFY(!created.engine);
    QCOMPARE(created.title, QStringLiteral("Nouvelle conversation"));
    QCOMPARE(store.historyMode(), QStringLiteral("active"));
    QCOMPARE(store.visibleConversations().first().id, created.id);
    QVERIFY(!store.errorMessage());
    QCOMPARE(store.engine(), QStringLiteral("apple")); // nothing usable
    // Saving may still be under way when newConversation returns; both the count and the file are
    // checked only after it has ended.
    store.waitForSaves();
    QCOMPARE(posted.count(), 1);
    // Decodes the file itself to prove that the new conversation reached the disk, and at the
    // front of the list as in memory.
    QCOMPARE(Library::decode(list.world.readFile(list.world.libraryPath())).conversations.first().id, created.id);
}

void StoreListTest::applySettingsMentionsTheNextAnswer()
{
    ListWorld list;
    AssistantStore &store = *list.store;
    const QUuid empty = store.conversations().at(2).id;  // no messages
    const QUuid talked = store.conversations().at(0).id; // has messages
    store.select(empty);
    // No message here: an empty conversation has no earlier answers that the new instructions
    // would differ from.
    store.applySettings();
    QVERIFY(!store.infoMessage());
    store.select(talked);
    store.setInstructions(QStringLiteral("Sois bref."));
    store.applySettings();
    QCOMPARE(store.infoMessage(), std::optional<QString>(QStringLiteral(
                                      "Les nouvelles instructions seront utilisées à la prochaine réponse.")));
    QCOMPARE(list.world.preferences().stringValue(QStringLiteral("instructions")), QStringLiteral("Sois bref."));
}

// Instructions still equal to the preset of the old language are replaced by the preset of the new
// one; text written by the user survives a language change.
void StoreListTest::interfaceLanguageFollowsDefaultInstructionsOnly()
{
    StoreFixture world;
    world.markMigrated();
    world.preferences().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    auto store = world.makeStore();
    QCOMPARE(store->instructions(), BehaviorPreset::instructions(QStringLiteral("fr")));
    // The locale is shared by the whole process, so the test compares with the revision found here
    // instead of a fixed number.
    const int revision = WindowLocale::shared().revision();
    QSignalSpy settings(store.get(), &AssistantStore::settingsChanged);

    store->setInterfaceLanguage(QStringLiteral("en"));
    QCOMPARE(store->interfaceLanguage(), QStringLiteral("en"));
    QCOMPARE(store->instructions(), BehaviorPreset::instructions(QStringLiteral("en")));
    QCOMPARE(world.preferences().stringValue(QStringLiteral("instructions")), store->instructions());
    QCOMPARE(WindowLocale::shared().revision(), revision + 1);
    // A lower bound only: the change touches several settings and the number of signals is left
    // open.
    QVERIFY(settings.count() >= 1);
    QCOMPARE(store->availabilityText(), QStringLiteral("Local model available"));

    store->setInstructions(QStringLiteral("Mes instructions"));
    // The language itself must still change and be saved, even though the custom instructions
    // stay.
    store->setInterfaceLanguage(QStringLiteral("auto"));
    QCOMPARE(world.preferences().stringValue(QStringLiteral("interfaceLanguage")), QStringLiteral("auto"));
    QCOMPARE(store->instructions(), QStringLiteral("Mes instructions"));

    // An unknown code is refused and changes nothing.
    store->setInterfaceLanguage(QStringLiteral("xx"));
    QCOMPARE(store->interfaceLanguage(), QStringLiteral("auto"));
}

// Supplies a main with a QCoreApplication, enough for the event loop that the timed waits need,
// and no GUI. The moc file is included because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(StoreListTest)
#include "StoreListTest.moc"
