/*
 * Checks two layers of text search against plain QString searches. The upper layer puts texts into
 * a FoldedTextCache, folds a query, and expects the cache entry to answer as QString::contains
 * does on each folded text. The lower layer searches raw text directly with CompactText::Needle
 * and compares it with a copy lowered unit by unit. Both layers run on UTF-16 and UTF-8, since the
 * two storage forms must give the same answers. The last tests look at the cache itself: which
 * texts get an exception copy, and what a repeated lookup under one id returns after its texts
 * change.
 */
#include "Tavrel/library/CompactText.h"
#include "Tavrel/conversations/FoldedTextCache.h"
#include "Tavrel/platform/TextUnits.h"

#include <QTest>

#include <algorithm>

// Most texts keep no folded copy: they are searched with their ASCII capitals
// lowered on the fly. Every search must find exactly what a search in the
// folded texts finds, one text at a time.
class FoldedSearchTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sameHitsAsTheFoldedTexts_data();
    void sameHitsAsTheFoldedTexts();
    void loweredMatch_data();
    void loweredMatch();
    void everyLoweredPieceIsFound();
    void ordinaryTextsKeepNoCopy_data();
    void ordinaryTextsKeepNoCopy();
    void changedTextsAreFoldedAgain();
};

namespace {

// The two UTF-16 units of U+1F600: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Used apart, each is a
// lone surrogate, which standard UTF-8 cannot express, so the UTF-8 searches need these cases as
// much as the UTF-16 ones.
const QChar highHalf(char16_t(0xD83D));
const QChar lowHalf(char16_t(0xDE00));
const QString smiley = QStringLiteral("\U0001F600"); // highHalf then lowHalf

// The reference for ASCII lowering. It touches A to Z alone, so É stays É, and it replaces units
// one for one, so length and positions are those of the source. The parameter is a copy, which
// leaves the caller's text as it was.
QString loweredByHand(QString text)
{
    for (QChar &c : text) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + 32);
    }
    return text;
}

// The texts held as a title is (UTF-16) or as a message is (UTF-8).
FoldedTextCache::Sources heldAs(const QStringList &texts, bool utf8)
{
    FoldedTextCache::Sources sources;
    for (const QString &text : texts) {
        // The type appended picks the storage form: a MessageText for UTF-8, a plain QString for
        // UTF-16.
        if (utf8)
            sources.append(MessageText(text));
        else
            sources.append(text);
    }
    return sources;
}

// One way of asking the cache. The fold must be the one the cache applies for this By value,
// because the test computes its expected text with it. The cache is borrowed, not owned.
struct FoldedForm {
    const char *name;
    FoldedTextCache *cache;
    FoldedTextCache::Fold fold;
    FoldedTextCache::By by;
};

QList<FoldedForm> foldedForms()
{
    // Static, so the pointers handed out in the list stay valid after the return and the same
    // caches serve all data rows.
    static FoldedTextCache conversations(&FoldedTextCache::lowerComposed, &FoldedTextCache::sidebarFold);
    static FoldedTextCache search(&TextUnits::fold);
    // The last form asks a cache built with a single fold for its other fold; the expected text is
    // then that single fold's.
    return {{"keyword memory", &conversations, &FoldedTextCache::lowerComposed, FoldedTextCache::By::fold},
            {"sidebar", &conversations, &FoldedTextCache::sidebarFold, FoldedTextCache::By::otherFold},
            {"search window", &search, &TextUnits::fold, FoldedTextCache::By::fold},
            {"search window, other fold asked", &search, &TextUnits::fold, FoldedTextCache::By::otherFold}};
}

} // namespace

// Rows carry no expected answer. It can differ from one fold to another, so the test works it out
// for each form.
void FoldedSearchTest::sameHitsAsTheFoldedTexts_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("query");
    QTest::newRow("ASCII capitals") << QStringList{QStringLiteral("Le Jardin"), QStringLiteral("BUDGET 2025")}
                                    << QStringLiteral("JARDIN");
    QTest::newRow("É at a sentence start")
        << QStringList{QStringLiteral("Fini. Été chaud, Élan")} << QStringLiteral("été");
    QTest::newRow("É sought in capitals") << QStringList{QStringLiteral("une école")} << QStringLiteral("ÉCOLE");
    // É and é differ by 0x20, just as ASCII cases do: C9 and E9 in UTF-16, and 89 and A9 in the
    // last UTF-8 byte. ASCII lowering must still leave É alone, so this hit has to come from the
    // folded text.
    QTest::newRow("capital É is not é with a bit set")
        << QStringList{QStringLiteral("ÉCOLE")} << QStringLiteral("école");
    QTest::newRow("À at a sentence start")
        << QStringList{QStringLiteral("Bien. À demain")} << QStringLiteral("à demain");
    QTest::newRow("decomposed accent, composed query")
        << QStringList{QStringLiteral("un cafe\u0301 noir")} << QStringLiteral("café");
    // Here the folds may disagree: once e and U+0301 are composed into é, "cafe" is no longer in
    // the text, whereas a fold that drops accents leaves it there.
    QTest::newRow("decomposed accent, bare query")
        << QStringList{QStringLiteral("un cafe\u0301 noir")} << QStringLiteral("cafe");
    QTest::newRow("decomposed capital") << QStringList{QStringLiteral("E\u0301te\u0301")} << QStringLiteral("été");
    // Unicode case folding maps the micro sign U+00B5 to the Greek mu U+03BC, while plain
    // lower-casing leaves it as it is. A text without capitals can therefore still need a folded
    // copy.
    QTest::newRow("micro sign against mu") << QStringList{QStringLiteral("5 \u00B5m")} << QStringLiteral("\u03BCm");
    QTest::newRow("micro sign sought") << QStringList{QStringLiteral("5 \u00B5m")} << QStringLiteral("\u00B5m");
    QTest::newRow("long s") << QStringList{QStringLiteral("Wachstum \u017Fehr")} << QStringLiteral("sehr");
    // Full case folding turns ß into ss, so the folded text is one unit longer than the source and
    // positions in the two no longer agree.
    QTest::newRow("sharp s") << QStringList{QStringLiteral("Stra\u00DFe")} << QStringLiteral("STRASSE");
    QTest::newRow("sharp s sought") << QStringList{QStringLiteral("Strasse")} << QStringLiteral("stra\u00DFe");
    QTest::newRow("final sigma") << QStringList{QStringLiteral("\u03BB\u03CC\u03B3\u03BF\u03C2")}
                                 << QStringLiteral("\u039B\u038C\u0393\u039F\u03A3");
    // U+212A lower-cases to a plain ASCII k. A query made of ASCII letters can thus match a text
    // through a character that ASCII lowering does not change.
    QTest::newRow("Kelvin sign") << QStringList{QStringLiteral("300 \u212A")} << QStringLiteral("k");
    QTest::newRow("dotted capital I") << QStringList{QStringLiteral("\u0130stanbul")} << QStringLiteral("istanbul");
    QTest::newRow("lone surrogate sought")
        << QStringList{QStringLiteral("a") + highHalf + QStringLiteral("b")} << QStringLiteral("a") + highHalf;
    QTest::newRow("beside a lone surrogate")
        << QStringList{QStringLiteral("Xa") + lowHalf + QStringLiteral("B")} << QString(lowHalf) + QStringLiteral("b");
    // QString::contains works on units and finds the low half inside the pair. Standard UTF-8
    // stores the pair as one four-byte sequence, so the half has no bytes of its own to look for
    // there.
    QTest::newRow("half of an emoji") << QStringList{QStringLiteral("ok ") + smiley} << QString(lowHalf);
    QTest::newRow("emoji") << QStringList{QStringLiteral("Bravo ") + smiley + QStringLiteral(" FIN")}
                           << smiley + QStringLiteral(" fin");
    QTest::newRow("CJK") << QStringList{QStringLiteral("\u65E5\u672C\u8A9E\u306E\u6587\u7AE0")}
                         << QStringLiteral("\u672C\u8A9E");
    QTest::newRow("CJK absent") << QStringList{QStringLiteral("\u65E5\u672C\u8A9E")} << QStringLiteral("\u8A9E\u65E5");
    QTest::newRow("at a text's start") << QStringList{QStringLiteral("x"), QStringLiteral("Jardin fleuri")}
                                       << QStringLiteral("jardin");
    QTest::newRow("at a text's end") << QStringList{QStringLiteral("Un grand JARDIN"), QStringLiteral("x")}
                                     << QStringLiteral("jardin");
    // Each text is searched alone: "le jar" and "din fleuri" hold "jardin" only if run together,
    // which containsAny must not do.
    QTest::newRow("only across two texts")
        << QStringList{QStringLiteral("le JAR"), QStringLiteral("DIN fleuri")} << QStringLiteral("jardin");
    QTest::newRow("across two texts with an exception")
        << QStringList{QStringLiteral("cha\u0301"), QStringLiteral("Été")} << QStringLiteral("chaété");
    // U+FFFF would match here if it served as a separator between joined texts. The next row has
    // it inside a text, where it is an ordinary unit to be found.
    QTest::newRow("noncharacter between two texts")
        << QStringList{QStringLiteral("jar"), QStringLiteral("din")} << QStringLiteral("jar\uFFFFdin");
    QTest::newRow("noncharacter within a text")
        << QStringList{QStringLiteral("Jar\uFFFFdin")} << QStringLiteral("jar\uFFFFdin");
    QTest::newRow("empty text") << QStringList{QString(), QStringLiteral("Le jardin")} << QStringLiteral("jardin");
    QTest::newRow("empty texts only") << QStringList{QString(), QString()} << QStringLiteral("a");
    QTest::newRow("no texts") << QStringList{} << QStringLiteral("a");
    QTest::newRow("longer than the text") << QStringList{QStringLiteral("jar")} << QStringLiteral("jardin");
    QTest::newRow("one character") << QStringList{QStringLiteral("X")} << QStringLiteral("x");
    // The repeated part is 17 units long, so the hit starts at unit 340 of the source, behind
    // twenty copies of É.
    QTest::newRow("long text, hit near the end")
        << QStringList{QStringLiteral("Le jardin d’Été. ").repeated(20) + QStringLiteral("Un Voyage")}
        << QStringLiteral("un voyage");
}

// The sidebar (case fold), the keyword memory (lower case) and the search
// window (case and accents) against a plain search in each folded text.
void FoldedSearchTest::sameHitsAsTheFoldedTexts()
{
    QFETCH(QStringList, texts);
    QFETCH(QString, query);
    for (const bool utf8 : {false, true}) {
        for (const FoldedForm &form : foldedForms()) {
            // A fresh id for each lookup keeps the entry from being built on the texts of an
            // earlier row or form.
            const auto entry = form.cache->lookup(QUuid::createUuid(), heldAs(texts, utf8));
            // The query goes through the same fold as the texts; a needle is matched as given and
            // is not lowered by the search.
            const QString folded = form.fold(query);
            const CompactText::Needle needle(folded);
            // One row covers eight combinations, two encodings by four forms, so a failure has to
            // name its own.
            const QByteArray where = QByteArray(form.name) + (utf8 ? ", UTF-8" : ", UTF-16");
            bool any = false;
            for (qsizetype i = 0; i < texts.size(); ++i) {
                const QString plain = form.fold(texts.at(i));
                QCOMPARE(entry->foldedText(i, form.by), plain);
                const bool holds = plain.contains(folded);
                QVERIFY2(entry->contains(needle, i, form.by) == holds, where.constData());
                any = any || holds;
            }
            // The answer for the whole entry must be the OR of the answers for its texts, hence
            // false when there are none.
            QVERIFY2(entry->containsAny(needle, form.by) == any, where.constData());
        }
    }
}

void FoldedSearchTest::loweredMatch_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("needle");
    QTest::newRow("capitals") << QStringLiteral("Le JARDIN") << QStringLiteral("le jardin");
    // The lowered text has no A to Z left, so a needle with a capital cannot match even the same
    // word. Callers must lower the needle first.
    QTest::newRow("capital needle never matches") << QStringLiteral("Le JARDIN") << QStringLiteral("JARDIN");
    QTest::newRow("É is not lowered") << QStringLiteral("ÉCOLE") << QStringLiteral("école");
    QTest::newRow("É kept") << QStringLiteral("ÉCOLE") << QStringLiteral("École");
    QTest::newRow("é alone against É") << QStringLiteral("É") << QStringLiteral("é");
    // These signs sit next to the letter ranges: @ (0x40) and [ (0x5B) enclose A to Z, ` (0x60)
    // and { (0x7B) enclose a to z. A range check off by one would turn [ into {.
    QTest::newRow("punctuation beside letters") << QStringLiteral("[A]{b}@`") << QStringLiteral("[a]{b}@`");
    QTest::newRow("brackets are not capitals") << QStringLiteral("{x}") << QStringLiteral("[x]");
    QTest::newRow("emoji") << QStringLiteral("Bravo ") + smiley << QStringLiteral("o ") + smiley;
    QTest::newRow("half of an emoji") << QStringLiteral("Bravo ") + smiley << QString(highHalf);
    QTest::newRow("lone surrogate") << QStringLiteral("A") + lowHalf + QStringLiteral("B")
                                    << QString(lowHalf) + QStringLiteral("b");
    QTest::newRow("pair made of two halves") << QString(highHalf) + highHalf + lowHalf << smiley;
    QTest::newRow("CJK") << QStringLiteral("\u65E5\u672C\u8A9E") << QStringLiteral("\u672C\u8A9E");
    // As with QString::contains, an empty needle is found in any text, the empty one included.
    QTest::newRow("empty needle") << QStringLiteral("abc") << QString();
    QTest::newRow("empty text") << QString() << QStringLiteral("a");
    QTest::newRow("both empty") << QString() << QString();
    QTest::newRow("needle equals text") << QStringLiteral("ABC") << QStringLiteral("abc");
    QTest::newRow("first and last units only") << QStringLiteral("aXXXXXXXXXXXXXXXXXXb") << QStringLiteral("ab");
    // "jxrdin" has the right first and last letters at the right distance, nine times over, before
    // the real hit at unit 63. Comparing the ends alone would give the right answer for the wrong
    // reason in longer texts, so the middle has to be checked too.
    QTest::newRow("first and last right, middle wrong")
        << QStringLiteral("Jxrdin ").repeated(9) + QStringLiteral("jardin") << QStringLiteral("jardin");
    // The text has 49 units and the needle two, so 47 is the last place where it fits, and it is
    // there. In the next row the text ends right after the y, and the z would have to be read past
    // the end.
    QTest::newRow("last position of a long text")
        << QStringLiteral("x").repeated(47) + QStringLiteral("Yz") << QStringLiteral("yz");
    QTest::newRow("one past the last position")
        << QStringLiteral("x").repeated(47) + QStringLiteral("Y") << QStringLiteral("yz");
}

// A text searched as it is, in UTF-16 and in UTF-8, against a search in its
// lowered copy.
void FoldedSearchTest::loweredMatch()
{
    QFETCH(QString, text);
    QFETCH(QString, needle);
    const bool expected = loweredByHand(text).contains(needle);
    const CompactText::Needle sought(needle);
    QCOMPARE(sought.inLowered(QStringView(text)), expected);
    // The encoded bytes are a temporary that lives until the end of the full expression, long
    // enough for the call. A view of them kept in a variable would dangle.
    QCOMPARE(sought.inLowered(QByteArrayView(CompactText::encode(text))), expected);
    QCOMPARE(CompactText::asciiLowered(text), loweredByHand(text));
    QCOMPARE(CompactText::asciiLowered(QByteArrayView(CompactText::encode(text))), loweredByHand(text));
}

// Every run of the lowered text is found at every position (the screening
// reads many positions at once), and a run with its last unit changed is
// found exactly where the lowered text holds it.
void FoldedSearchTest::everyLoweredPieceIsFound()
{
    // Mixes characters of one to four UTF-8 bytes, signs beside the letter ranges and a lone high
    // half near the end. Its 41 units give 861 pieces, some of which begin or end inside the
    // emoji.
    const QString text = QStringLiteral("Le Jardin d’ÉTÉ, ") + smiley +
                         QStringLiteral(" \u65E5\u672C ABC xyz Q[]^_`{}") + highHalf + QStringLiteral("Z");
    const QString lowered = loweredByHand(text);
    const QByteArray utf8 = CompactText::encode(text);
    for (qsizetype from = 0; from < text.size(); ++from) {
        for (qsizetype length = 1; from + length <= text.size(); ++length) {
            const QString piece = lowered.mid(from, length);
            const CompactText::Needle needle(piece);
            QVERIFY2(needle.inLowered(QStringView(text)), qPrintable(piece));
            QVERIFY2(needle.inLowered(QByteArrayView(utf8)), qPrintable(piece));
            QString changed = piece;
            // The XOR always yields another unit, but not always an absent one: a turns into @,
            // which the text lacks, while [ turns into z, which it holds. That is why the expected
            // answer is searched for and not taken to be false.
            changed[length - 1] = QChar(changed.at(length - 1).unicode() ^ 0x21);
            const CompactText::Needle other(changed);
            const bool expected = lowered.contains(changed);
            QCOMPARE(other.inLowered(QStringView(text)), expected);
            QCOMPARE(other.inLowered(QByteArrayView(utf8)), expected);
        }
    }
}

void FoldedSearchTest::ordinaryTextsKeepNoCopy_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("copied");
    QTest::newRow("capitals and accents")
        << QStringLiteral("Message 3 de la conversation, d’exemple : très bien à Paris.") << false;
    QTest::newRow("punctuation and symbols") << QStringLiteral("« Oui » — 5 € … 3 × 4 → 12") << false;
    QTest::newRow("Greek and Cyrillic lower case")
        << QStringLiteral("\u03BB\u03CC\u03B3\u03BF \u0441\u043B\u043E\u0432\u043E") << false;
    QTest::newRow("CJK") << QStringLiteral("\u65E5\u672C\u8A9E") << false;
    // Lowering É is beyond ASCII lowering, so the fold differs from it and a copy is needed. In
    // the next row it is composing e and U+0301 that makes the difference, in the last one case
    // folding µ.
    QTest::newRow("capital É") << QStringLiteral("Été") << true;
    QTest::newRow("decomposed accent") << QStringLiteral("cafe\u0301") << true;
    QTest::newRow("micro sign") << QStringLiteral("5 \u00B5m") << true;
}

// A text whose folds are its ASCII lowering keeps no copy; any other does.
void FoldedSearchTest::ordinaryTextsKeepNoCopy()
{
    QFETCH(QString, text);
    QFETCH(bool, copied);
    FoldedTextCache cache(&FoldedTextCache::lowerComposed, &FoldedTextCache::sidebarFold);
    for (const bool utf8 : {false, true}) {
        // "Titre" is plain ASCII and adds no exception, so whatever exceptions hold comes from the
        // row's text.
        const auto entry = cache.lookup(QUuid::createUuid(), heldAs({QStringLiteral("Titre"), text}, utf8));
        QCOMPARE(!entry->exceptions.isEmpty(), copied);
    }
}

// Texts changed or moved since the last lookup, or now held in the other
// form, are folded again; the others keep their copies.
void FoldedSearchTest::changedTextsAreFoldedAgain()
{
    FoldedTextCache cache(&FoldedTextCache::lowerComposed, &FoldedTextCache::sidebarFold);
    const QUuid id = QUuid::createUuid();
    const FoldedTextCache::Sources texts{QStringLiteral("Été"), MessageText(QStringLiteral("5 \u00B5m")),
                                         MessageText(QStringLiteral("Le jardin"))};
    const auto first = cache.lookup(id, texts);
    QCOMPARE(cache.lookup(id, texts), first);
    // All changes go through one id, so each lookup starts from the entry left by the one before.
    // In turn: the last text changes and gains a long s; the title loses its É; the list shrinks
    // and the micro sign moves to the front; the list grows and ends with an empty text.
    const QList<QStringList> changes{
        {QStringLiteral("Été"), QStringLiteral("5 \u00B5m"), QStringLiteral("Le JARDIN \u017F")},
        {QStringLiteral("Automne"), QStringLiteral("5 \u00B5m"), QStringLiteral("Le JARDIN \u017F")},
        {QStringLiteral("5 \u00B5m"), QStringLiteral("Automne")},
        {QStringLiteral("5 \u00B5m"), QStringLiteral("Automne"), QStringLiteral("Été"), QString()}};
    for (const QStringList &changed : changes) {
        // The title as a title is held, the rest as messages; then all as titles.
        FoldedTextCache::Sources sources = heldAs(changed, true);
        sources[0] = changed.at(0);
        for (const FoldedTextCache::Sources &held : {sources, heldAs(changed, false)}) {
            const auto entry = cache.lookup(id, held);
            // After the list has shrunk from three texts to two, nothing of the third may remain.
            QCOMPARE(entry->size(), changed.size());
            for (qsizetype i = 0; i < changed.size(); ++i) {
                QCOMPARE(entry->foldedText(i), FoldedTextCache::lowerComposed(changed.at(i)));
                QCOMPARE(entry->foldedText(i, FoldedTextCache::By::otherFold),
                         FoldedTextCache::sidebarFold(changed.at(i)));
                // The needle is the whole folded text, so it must be found; for the empty text it
                // is the empty needle, which matches as well.
                const CompactText::Needle needle(FoldedTextCache::sidebarFold(changed.at(i)));
                QVERIFY(entry->contains(needle, i, FoldedTextCache::By::otherFold));
            }
        }
    }
}

QTEST_GUILESS_MAIN(FoldedSearchTest)
#include "FoldedSearchTest.moc"
