/*
 * Checks that text packed into bytes by CompactText decodes unchanged and can be searched without
 * decoding. The expected hits are not written down: QString::contains on the original text gives
 * them, and Needle on the encoded bytes must agree. addTexts supplies the same difficult texts to
 * the round trip and to the exhaustive search, including surrogate halves that plain UTF-8 cannot
 * represent. The last test goes through FoldedTextCache, comparing each stored text with a direct
 * call of the folding function.
 */
#include "Tavrel/library/CompactText.h"
#include "Tavrel/conversations/FoldedTextCache.h"

#include <QTest>

// Folded texts are kept in UTF-8; every search on them must find exactly
// what a search on the UTF-16 text finds.
class CompactTextTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void roundTrip_data();
    void roundTrip();
    void sameHitsAsInUtf16_data();
    void sameHitsAsInUtf16();
    void everyPieceIsFound_data();
    void everyPieceIsFound();
    void foldedTextsComeBackWhole();
};

namespace {

// The two halves of U+1F600: less 0x10000 it is 0xF600, whose upper ten bits, 0x3D, give D83D and
// whose lower ten, 0x200, give DE00.
const QChar high(char16_t(0xD83D));
const QChar low(char16_t(0xDE00));
const QString emoji = QStringLiteral("\U0001F600"); // high then low
const QChar noncharacter(char16_t(0xFFFF));

// Adds the column as well as the rows, so a data function that calls it must not declare "text"
// again.
void addTexts()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("ASCII") << QStringLiteral("Le jardin, 2024 !");
    QTest::newRow("accents") << QStringLiteral("Être prêt à l’été : ça déçoit ?");
    QTest::newRow("decomposed") << QStringLiteral("cafe\u0301 cre\u0300me");
    QTest::newRow("Greek and Cyrillic") << QStringLiteral(
        "\u03BB\u03CC\u03B3\u03BF\u03C2 \u0441\u043B\u043E\u0432\u043E");
    QTest::newRow("CJK") << QStringLiteral("\u65E5\u672C\u8A9E\u306E\u6587\u7AE0");
    QTest::newRow("emoji") << QStringLiteral("Bravo ") + emoji +
                                  QStringLiteral(" \U0001F468\u200D\U0001F469\u200D\U0001F467 fin");
    QTest::newRow("noncharacters") << QStringLiteral("a\uFFFFb\uFFFEc") + noncharacter;
    QTest::newRow("nul") << QString(QChar(0)) + QStringLiteral("x") + QChar(0);
    QTest::newRow("lone high surrogate") << QStringLiteral("a") + high + QStringLiteral("b");
    QTest::newRow("lone low surrogate") << QStringLiteral("a") + low + QStringLiteral("b");
    QTest::newRow("pair reversed") << QString(low) + high;
    QTest::newRow("high at the end") << QStringLiteral("fin") + high;
    QTest::newRow("low at the start") << low + QStringLiteral("début");
    // Of the three highs in a row only the last belongs to the low after it; the first two must
    // stay lone.
    QTest::newRow("two highs then a pair") << QString(high) + high + emoji;
}

} // namespace

void CompactTextTest::roundTrip_data()
{
    addTexts();
}

void CompactTextTest::roundTrip()
{
    QFETCH(QString, text);
    const QByteArray bytes = CompactText::encode(text);
    // This must hold for lone halves too, where toUtf8 would put a replacement character and lose
    // the original unit.
    QCOMPARE(CompactText::decode(bytes), text);
    // Without lone halves the bytes must be ordinary UTF-8. Noncharacters such as U+FFFF count as
    // valid, so they are held to this as well.
    if (text.isValidUtf16())
        QCOMPARE(bytes, text.toUtf8());
}

void CompactTextTest::sameHitsAsInUtf16_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("needle");
    QTest::newRow("accent") << QStringLiteral("un café noir") << QStringLiteral("café");
    QTest::newRow("accent missing") << QStringLiteral("un café noir") << QStringLiteral("cafe");
    // No normalisation takes place: "é" as one unit does not match "e" followed by U+0301, while
    // the next row's bare "cafe" does.
    QTest::newRow("composed against decomposed") << QStringLiteral("un cafe\u0301") << QStringLiteral("café");
    QTest::newRow("base letter of a decomposed one") << QStringLiteral("un cafe\u0301") << QStringLiteral("cafe");
    QTest::newRow("Greek") << QStringLiteral("le \u03BB\u03CC\u03B3\u03BF\u03C2") << QStringLiteral("\u03CC\u03B3");
    QTest::newRow("CJK") << QStringLiteral("\u65E5\u672C\u8A9E") << QStringLiteral("\u672C\u8A9E");
    QTest::newRow("CJK absent") << QStringLiteral("\u65E5\u672C\u8A9E") << QStringLiteral("\u8A9E\u672C");
    QTest::newRow("emoji") << QStringLiteral("ok ") + emoji << emoji;
    // The emoji is the four bytes F0 9F 98 80, in which neither half appears by itself, so a
    // simple byte search would miss what UTF-16 finds.
    QTest::newRow("half of an emoji, high") << QStringLiteral("ok ") + emoji << QString(high);
    QTest::newRow("half of an emoji, low") << QStringLiteral("ok ") + emoji << QString(low);
    QTest::newRow("a letter and half an emoji") << QStringLiteral(" ") + emoji << QStringLiteral(" ") + high;
    QTest::newRow("lone surrogate found alone") << QStringLiteral("a") + high + QStringLiteral("b") << QString(high);
    // The last two units form a pair even though they were added separately, so the emoji is found
    // at index 1.
    QTest::newRow("pair made of two lone halves") << QString(high) + high + low << emoji;
    QTest::newRow("emoji against its reversed halves") << QString(low) + high << emoji;
    QTest::newRow("separator") << QStringLiteral("a") + noncharacter + QStringLiteral("b")
                               << QStringLiteral("a") + noncharacter;
    QTest::newRow("separator absent") << QStringLiteral("a b") << QString(noncharacter);
    // QString finds an empty needle in any text, so Needle has to report a hit too.
    QTest::newRow("empty needle") << QStringLiteral("abc") << QString();
    QTest::newRow("empty text") << QString() << QStringLiteral("a");
}

void CompactTextTest::sameHitsAsInUtf16()
{
    QFETCH(QString, text);
    QFETCH(QString, needle);
    QCOMPARE(CompactText::Needle(needle).in(CompactText::encode(text)), text.contains(needle));
}

void CompactTextTest::everyPieceIsFound_data()
{
    addTexts();
}

// Every run of UTF-16 units of the text (halves of pairs included) is found
// where the text holds it, and nowhere else among the other texts.
void CompactTextTest::everyPieceIsFound()
{
    QFETCH(QString, text);
    const QByteArray bytes = CompactText::encode(text);
    // The third text holds both halves with an "x" between them, so a half must be found there but
    // the whole emoji must not.
    const QStringList others{QStringLiteral("Être prêt"), emoji + emoji, QString(high) + QStringLiteral("x") + low,
                             QStringLiteral("\u65E5\u672C"), QStringLiteral("cafe\u0301")};
    // All start and length pairs are tried: three units give six pieces, and the empty text gives
    // none.
    for (qsizetype from = 0; from < text.size(); ++from) {
        for (qsizetype length = 1; from + length <= text.size(); ++length) {
            const QString piece = text.mid(from, length);
            const CompactText::Needle needle(piece);
            QVERIFY2(needle.in(bytes), qPrintable(piece));
            for (const QString &other : others)
                QCOMPARE(needle.in(CompactText::encode(other)), other.contains(piece));
        }
    }
}

// The cache gives each folded text back whole, second fold included.
void CompactTextTest::foldedTextsComeBackWhole()
{
    // The empty text in the middle must keep its place, or the indexes of the texts after it would
    // shift.
    const QStringList texts{QStringLiteral("Le CAFÉ"), QString(), QStringLiteral("5 \u00B5m ") + emoji,
                            QStringLiteral("x") + high, QStringLiteral("\u039B\u038C\u0393\u039F\u03A3")};
    FoldedTextCache cache(&FoldedTextCache::lowerComposed, &FoldedTextCache::sidebarFold);
    // A random identifier cannot already be in the new cache, so this lookup has to fold the texts
    // itself.
    const auto entry = cache.lookup(QUuid::createUuid(), FoldedTextCache::Sources(texts.cbegin(), texts.cend()));
    QCOMPARE(entry->size(), texts.size());
    for (qsizetype i = 0; i < texts.size(); ++i) {
        QCOMPARE(entry->foldedText(i), FoldedTextCache::lowerComposed(texts.at(i)));
        QCOMPARE(entry->foldedText(i, FoldedTextCache::By::otherFold), FoldedTextCache::sidebarFold(texts.at(i)));
    }
}

QTEST_GUILESS_MAIN(CompactTextTest)
#include "CompactTextTest.moc"
