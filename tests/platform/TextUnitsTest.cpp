// Grapheme counts and cuts, folding with offsets back to the original, and
// strict UTF-8.

#include "Tavrel/platform/TextUnits.h"

#include <QTest>
#include <QTextBoundaryFinder>

namespace {

// Eight UTF-16 units for one grapheme: three surrogate pairs at 0, 3 and 6, with a joiner at 2 and
// at 5. The offsets expected further down rest on this layout.
const QString family = QString::fromUtf16(u"\U0001F468\u200D\U0001F469\u200D\U0001F467"); // man ZWJ woman ZWJ girl
// Four regional indicators of two units each. They pair up from the left, so the only inner
// boundary is at unit 4.
const QString flags = QString::fromUtf16(u"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA");    // FR DE
const QString thumb = QString::fromUtf16(u"\U0001F44D\U0001F3FD");                        // thumbs up, medium skin
const QString eAcute = QString::fromUtf16(u"e\u0301");
const QString stacked = QString::fromUtf16(u"a\u0301\u0323\u0308"); // three marks on one letter

} // namespace

// Qt Test runs each _data() slot first, then the slot of the same name once per row. Column names
// and types in a table must match the QFETCH lines that read them. The finder comparison has no
// table and runs once.
class TextUnitsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void graphemeCount_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("count");
        QTest::newRow("empty") << QString() << qsizetype(0);
        QTest::newRow("ascii") << QStringLiteral("abc") << qsizetype(3);
        QTest::newRow("combining acute") << eAcute << qsizetype(1);
        QTest::newRow("stacked marks") << stacked << qsizetype(1);
        QTest::newRow("ZWJ family") << family << qsizetype(1);
        QTest::newRow("two flags") << flags << qsizetype(2);
        QTest::newRow("skin tone") << thumb << qsizetype(1);
        // One each for the letter, the family, the accented e and the thumb, plus two for the
        // flags: 6.
        QTest::newRow("mixed") << QStringLiteral("a") + family + eAcute + flags + thumb << qsizetype(6);
        QTest::newRow("CR LF is one") << QStringLiteral("a\r\nb") << qsizetype(3);
        // A leading consonant, a vowel and a trailing consonant make one syllable block, with no
        // combining mark or joiner involved.
        QTest::newRow("Hangul jamo") << QString::fromUtf16(u"\u1100\u1161\u11A8") << qsizetype(1);
        // Latin text and punctuation first, then a unit that joins the one before.
        QTest::newRow("mark after a French sentence")
            << QString::fromUtf16(u"L\u2019\u00E9t\u00E9 \u00AB\u00A0oui\u00A0\u00BB \u2026 e\u0301") << qsizetype(17);
        // A mark never attaches to a line break, so it counts alone: a, CR LF, the mark, b.
        QTest::newRow("mark after CR LF") << QString::fromUtf16(u"a\r\n\u0301b") << qsizetype(4);
        // With nothing before it to join, the mark is a grapheme of its own.
        QTest::newRow("mark first") << QString::fromUtf16(u"\u0301ab") << qsizetype(3);
        QTest::newRow("emoji after text") << QStringLiteral("ok ") + family + thumb << qsizetype(5);
        QTest::newRow("copyright joined to an emoji") << QString::fromUtf16(u"x\u00A9\u200D\U0001F469") << qsizetype(2);
        QTest::newRow("flags after a euro sign") << QString::fromUtf16(u"5\u20AC") + flags << qsizetype(4);
        QTest::newRow("CR LF at the end") << QStringLiteral("ab\r\n") << qsizetype(3);
        // Only the second CR is followed by LF, so the first stands alone.
        QTest::newRow("CR CR LF") << QStringLiteral("\r\r\n") << qsizetype(2);
        // Like a mark, a joiner does not attach to a line break, so it is counted separately.
        QTest::newRow("CR LF before a joiner") << QString::fromUtf16(u"\r\n\u200D") << qsizetype(2);
    }

    // Every unit the count takes without the boundary finder, beside every
    // other such unit and after a mark, counts as the finder counts.
    void graphemeCountAgreesWithTheFinder()
    {
        // Three ranges, 768 + 112 + 48 = 928 units. The first stops just before the combining
        // diacritical marks at U+0300 and the last just before the combining marks for symbols at
        // U+20D0. The middle one includes the zero width joiner, U+200D.
        QList<char16_t> units;
        for (char16_t unit = 0; unit < 0x0300; ++unit)
            units.append(unit);
        for (char16_t unit = 0x2000; unit <= 0x206F; ++unit)
            units.append(unit);
        for (char16_t unit = 0x20A0; unit <= 0x20CF; ++unit)
            units.append(unit);
        // The finder starts at 0 and each call moves to the end of the next grapheme, so the start
        // is not counted. It returns -1 once the end is passed, which gives 0 for an empty text.
        const auto byFinder = [](const QString &text) {
            QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
            qsizetype count = 0;
            while (finder.toNextBoundary() >= 0)
                ++count;
            return count;
        };
        // One text per left unit, 1856 units long, holds left beside every right in both orders.
        // That needs one comparison per left unit instead of one per pair.
        for (const char16_t left : units) {
            QString text;
            for (const char16_t right : units) {
                text.append(QChar(left));
                text.append(QChar(right));
            }
            QCOMPARE(TextUnits::graphemeCount(text), byFinder(text));
            // The mark goes on only after the pairs were compared, so a failure here points to the
            // step from a plain unit to a mark.
            text.append(QChar(left));
            text.append(QChar(0x0301));
            QCOMPARE(TextUnits::graphemeCount(text), byFinder(text));
        }
    }

    void graphemeCount()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, count);
        QCOMPARE(TextUnits::graphemeCount(text), count);
    }

    // One count serves both directions: the prefix column holds the first count graphemes and the
    // suffix column the last count, so the two may overlap or leave a gap.
    void cuts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("count");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("family then x") << family + QStringLiteral("x") << qsizetype(1) << family << QStringLiteral("x");
        QTest::newRow("x then family") << QStringLiteral("x") + family << qsizetype(1) << QStringLiteral("x") << family;
        // The cut falls at unit 4, between the two flags. A suffix taken from the end must find
        // the same pairing as a prefix taken from the start.
        QTest::newRow("flags") << flags << qsizetype(1) << flags.left(4) << flags.mid(4);
        QTest::newRow("skin tone") << thumb + QStringLiteral("!") + thumb << qsizetype(1) << thumb << thumb;
        // Graphemes of 2, 4 and 1 units. Two from the front take 6 units and two from the back
        // take 5, sharing the stacked letter.
        QTest::newRow("combining") << eAcute + stacked + QStringLiteral("z") << qsizetype(2) << eAcute + stacked
                                   << stacked + QStringLiteral("z");
        QTest::newRow("zero") << family << qsizetype(0) << QString() << QString();
        // A count beyond the text gives the whole text, and a negative one, below, gives the same
        // as zero.
        QTest::newRow("more than there is") << eAcute << qsizetype(5) << eAcute << eAcute;
        QTest::newRow("negative") << eAcute << qsizetype(-1) << QString() << QString();
    }

    void cuts()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, count);
        QFETCH(QString, prefix);
        QFETCH(QString, suffix);
        QCOMPARE(TextUnits::graphemePrefix(text, count), prefix);
        QCOMPARE(TextUnits::graphemeSuffix(text, count), suffix);
        // The offset is in UTF-16 units, not graphemes, and is clamped like the cuts: 5 on the
        // accented e gives 2, and -1 gives 0.
        QCOMPARE(TextUnits::graphemeOffset(text, count), prefix.size());
    }

    void boundaryAtOrBefore_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("offset");
        QTest::addColumn<qsizetype>("boundary");
        // Unit 4 is the start of the woman, after the a, the man's pair and a joiner. That is a
        // whole code point but not a boundary, so the answer goes back to 1, where the family
        // begins.
        QTest::newRow("inside the family") << QStringLiteral("a") + family << qsizetype(4) << qsizetype(1);
        QTest::newRow("inside a surrogate pair") << thumb << qsizetype(1) << qsizetype(0);
        QTest::newRow("before a mark") << eAcute + QStringLiteral("b") << qsizetype(1) << qsizetype(0);
        QTest::newRow("on a boundary") << eAcute + QStringLiteral("b") << qsizetype(2) << qsizetype(2);
        QTest::newRow("between flags") << flags << qsizetype(4) << qsizetype(4);
        // Unit 6 lies between D and E. Going back one code point is not enough: the pair starts at
        // 4.
        QTest::newRow("inside the second flag") << flags << qsizetype(6) << qsizetype(4);
        // Offsets outside the text are clamped to its ends, here to the size 2 and in the next row
        // to 0.
        QTest::newRow("past the end") << eAcute << qsizetype(10) << qsizetype(2);
        QTest::newRow("negative") << eAcute << qsizetype(-3) << qsizetype(0);
    }

    void boundaryAtOrBefore()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, offset);
        QFETCH(qsizetype, boundary);
        QCOMPARE(TextUnits::boundaryAtOrBefore(text, offset), boundary);
    }

    void fold_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("folded");
        QTest::newRow("capitals with accent") << QStringLiteral("ÉCOLE") << QStringLiteral("ecole");
        QTest::newRow("decomposed accent") << QString::fromUtf16(u"E\u0301cole") << QStringLiteral("ecole");
        QTest::newRow("cedilla") << QStringLiteral("Ça va") << QStringLiteral("ca va");
        // One unit becomes two, so folded text can be longer than its source, just as a decomposed
        // accent makes it shorter.
        QTest::newRow("ligature") << QString::fromUtf16(u"\uFB01n") << QStringLiteral("fin");
        QTest::newRow("German") << QStringLiteral("ÜBER") << QStringLiteral("uber");
        // The skin tone is a modifier symbol, not a combining mark, so stripping accents must
        // leave it in place.
        QTest::newRow("emoji kept") << thumb << QString::fromUtf16(u"\U0001F44D\U0001F3FD");
        QTest::newRow("empty") << QString() << QString();
    }

    void fold()
    {
        QFETCH(QString, text);
        QFETCH(QString, folded);
        QCOMPARE(TextUnits::fold(text), folded);
    }

    void offsetsBackToTheOriginal_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("needle");
        QTest::addColumn<QString>("found");
        // The needle has five units but the match covers six, from 2 to 8, because the mark after
        // E vanishes in folding.
        QTest::newRow("after a decomposed accent") << QString::fromUtf16(u"L\u2019E\u0301COLE du coin")
                                                   << QStringLiteral("ecole") << QString::fromUtf16(u"E\u0301COLE");
        QTest::newRow("after a composed accent")
            << QStringLiteral("Une ÉCOLE") << QStringLiteral("ecole") << QStringLiteral("ÉCOLE");
        QTest::newRow("after an emoji") << thumb + QStringLiteral(" Réunion") << QStringLiteral("reunion")
                                        << QStringLiteral("Réunion");
        // The ligature shifts everything after it: the needle is at 7 in the folded text and at 6
        // in the original. The match ends the text, so its end is read from the last origin entry,
        // 13, which holds 12.
        QTest::newRow("after a ligature")
            << QString::fromUtf16(u"\uFB01n de s\u00E9ance") << QStringLiteral("seance") << QStringLiteral("séance");
    }

    void offsetsBackToTheOriginal()
    {
        QFETCH(QString, text);
        QFETCH(QString, needle);
        QFETCH(QString, found);
        const TextUnits::Folded folded = TextUnits::foldWithOffsets(text);
        // One entry per folded unit plus a last one holding the original size. Without it, the end
        // of a match that closes the text would have no offset.
        QCOMPARE(folded.origin.size(), folded.text.size() + 1);
        QCOMPARE(folded.origin.last(), text.size());
        const qsizetype at = folded.text.indexOf(needle);
        // Returns from the test when the needle is missing, before -1 could be used as an index.
        QVERIFY(at >= 0);
        const qsizetype start = folded.origin.at(at);
        const qsizetype end = folded.origin.at(at + needle.size());
        QCOMPARE(text.mid(start, end - start), found);
    }

    void strictUtf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ascii") << QByteArray("abc") << true;
        QTest::newRow("accents and emoji") << QByteArray("\xc3\xa9t\xc3\xa9 \xf0\x9f\x91\x8d") << true;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("stray byte") << QByteArray("ab\xff") << false;
        // The slash, 2F, spelled in two bytes. Strict decoding accepts only the shortest form.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << false;
        // These bytes would decode to U+D800, half of a surrogate pair and not a character in its
        // own right.
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << false;
        // E2 announces three bytes and only two are there.
        QTest::newRow("cut sequence") << QByteArray("\xe2\x82") << false;
        QTest::newRow("Latin-1 text") << QByteArray("caf\xe9") << false;
    }

    void strictUtf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        const auto text = TextUnits::decodeUtf8(bytes);
        QCOMPARE(text.has_value(), valid);
        // Encoding back must give the same bytes, which would expose a replacement character
        // slipped in. The comparison above has already returned if there is no text to read.
        if (valid)
            QCOMPARE(text->toUtf8(), bytes);
    }
};

QTEST_GUILESS_MAIN(TextUnitsTest)
#include "TextUnitsTest.moc"
