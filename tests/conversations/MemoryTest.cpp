/*
 * Checks the memory that answers a question with excerpts from other conversations. A question is
 * reduced to terms, messages are ranked by how many terms they hold, and at most three excerpts
 * come back in one block, with the titles they came from listed apart. The earlier tests go
 * through a store, where memory() returns the block and leaves the titles in memorySources(). The
 * later ones call KeywordMemory directly and compare build() before and after prepare(), which
 * must not change the result.
 */
#include "tests/conversations/OperationsFixture.h"

#include "Tavrel/conversations/KeywordMemory.h"

using namespace Operations;

class MemoryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void workedExample();
    void terms_data();
    void terms();
    void composedAndDecomposedFormsMatch();
    void projectScopeSelectionAndTrash();
    void capOfThreeKeepsLibraryOrder();
    void excerptStartsAtMost150CharactersBefore();
    void memoryOffStillClearsTheSources();
    void editedMessagesAreFoldedAgain();
    void indexedAheadFindsTheSame_data();
    void indexedAheadFindsTheSame();
    void changedSinceTheIndexIsReadAgain();
    void nonLatinTextsAreFound_data();
    void nonLatinTextsAreFound();
};

namespace {

// Uses the assistant role throughout, so these tests also show that answers, not just the user's
// own messages, are searched.
Conversation withMessages(const QString &title, const QStringList &texts)
{
    QList<ChatMessage> messages;
    for (const QString &text : texts)
        messages.append(message(QStringLiteral("assistant"), text));
    return StoreFixture::conversation(title, messages);
}

} // namespace

void MemoryTest::workedExample()
{
    StoreFixture world;
    world.markMigrated();
    // Holds the same words as the question, yet must not be quoted: the selected conversation is
    // left out of its own memory.
    const Conversation current = withMessages(QStringLiteral("Actuelle"), {QStringLiteral("vélo vélo fille")});
    const Conversation bike = withMessages(QStringLiteral("Vélos"), {QStringLiteral("Le vélo de ta fille est prêt.")});
    world.writeLibrary({current, bike});
    auto store = world.makeStore();
    // The store selects the first conversation of the library at start-up, and the exclusion above
    // depends on it.
    QCOMPARE(store->selectedID(), current.id);

    // Of the terms fille, réparer and vélo, the message holds two. One missing term does not rule
    // it out.
    const QString block = store->memory(QStringLiteral("Comment réparer le vélo de ma fille ?"));
    QCOMPARE(block, QStringLiteral("Conversation : Vélos\nExtrait : Le vélo de ta fille est prêt."));
    QCOMPARE(store->memorySources(), QStringList{QStringLiteral("Vélos")});
}

void MemoryTest::terms_data()
{
    QTest::addColumn<QString>("question");
    QTest::addColumn<QStringList>("expected");
    // The expected terms are listed in sorted order, because terms() sorts what it found before
    // comparing.
    QTest::newRow("worked example") << QStringLiteral("Comment réparer le vélo de ma fille ?")
                                    << QStringList{QStringLiteral("fille"), QStringLiteral("réparer"),
                                                   QStringLiteral("vélo")};
    // The typographic apostrophe splits the word into aujourd and hui, and hui is dropped.
    QTest::newRow("apostrophes split") << QStringLiteral("aujourd’hui") << QStringList{QStringLiteral("aujourd")};
    // With each word dropped, the result is an empty set rather than a fallback to the raw
    // question.
    QTest::newRow("stop words only") << QStringLiteral("Peux-tu m'aider avec ceci, pourquoi pas ?") << QStringList{};
    // These are être and très written with combining accents. They must be recognised as the same
    // stop words as their composed forms.
    QTest::newRow("decomposed stop word") << QStringLiteral("e\u0302tre tre\u0300s") << QStringList{};
    // Case is folded before duplicates are removed, so three spellings leave one term.
    QTest::newRow("duplicates collapse") << QStringLiteral("Jardin JARDIN jardin")
                                         << QStringList{QStringLiteral("jardin")};
}

void MemoryTest::terms()
{
    QFETCH(QString, question);
    QFETCH(QStringList, expected);
    // terms() gives a set with no order to rely on, hence the sort.
    QStringList found = KeywordMemory::terms(question).values();
    found.sort();
    QCOMPARE(found, expected);
}

void MemoryTest::composedAndDecomposedFormsMatch()
{
    StoreFixture world;
    world.markMigrated();
    const Conversation current = withMessages(QStringLiteral("Actuelle"), {});
    const Conversation decomposed = withMessages(QStringLiteral("NFD"), {QStringLiteral("Un ve\u0301lo rouge")});
    // "cafe" must not match inside "café" written with a combining accent.
    const Conversation split = withMessages(QStringLiteral("Café"), {QStringLiteral("Le cafe\u0301 noir")});
    world.writeLibrary({current, decomposed, split});
    auto store = world.makeStore();
    // A composed question finds the decomposed text, and the excerpt shows the text as it was
    // written, not the form used for matching.
    QCOMPARE(store->memory(QStringLiteral("Mon vélo")),
             QStringLiteral("Conversation : NFD\nExtrait : Un ve\u0301lo rouge"));
    QCOMPARE(store->memory(QStringLiteral("Un cafe")), QString());
    // The same match with both sides decomposed.
    QCOMPARE(store->memory(QStringLiteral("Un ve\u0301lo")).isEmpty(), false);
}

// Five conversations mention jardin, and the selected one belongs to project P. Only the others in
// P that are not in the trash may answer; being archived does not exclude them.
void MemoryTest::projectScopeSelectionAndTrash()
{
    StoreFixture world;
    world.markMigrated();
    Project p(QStringLiteral("P"));
    Conversation current = withMessages(QStringLiteral("Actuelle"), {QStringLiteral("jardin")});
    current.projectID = p.id;
    Conversation sameProject = withMessages(QStringLiteral("Même projet"), {QStringLiteral("jardin potager")});
    sameProject.projectID = p.id;
    Conversation archived = withMessages(QStringLiteral("Archivée"), {QStringLiteral("jardin archivé")});
    archived.projectID = p.id;
    archived.archived = true;
    Conversation trashed = withMessages(QStringLiteral("Jetée"), {QStringLiteral("jardin jeté")});
    trashed.projectID = p.id;
    trashed.trashedAt = 1;
    const Conversation outside = withMessages(QStringLiteral("Hors projet"), {QStringLiteral("jardin ailleurs")});
    world.writeLibrary({current, sameProject, archived, trashed, outside}, {p});
    auto store = world.makeStore();
    QCOMPARE(store->selectedID(), current.id);

    store->memory(QStringLiteral("jardin"));
    // The titles come sorted: Archivée stands first although Même projet comes earlier in the
    // library.
    QCOMPARE(store->memorySources(), (QStringList{QStringLiteral("Archivée"), QStringLiteral("Même projet")}));

    // Outside any project, only conversations outside any project take part.
    store->setSelectedID(outside.id);
    store->memory(QStringLiteral("jardin"));
    QCOMPARE(store->memorySources(), QStringList{});
    // With nothing selected, the scope is still the conversations without a project, but none is
    // excluded as the current one, so Hors projet now appears.
    store->setSelectedID(std::nullopt);
    store->memory(QStringLiteral("jardin"));
    QCOMPARE(store->memorySources(), QStringList{QStringLiteral("Hors projet")});
}

// Five messages match and three are kept. The one with both soupe and potiron comes first although
// it is last in the library; the rest hold one term each and follow library order.
void MemoryTest::capOfThreeKeepsLibraryOrder()
{
    StoreFixture world;
    world.markMigrated();
    const Conversation current = withMessages(QStringLiteral("Actuelle"), {});
    const Conversation first = withMessages(
        QStringLiteral("B-première"), {QStringLiteral("soupe"), QStringLiteral("soupe"), QStringLiteral("soupe")});
    // Its title sorts before B-première, so its absence from the block shows that ties are not
    // settled by title.
    const Conversation second = withMessages(QStringLiteral("A-seconde"), {QStringLiteral("soupe")});
    const Conversation best = withMessages(QStringLiteral("C-meilleure"), {QStringLiteral("soupe de potiron")});
    world.writeLibrary({current, first, second, best});
    auto store = world.makeStore();
    const QString block = store->memory(QStringLiteral("soupe potiron"));
    const QStringList entries = block.split(QStringLiteral("\n\n"));
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries.at(0), QStringLiteral("Conversation : C-meilleure\nExtrait : soupe de potiron"));
    QCOMPARE(entries.at(1), QStringLiteral("Conversation : B-première\nExtrait : soupe"));
    // The limit counts messages, not conversations, so one conversation can fill two of the three
    // places.
    QCOMPARE(entries.at(2), QStringLiteral("Conversation : B-première\nExtrait : soupe"));
    // A title is listed once however many excerpts it gave, and in sorted order, unlike the block.
    QCOMPARE(store->memorySources(), (QStringList{QStringLiteral("B-première"), QStringLiteral("C-meilleure")}));
}

void MemoryTest::excerptStartsAtMost150CharactersBefore()
{
    StoreFixture world;
    world.markMigrated();
    // One character but two UTF-16 units. An excerpt measured in units would start after 75
    // emoji's distance instead of 150, or could cut a pair in half.
    const QString emoji = QStringLiteral("🙂");
    const QString before = emoji.repeated(200);
    const QString after = QStringLiteral("x").repeated(1000);
    const Conversation current = withMessages(QStringLiteral("Actuelle"), {});
    // The word runs straight into the x characters, so this also needs a match inside a longer run
    // of letters, with the capital F folded.
    const Conversation far = withMessages(QStringLiteral("Loin"), {before + QStringLiteral("Fromage") + after});
    const Conversation near = withMessages(QStringLiteral("Près"), {emoji.repeated(10) + QStringLiteral("fromage")});
    world.writeLibrary({current, far, near});
    auto store = world.makeStore();
    const QStringList entries = store->memory(QStringLiteral("fromage")).split(QStringLiteral("\n\n"));
    QCOMPARE(entries.size(), 2);
    // 150 emoji before the word, then 550 more characters: 700 in all.
    QCOMPARE(entries.at(0), QStringLiteral("Conversation : Loin\nExtrait : ") + emoji.repeated(150) +
                                QStringLiteral("Fromage") + QStringLiteral("x").repeated(543));
    // Only 10 characters stand before the word, so the excerpt starts at the beginning of the
    // message.
    QCOMPARE(entries.at(1),
             QStringLiteral("Conversation : Près\nExtrait : ") + emoji.repeated(10) + QStringLiteral("fromage"));
}

void MemoryTest::memoryOffStillClearsTheSources()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary(
        {withMessages(QStringLiteral("Actuelle"), {}), withMessages(QStringLiteral("T"), {QStringLiteral("tomate")})});
    auto store = world.makeStore();
    // Fills the sources first; without this call, finding them empty at the end would prove
    // nothing.
    store->memory(QStringLiteral("tomate"));
    QCOMPARE(store->memorySources(), QStringList{QStringLiteral("T")});
    store->setUseMemory(false);
    // Turning memory off makes the answer empty, and the call must also clear the titles left by
    // the previous question, or they would be shown for an answer that did not use them.
    QCOMPARE(store->memory(QStringLiteral("tomate")), QString());
    QCOMPARE(store->memorySources(), QStringList{});
}

void MemoryTest::editedMessagesAreFoldedAgain()
{
    StoreFixture world;
    world.markMigrated();
    const Conversation other = withMessages(QStringLiteral("Autre"), {QStringLiteral("poireau")});
    world.writeLibrary({withMessages(QStringLiteral("Actuelle"), {}), other});
    auto store = world.makeStore();
    // Runs a search before the edit, so that any folded text kept from it is out of date
    // afterwards.
    QCOMPARE(store->memory(QStringLiteral("poireau")).isEmpty(), false);
    // Only the text changes; the conversation and the message keep their ids, so an id alone
    // cannot tell that the text must be folded again.
    store->updateConversation(other.id, [](Conversation &c) { c.messages[0].text = QStringLiteral("carotte"); });
    QCOMPARE(store->memory(QStringLiteral("poireau")), QString());
    QCOMPARE(store->memory(QStringLiteral("carotte")).isEmpty(), false);
}

void MemoryTest::indexedAheadFindsTheSame_data()
{
    QTest::addColumn<QString>("question");
    // Four messages hold both words, jardinage and jardins included, and two more hold jardin
    // alone. Only three can be kept, so both passes must settle the tie in the same way.
    QTest::newRow("more hits than kept, ties in library order") << QStringLiteral("jardin potager");
    QTest::newRow("inside a longer word") << QStringLiteral("jardinage");
    // Only "cafe sans accent" should answer to this; in the other texts the e carries an accent.
    QTest::newRow("accents count") << QStringLiteral("cafe");
    QTest::newRow("composed and decomposed") << QStringLiteral("café crème");
    // The s comes after the accent, so the term matches only if the mark is treated as part of the
    // word.
    QTest::newRow("across a combining mark") << QStringLiteral("cafe\u0301s");
    QTest::newRow("capitals") << QStringLiteral("POTAGER Jardin");
    QTest::newRow("nothing") << QStringLiteral("girafe");
    QTest::newRow("numbers and non-Latin") << QStringLiteral("2024 \u03BB\u03CC\u03B3\u03BF\u03C2");
}

// The index of words only narrows which messages are read: with it or
// without, the same block.
void MemoryTest::indexedAheadFindsTheSame()
{
    QFETCH(QString, question);
    // The second message of Un is empty and has no words, yet it still takes a place in the list.
    // The message after it must be found at its right position.
    QList<Conversation> library{
        withMessages(QStringLiteral("Un"),
                     {QStringLiteral("Le jardin"), QString(), QStringLiteral("jardinage et potager")}),
        withMessages(QStringLiteral("Deux"), {QStringLiteral("Un cafe\u0301 au jardin"), QStringLiteral("café crème")}),
        withMessages(QStringLiteral("Trois"), {QStringLiteral("potager, jardin"), QStringLiteral("cafe sans accent"),
                                               QStringLiteral("En 2024, le \u039B\u038C\u0393\u039F\u03A3.")}),
        withMessages(QStringLiteral("Quatre"), {QStringLiteral("JARDIN POTAGER"), QStringLiteral("cafe\u0301s")}),
        withMessages(QStringLiteral("Cinq"), {QStringLiteral("jardins et potagers du jardinier")}),
    };
    for (Conversation &conversation : library)
        conversation.id = QUuid::createUuid(); // never indexed before
    // This pass has to come before prepare(): once the conversations are indexed, there is no
    // unindexed result to compare with.
    const KeywordMemory::Extract read = KeywordMemory::build(question, library, std::nullopt, std::nullopt);
    KeywordMemory::prepare(library);
    const KeywordMemory::Extract indexed = KeywordMemory::build(question, library, std::nullopt, std::nullopt);
    QCOMPARE(indexed.block, read.block);
    QCOMPARE(indexed.sources, read.sources);
}

// The index is built, then a text changes under the same ids. The outdated entry must neither
// bring back poireau nor hide carotte.
void MemoryTest::changedSinceTheIndexIsReadAgain()
{
    QList<Conversation> library{withMessages(QStringLiteral("Potager"), {QStringLiteral("poireau")}),
                                withMessages(QStringLiteral("Verger"), {QStringLiteral("pommier")})};
    KeywordMemory::prepare(library);
    library[0].messages[0].text = QStringLiteral("carotte");
    QCOMPARE(KeywordMemory::build(QStringLiteral("poireau"), library, std::nullopt, std::nullopt).block, QString());
    QCOMPARE(KeywordMemory::build(QStringLiteral("carotte"), library, std::nullopt, std::nullopt).sources,
             QStringList{QStringLiteral("Potager")});
    // The untouched conversation must still be found after its neighbour's entry has gone out of
    // date.
    QCOMPARE(KeywordMemory::build(QStringLiteral("pommier"), library, std::nullopt, std::nullopt).sources,
             QStringList{QStringLiteral("Verger")});
}

void MemoryTest::nonLatinTextsAreFound_data()
{
    QTest::addColumn<QString>("question");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<QString>("firstExcerpt");
    // The question is in lower case while the text has a capital first letter, so folding has to
    // work beyond Latin letters.
    QTest::newRow("Cyrillic") << QStringLiteral("\u0441\u043B\u043E\u0432\u043E")
                              << QStringList{QStringLiteral("Cyrillique")}
                              << QStringLiteral("\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440 ! "
                                                "\u0421\u043B\u043E\u0432\u043E \u0434\u043D\u044F.");
    QTest::newRow("Greek capitals") << QStringLiteral("\u039B\u038C\u0393\u039F\u03A3")
                                    << QStringList{QStringLiteral("Grec")}
                                    << QStringLiteral("Le \u039B\u038C\u0393\u039F\u03A3 grec");
    // The question ends in ς, but the capital Σ in the text folds to σ. The two stay different
    // letters, so nothing is found.
    QTest::newRow("final sigma is not folded")
        << QStringLiteral("\u03BB\u03CC\u03B3\u03BF\u03C2") << QStringList{} << QString();
    // The text has no spaces and is one single run of letters, so the term can only be found as a
    // part of that longer word.
    QTest::newRow("CJK") << QStringLiteral("\u65E5\u672C\u8A9E\u306E\u6587\u7AE0")
                         << QStringList{QStringLiteral("Japonais")}
                         << QStringLiteral("\u65E5\u672C\u8A9E\u306E\u6587\u7AE0\u3067\u3059");
    // The emoji is no part of any term, but the excerpt keeps both emoji of the text.
    QTest::newRow("beside an emoji") << QStringLiteral("réussie \U0001F389") << QStringList{QStringLiteral("Emoji")}
                                     << QStringLiteral("Fête \U0001F389 réussie \U0001F600");
    QTest::newRow("capitals, composed and decomposed")
        << QStringLiteral("CRÈME") << QStringList{QStringLiteral("Accents"), QStringLiteral("Décomposé")}
        << QStringLiteral("L’été à Noël, crème brûlée");
    // One term is composed and the other decomposed. Both conversations hold both terms, so
    // library order puts Accents first.
    QTest::newRow("decomposed first") << QStringLiteral("brûlée cre\u0300me")
                                      << QStringList{QStringLiteral("Accents"), QStringLiteral("Décomposé")}
                                      << QStringLiteral("L’été à Noël, crème brûlée");
    // A surrogate without its pair cannot be written as an escape in a literal, so it is added as
    // a QChar. The text around it must stay searchable and the excerpt must return it unchanged.
    QTest::newRow("after a lone surrogate")
        << QStringLiteral("suite") << QStringList{QStringLiteral("Abîmé")}
        << QStringLiteral("texte abîmé ") + QChar(char16_t(0xD800)) + QStringLiteral(" suite");
    QTest::newRow("nothing") << QStringLiteral("girafe") << QStringList{} << QString();
}

// Accented, non-Latin and emoji texts, read from the compact folded texts
// and through the index of words: the same excerpts.
void MemoryTest::nonLatinTextsAreFound()
{
    QFETCH(QString, question);
    QFETCH(QStringList, sources);
    QFETCH(QString, firstExcerpt);
    QList<Conversation> library{
        withMessages(QStringLiteral("Cyrillique"),
                     {QStringLiteral("\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440 ! "
                                     "\u0421\u043B\u043E\u0432\u043E \u0434\u043D\u044F.")}),
        withMessages(QStringLiteral("Grec"), {QStringLiteral("Le \u039B\u038C\u0393\u039F\u03A3 grec")}),
        withMessages(QStringLiteral("Japonais"), {QStringLiteral("\u65E5\u672C\u8A9E\u306E\u6587\u7AE0\u3067\u3059")}),
        withMessages(QStringLiteral("Emoji"), {QStringLiteral("Fête \U0001F389 réussie \U0001F600")}),
        withMessages(QStringLiteral("Accents"), {QStringLiteral("L’été à Noël, crème brûlée")}),
        withMessages(QStringLiteral("Décomposé"), {QStringLiteral("cre\u0300me bru\u0302le\u0301e")}),
        withMessages(QStringLiteral("Abîmé"),
                     {QStringLiteral("texte abîmé ") + QChar(char16_t(0xD800)) + QStringLiteral(" suite")}),
    };
    for (Conversation &conversation : library)
        conversation.id = QUuid::createUuid(); // never indexed before
    const KeywordMemory::Extract read = KeywordMemory::build(question, library, std::nullopt, std::nullopt);
    QCOMPARE(read.sources, sources);
    // Rows that find nothing have no first excerpt to check.
    if (!sources.isEmpty()) {
        // Only the start is compared, because a second excerpt may follow. Taking the first title
        // works although titles are sorted and excerpts ranked: in the rows with two sources,
        // Accents leads both orders.
        QVERIFY2(read.block.startsWith(QStringLiteral("Conversation : ") + sources.first() +
                                       QStringLiteral("\nExtrait : ") + firstExcerpt),
                 qPrintable(read.block));
    }
    // From here on the same question is answered through the index, and must give the result
    // already checked above.
    KeywordMemory::prepare(library);
    const KeywordMemory::Extract indexed = KeywordMemory::build(question, library, std::nullopt, std::nullopt);
    QCOMPARE(indexed.block, read.block);
    QCOMPARE(indexed.sources, read.sources);
}

QTEST_GUILESS_MAIN(MemoryTest)
#include "MemoryTest.moc"
