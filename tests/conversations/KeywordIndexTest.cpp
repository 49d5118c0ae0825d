// The keyword memory's index of words: how texts split into words, and the
// one id each word keeps however many words come after it.

#include "Tavrel/conversations/KeywordIndex.h"

#include <QTest>

namespace {

// Gives each text its own user message, so a word's place can be told by message as well as by
// text.
Conversation conversationSaying(const QStringList &texts)
{
    Conversation conversation;
    for (const QString &text : texts)
        conversation.messages.append(ChatMessage(QStringLiteral("user"), text));
    return conversation;
}

// Copies the ids out in the entry's own order. A word found in two messages appears twice, with
// the same id.
QList<quint32> wordIds(const KeywordIndex::Entry &entry)
{
    QList<quint32> ids;
    for (const quint32 word : entry.words)
        ids.append(word);
    return ids;
}

} // namespace

class KeywordIndexTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void wordsAreRunsOfLettersMarksAndNumbers_data();
    void wordsAreRunsOfLettersMarksAndNumbers();
    void aWordKeepsItsIdAsTheIndexGrows();
};

void KeywordIndexTest::wordsAreRunsOfLettersMarksAndNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("words");
    // The hyphen, the underscore and the ampersand split words like a space does, so r&d gives r
    // and d. Case is kept.
    QTest::newRow("ASCII words and punctuation")
        << "Budget 2024: voyage_à-Paris, (r&d) ^x` ~y|z" << QStringList{"Budget", "2024", "voyage", "à", "Paris",
                                                                        "r", "d", "x", "y", "z"};
    // A long run of separators gives no empty word between a and b.
    QTest::newRow("every ASCII sign between words")
        << QString::fromLatin1("a!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~b") << QStringList{"a", "b"};
    QTest::newRow("controls and spaces") << QString::fromUtf8("un\tdeux\ntrois\u00a0quatre") // no-break space
                                         << QStringList{"un", "deux", "trois", "quatre"};
    // ª is a letter and ½ and ² are numbers in Unicode, so each belongs to a word although none is
    // ASCII.
    QTest::newRow("letters past ASCII") << QString::fromUtf8("ªbc ÉTÉ façade ½ ²") << QStringList{"ªbc", "ÉTÉ", "façade",
                                                                                                 "½", "²"};
    // Words come back in the form they were written: the accent is neither split off nor composed
    // with its letter.
    QTest::newRow("a combining mark stays in its word") << QString::fromUtf8("cafe\u0301 noe\u0308l")
                                                        << QStringList{QString::fromUtf8("cafe\u0301"),
                                                                       QString::fromUtf8("noe\u0308l")};
    // Each of these letters takes two UTF-16 units. Judged one unit at a time, neither half would
    // be a letter and the word would be lost.
    QTest::newRow("letters beyond the first plane") << QString::fromUtf8("𝐀𝐁 𐐷x") << QStringList{"𝐀𝐁", "𐐷x"};
}

void KeywordIndexTest::wordsAreRunsOfLettersMarksAndNumbers()
{
    QFETCH(QString, text);
    QFETCH(QStringList, words);
    QStringList found;
    // words() yields views, so each is copied into a string of its own for the comparison.
    for (QStringView word : KeywordIndex::words(text))
        found.append(word.toString());
    QCOMPARE(found, words);
}

void KeywordIndexTest::aWordKeepsItsIdAsTheIndexGrows()
{
    KeywordIndex &index = KeywordIndex::shared();
    const Conversation first = conversationSaying({QStringLiteral("lanterne phare"), QStringLiteral("phare")});
    index.prepare(first);
    const auto firstEntry = index.find(first);
    QVERIFY(firstEntry);
    const QList<quint32> firstIds = wordIds(*firstEntry);
    // The three are lanterne and phare in the first message and phare again in the second: three
    // items, but two different ids.
    QCOMPARE(firstIds.size(), 3); // each (message, word) once

    // Enough new words for the index's lists to move their items many times.
    QStringList many;
    // Gives mot0 to mot19999, all joined into one message below.
    for (int i = 0; i < 20000; ++i)
        many.append(QStringLiteral("mot%1").arg(i));
    const Conversation crowd = conversationSaying({many.join(QLatin1Char(' '))});
    index.prepare(crowd);

    // The same two words in reverse order must get their old ids back, not new ones.
    const Conversation again = conversationSaying({QStringLiteral("phare lanterne")});
    index.prepare(again);
    const auto againEntry = index.find(again);
    QVERIFY(againEntry);
    QList<quint32> againIds = wordIds(*againEntry);
    std::sort(againIds.begin(), againIds.end());
    // The first two items come from the first message and so stand for two different words; the
    // third would only repeat one. Both lists are sorted because the order of the words differs
    // between the texts.
    QList<quint32> expected{firstIds.at(0), firstIds.at(1)};
    std::sort(expected.begin(), expected.end());
    QCOMPARE(againIds, expected);

    // Each word is known once: a keyword's bits fall on that word's id alone.
    const KeywordIndex::Bits bits = index.keywordBits({QStringLiteral("lanterne")});
    // Counts the words whose bits are not zero. Had lanterne been added again under a second id,
    // the count would be 2.
    qsizetype marked = 0;
    for (const quint64 set : bits.ofWord)
        marked += set ? 1 : 0;
    QCOMPARE(marked, 1);
}

QTEST_GUILESS_MAIN(KeywordIndexTest)
#include "KeywordIndexTest.moc"
