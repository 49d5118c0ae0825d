/*
 * Checks how a search over conversations and projects finds, orders, cuts and describes its hits,
 * and what the store does when a hit is opened. The search tests build conversations in memory and
 * pass them straight to TavrelSearchIndex, without a store. The two navigation tests write a
 * library through StoreFixture, open a store on it and hand it a hit, either found by a search or
 * filled in by hand. Hits are compared by position, and the update time given to a conversation
 * decides where its hits stand.
 */
#include "tests/conversations/OperationsFixture.h"

#include "Tavrel/conversations/TavrelSearchIndex.h"

#include <QSignalSpy>

using namespace Operations;

class SearchTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void caseAndAccentsAreIgnored();
    void blankQueryGivesNothing_data();
    void blankQueryGivesNothing();
    void hitOrderAndKinds();
    void locations();
    void limitOf300();
    void aShorterLimitGivesTheFirstHits_data();
    void aShorterLimitGivesTheFirstHits();
    void excerpt_data();
    void excerpt();
    void navigateToAMessageOfTheArchive();
    void navigateToADocumentAndToAProject();
};

namespace {

// The update time is set last because it ranks the conversations in a search, the highest first.
Conversation titled(const QString &title, const QStringList &texts, double updated)
{
    QList<ChatMessage> messages;
    for (const QString &text : texts)
        messages.append(message(QStringLiteral("user"), text));
    Conversation c = StoreFixture::conversation(title, messages);
    c.updated = updated;
    return c;
}

// Comparing ids checks count, order and kind at once: a project's id starts with p-, a
// conversation's with c-, and a message's is its bare UUID.
QStringList ids(const QList<TavrelSearchHit> &hits)
{
    QStringList result;
    for (const TavrelSearchHit &hit : hits)
        result.append(hit.id);
    return result;
}

} // namespace

void SearchTest::caseAndAccentsAreIgnored()
{
    // Title and message both match, which makes two hits, and 20 against 10 puts them before the
    // other conversation, whose title does not match.
    const Conversation precomposed = titled(QStringLiteral("École"), {QStringLiteral("Rentrée à l’ÉCOLE demain")}, 20);
    const Conversation decomposed = titled(QStringLiteral("Autre"), {QStringLiteral("E\u0301cole du soir")}, 10);
    const QList<TavrelSearchHit> hits =
        TavrelSearchIndex::find(QStringLiteral("  ecole\n"), {precomposed, decomposed}, {});
    QCOMPARE(ids(hits), (QStringList{QStringLiteral("c-") + uuidText(precomposed.id),
                                     uuidText(precomposed.messages[0].id), uuidText(decomposed.messages[0].id)}));
    // Folding case and accents serves the comparison only: the excerpt shows the text as it was
    // written.
    QCOMPARE(hits.at(1).excerpt, QStringLiteral("Rentrée à l’ÉCOLE demain"));
    QCOMPARE(hits.at(2).excerpt, QStringLiteral("E\u0301cole du soir"));
    QCOMPARE(hits.at(1).messageID, precomposed.messages[0].id);
}

void SearchTest::blankQueryGivesNothing_data()
{
    QTest::addColumn<QString>("query");
    QTest::newRow("empty") << QString();
    QTest::newRow("spaces and line breaks") << QStringLiteral("  \n\t \u00A0");
    // Once accents are ignored nothing is left of this query, so it has to count as blank.
    QTest::newRow("a combining mark alone") << QStringLiteral("\u0301");
}

void SearchTest::blankQueryGivesNothing()
{
    QFETCH(QString, query);
    // The message and the project name are blanks, so a query of spaces taken literally could find
    // them.
    const Conversation c = titled(QStringLiteral("t"), {QStringLiteral(" \n ")}, 1);
    QVERIFY(TavrelSearchIndex::find(query, {c}, {Project(QStringLiteral(" "))}, true).isEmpty());
}

void SearchTest::hitOrderAndKinds()
{
    Project project(QStringLiteral("Jardin"));
    project.instructions = QStringLiteral("Des légumes.");
    // The second message does not match, so the message hits below point at 0, 2 and 3.
    Conversation older = titled(
        QStringLiteral("jardin ancien"),
        {QStringLiteral("jardin 1"), QStringLiteral("rien"), QStringLiteral("jardin 2"), QStringLiteral("jardin 3")},
        10);
    older.projectID = project.id;
    older.documents = QList<TavrelDocument>{TavrelDocument(QStringLiteral("plan.txt"), QStringLiteral("Le jardin"))};
    // The title does not match and there are no messages: this conversation is found by its
    // source, which then serves as the excerpt.
    Conversation newer = titled(QStringLiteral("Import"), {}, 20);
    newer.source = QStringLiteral("Jardin partagé");
    // The older conversation is passed first and must still come second.
    const QList<TavrelSearchHit> hits = TavrelSearchIndex::find(QStringLiteral("JARDIN"), {older, newer}, {project});
    // One project, two conversations, three messages and one document.
    QCOMPARE(hits.size(), 7);
    QCOMPARE(hits.at(0).id, QStringLiteral("p-") + uuidText(project.id));
    QCOMPARE(hits.at(0).excerpt, QStringLiteral("Des légumes."));
    QCOMPARE(hits.at(0).location, QStringLiteral("Projet"));
    QCOMPARE(hits.at(0).projectID, project.id);
    QCOMPARE(hits.at(1).id, QStringLiteral("c-") + uuidText(newer.id));
    QCOMPARE(hits.at(1).excerpt, QStringLiteral("Jardin partagé"));
    QCOMPARE(hits.at(2).id, QStringLiteral("c-") + uuidText(older.id));
    QCOMPARE(hits.at(3).messageID, older.messages[0].id);
    QCOMPARE(hits.at(4).messageID, older.messages[2].id);
    QCOMPARE(hits.at(5).messageID, older.messages[3].id);
    QCOMPARE(hits.at(5).location, QStringLiteral("Jardin"));
    const TavrelSearchHit &document = hits.at(6);
    QCOMPARE(document.title, QStringLiteral("plan.txt"));
    // A document is placed by its conversation and then its project, while the message hit above
    // names the project alone.
    QCOMPARE(document.location, QStringLiteral("jardin ancien · Jardin"));
    QCOMPARE(document.documentID, older.documents->at(0).id);
    QCOMPARE(document.conversationID, older.id);
}

void SearchTest::locations()
{
    // Archived and in the trash at once: the trash decides the location. The times 4, 3 and 2 fix
    // the order of the hits.
    Conversation trashedArchived = titled(QStringLiteral("mot"), {}, 4);
    trashedArchived.archived = true;
    trashedArchived.trashedAt = 1;
    Conversation archived = titled(QStringLiteral("mot"), {}, 3);
    archived.archived = true;
    Conversation orphan = titled(QStringLiteral("mot"), {}, 2);
    // No project with this id is passed to the search, so the location falls back to the general
    // one.
    orphan.projectID = QUuid::createUuid();
    const QList<Conversation> all{trashedArchived, archived, orphan};
    // Without the last argument the trashed conversation is left out; archived ones are found
    // either way.
    QCOMPARE(TavrelSearchIndex::find(QStringLiteral("mot"), all, {}).size(), 2);
    const QList<TavrelSearchHit> hits = TavrelSearchIndex::find(QStringLiteral("mot"), all, {}, true);
    QCOMPARE(hits.size(), 3);
    QCOMPARE(hits.at(0).location, QStringLiteral("Corbeille"));
    QCOMPARE(hits.at(1).location, QStringLiteral("Archives"));
    QCOMPARE(hits.at(2).location, QStringLiteral("Conversations"));
}

void SearchTest::limitOf300()
{
    // 101 conversations whose title and two messages match: 303 hits in all.
    QList<Conversation> conversations;
    // The update time falls as i grows, so the hits follow the order of this list.
    for (int i = 0; i < 101; ++i)
        conversations.append(
            titled(QStringLiteral("soleil %1").arg(i), {QStringLiteral("soleil"), QStringLiteral("Soleil")}, 1000 - i));
    const QList<Project> projects{Project(QStringLiteral("Soleil A")), Project(QStringLiteral("Soleil B"))};
    // Two projects and three hits for each of conversations 0 to 98 make 299, so the title of
    // conversation 99 is the 300th.
    const QList<TavrelSearchHit> hits = TavrelSearchIndex::find(QStringLiteral("soleil"), conversations, projects);
    QCOMPARE(hits.size(), 300);
    QCOMPARE(hits.at(0).id, QStringLiteral("p-") + uuidText(projects.at(0).id));
    // The conversation hit that made 300 ends the list; its messages do not fit.
    QCOMPARE(hits.last().id, QStringLiteral("c-") + uuidText(conversations.at(99).id));

    // Without projects, conversations 0 to 99 fill the limit exactly (100 × 3) and the last one
    // gives nothing.
    const QList<TavrelSearchHit> exact = TavrelSearchIndex::find(QStringLiteral("soleil"), conversations, {});
    QCOMPARE(exact.size(), 300);
    QCOMPARE(exact.last().messageID, conversations.at(99).messages.at(1).id);
}

void SearchTest::aShorterLimitGivesTheFirstHits_data()
{
    QTest::addColumn<qsizetype>("limit");
    QTest::newRow("projects only") << qsizetype(1);
    // The hits are the project, the newer title and its message, then the older title, its two
    // messages and its document. A limit of 4 therefore stops at the older title, with its
    // messages still to come.
    QTest::newRow("within a conversation's messages") << qsizetype(4);
    QTest::newRow("just before a document") << qsizetype(6);
    QTest::newRow("every hit") << qsizetype(7);
    QTest::newRow("more than there are") << qsizetype(12);
}

void SearchTest::aShorterLimitGivesTheFirstHits()
{
    // What the palette shows: the first hits of the whole search, excerpts
    // included, without making the rest.
    QFETCH(qsizetype, limit);
    Project project(QStringLiteral("Jardin"));
    Conversation older = titled(QStringLiteral("jardin ancien"),
                                {QStringLiteral("un jardin"), QStringLiteral("rien"), QStringLiteral("jardin 2")}, 10);
    older.documents = QList<TavrelDocument>{TavrelDocument(QStringLiteral("plan.txt"), QStringLiteral("Le jardin"))};
    const Conversation newer = titled(QStringLiteral("Jardin neuf"), {QStringLiteral("au jardin")}, 20);
    const QList<TavrelSearchHit> all = TavrelSearchIndex::find(QStringLiteral("jardin"), {older, newer}, {project});
    QCOMPARE(all.size(), 7);
    const QList<TavrelSearchHit> first =
        TavrelSearchIndex::findFirst(limit, QStringLiteral("jardin"), {older, newer}, {project});
    // mid() stops at the end of the list, so a limit of 12 expects the same seven hits.
    QCOMPARE(ids(first), ids(all.mid(0, limit)));
    for (qsizetype i = 0; i < first.size(); ++i)
        QCOMPARE(first.at(i).excerpt, all.at(i).excerpt);
}

void SearchTest::excerpt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("expected");
    const QString a = QStringLiteral("a");
    QTest::newRow("no match: first 180") << a.repeated(200) << "zzz" << a.repeated(180);
    QTest::newRow("no match keeps line breaks") << QStringLiteral("un\ndeux") << "zzz" << QStringLiteral("un\ndeux");
    // At most 125 characters are kept after the match, and an ellipsis marks the cut.
    QTest::newRow("match at the start") << QStringLiteral("cible") + a.repeated(300) << "cible"
                                        << QStringLiteral("cible") + a.repeated(125) + QStringLiteral("…");
    // At most 55 characters are kept before the match, so 145 of the 200 go, and 670 of the 795
    // after it.
    QTest::newRow("match 200 characters in")
        << a.repeated(200) + QStringLiteral("cible") + a.repeated(795) << "cible"
        << QStringLiteral("…") + a.repeated(55) + QStringLiteral("cible") + a.repeated(125) + QStringLiteral("…");
    // Three people held together by zero-width joiners: eight UTF-16 units that have to count as
    // one character, so that 55 whole emoji are kept and none is split.
    const QString emoji = QStringLiteral("👩‍👩‍👧");
    QTest::newRow("emoji before the match")
        << emoji.repeated(100) + QStringLiteral("ÉCOLE") + QStringLiteral("b").repeated(10) << "ecole"
        << QStringLiteral("…") + emoji.repeated(55) + QStringLiteral("ÉCOLE") + QStringLiteral("b").repeated(10);
    // Around a match the excerpt goes on one line, unlike the row without a match above.
    QTest::newRow("line feeds become spaces")
        << QStringLiteral("x\ncible\ny") << "Cible" << QStringLiteral("x cible y");
    QTest::newRow("decomposed match") << QStringLiteral("E\u0301cole") << "ecole" << QStringLiteral("E\u0301cole");
}

void SearchTest::excerpt()
{
    QFETCH(QString, text);
    QFETCH(QString, query);
    QFETCH(QString, expected);
    QCOMPARE(TavrelSearchIndex::excerpt(text, query), expected);
}

void SearchTest::navigateToAMessageOfTheArchive()
{
    StoreFixture world;
    world.markMigrated();
    Conversation active = titled(QStringLiteral("active"), {QStringLiteral("x")}, 20);
    Conversation archived = titled(QStringLiteral("archivée"), {QStringLiteral("le mot")}, 10);
    archived.archived = true;
    world.writeLibrary({active, archived});
    auto store = world.makeStore();
    store->setSearch(QStringLiteral("mot"));
    // The hit belongs to no project, so navigating has to clear this filter for the conversation
    // to show.
    store->setProjectFilter(QUuid::createUuid());
    // The title lacks the word, so the first hit is the message and carries its id.
    const TavrelSearchHit hit = TavrelSearchIndex::find(QStringLiteral("mot"), store->conversations(), {}).first();
    store->navigate(hit);
    QCOMPARE(store->search(), QString());
    QCOMPARE(store->historyMode(), QStringLiteral("archive"));
    QCOMPARE(store->projectFilter(), std::nullopt);
    QCOMPARE(store->selectedID(), archived.id);
    const TavrelSearchNavigation first = *store->searchNavigation();
    QCOMPARE(first.conversationID, archived.id);
    QCOMPARE(first.messageID, archived.messages[0].id);
    // The same hit opened twice must give a different value, so that whoever compares navigations
    // notices the second one too.
    store->navigate(hit);
    QVERIFY(*store->searchNavigation() != first);
}

void SearchTest::navigateToADocumentAndToAProject()
{
    StoreFixture world;
    world.markMigrated();
    Project project(QStringLiteral("P"));
    Conversation withDocument = titled(QStringLiteral("doc"), {}, 10);
    withDocument.documents = QList<TavrelDocument>{TavrelDocument(QStringLiteral("a.txt"), QStringLiteral("texte"))};
    world.writeLibrary({withDocument}, {project});
    auto store = world.makeStore();
    QSignalSpy documents(store.get(), &AssistantStore::documentWindowRequested);
    QSignalSpy projectWindows(store.get(), &AssistantStore::projectInstructionsWindowRequested);

    TavrelSearchHit documentHit;
    documentHit.conversationID = withDocument.id;
    documentHit.documentID = withDocument.documents->at(0).id;
    store->navigate(documentHit);
    QCOMPARE(documents.count(), 1);
    // The spy keeps the argument in a QVariant. The cast reads it in place and holds only while
    // the signal's parameter is a TavrelDocument.
    QCOMPARE(static_cast<const TavrelDocument *>(documents.at(0).at(0).constData())->name, QStringLiteral("a.txt"));

    // A deleted conversation falls through to its project.
    TavrelSearchHit gone;
    gone.conversationID = QUuid::createUuid();
    gone.projectID = project.id;
    store->navigate(gone);
    QCOMPARE(store->projectFilter(), project.id);
    QCOMPARE(projectWindows.count(), 1);
    QCOMPARE(projectWindows.at(0).at(0).toUuid(), project.id);
    QCOMPARE(documents.count(), 1);

    // A hit that names nothing still clears the search, but opens no window.
    TavrelSearchHit nothing;
    store->setSearch(QStringLiteral("x"));
    store->navigate(nothing);
    QCOMPARE(store->search(), QString());
    QCOMPARE(projectWindows.count(), 1);
}

QTEST_GUILESS_MAIN(SearchTest)
#include "SearchTest.moc"
