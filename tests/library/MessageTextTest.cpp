// A message's text held in UTF-8: every QString comes back exactly (a lone
// surrogate included), the library file's bytes are those of the UTF-16
// text, streamed chunks join as a QString's would, and comparisons give the
// QString's answers.

#include "Tavrel/library/JsonWriter.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/library/MessageText.h"

#include <QJsonDocument>
#include <QTest>

namespace {

QString units(std::initializer_list<char16_t> list)
{
    QString text;
    for (const char16_t unit : list)
        text.append(QChar(unit));
    return text;
}

QByteArray written(JsonWriter::Layout layout, const std::function<void(JsonWriter &)> &write)
{
    JsonWriter out(layout);
    out.beginArray();
    write(out);
    out.endArray();
    return out.finish();
}

} // namespace

class MessageTextTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void texts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("ASCII") << QStringLiteral("Bonjour, \"monde\" \\ /");
        QTest::newRow("accents and apostrophe") << QString::fromUtf16(u"phrase d’exemple, élève, Ça");
        QTest::newRow("decomposed") << QString::fromUtf16(u"e\u0301le\u0300ve");
        QTest::newRow("CJK and Cyrillic") << QString::fromUtf16(u"日本語 текст");
        QTest::newRow("emoji and a family") << QString::fromUtf16(u"a 😀 👨‍👩‍👧 🇫🇷");
        QTest::newRow("control characters and NUL") << units({0, 1, u'\b', u'\f', u'\n', u'\r', u'\t', 0x1f, 0x7f});
        QTest::newRow("noncharacters") << units({0xFFFF, u'x', 0xFFFE, 0xFDD0});
        QTest::newRow("lone high surrogate") << units({u'a', 0xD83D, u'b'});
        QTest::newRow("lone low surrogate at the end") << units({u'a', 0xDE00});
        QTest::newRow("lone high surrogate at the end") << units({u'a', 0xDBFF});
        QTest::newRow("reversed pair") << units({0xDE00, 0xD83D});
        QTest::newRow("two high surrogates then a pair") << units({0xD800, 0xD800, 0xDC00});
        QTest::newRow("surrogate beside a character of the same lead byte") << units({0xD7FF, 0xDFFF, 0xE000});
        QTest::newRow("opening U+FEFF") << units({0xFEFF, u'B'});
        QTest::newRow("two opening U+FEFF") << units({0xFEFF, 0xFEFF});
        QTest::newRow("U+FEFF after a lone surrogate") << units({0xD800, 0xFEFF});
    }

    // Held and given back exactly, with a QString's length, emptiness and
    // equality; the bytes are the text's UTF-8 whenever it has one.
    void texts()
    {
        QFETCH(QString, text);
        const MessageText held(text);
        QCOMPARE(held.toString(), text);
        QCOMPARE(QString(held), text);
        QCOMPARE(held.utf16Size(), text.size());
        QCOMPARE(held.isEmpty(), text.isEmpty());
        QCOMPARE(held.hasLoneSurrogate(), !text.isValidUtf16());
        if (text.isValidUtf16())
            QCOMPARE(held.utf8(), text.toUtf8());
        QVERIFY(held == text);
        QVERIFY(held == QStringView(text));
        QVERIFY(held == MessageText(text));
        QVERIFY(!(held == text + QLatin1Char('x')));
        QVERIFY(!(held == MessageText(text + QLatin1Char('x'))));
        QCOMPARE(qHash(held), qHash(MessageText(held.toString())));
        // Nothing held beyond the text: the encoder's room for the worst case is gone.
        QVERIFY(held.utf8().capacity() <= held.utf8().size() + 1);
    }

    // A text in the file is written as the UTF-16 text is, byte for byte.
    void writtenAsTheUtf16Text_data() { texts_data(); }
    void writtenAsTheUtf16Text()
    {
        QFETCH(QString, text);
        const MessageText held(text);
        for (const auto layout : {JsonWriter::Layout::Indented, JsonWriter::Layout::Compact}) {
            QCOMPARE(written(layout, [&](JsonWriter &out) { out.string(held); }),
                     written(layout, [&](JsonWriter &out) { out.string(QStringView(text)); }));
        }
    }

    // A text read from the file decodes to what the document reader gives,
    // and is written back as it was read. A lone surrogate's escape is
    // refused by the fast reader and read by the document reader.
    void readFromTheFile_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QByteArray("\"Salut\"") << QStringLiteral("Salut");
        QTest::newRow("escapes") << QByteArray("\"a\\\"b\\\\c\\n\\u0001\\u00e9\"")
                                 << units({u'a', u'"', u'b', u'\\', u'c', u'\n', 1, 0xE9});
        QTest::newRow("escaped pair") << QByteArray("\"\\ud83d\\ude00\"") << QString::fromUtf16(u"😀");
        QTest::newRow("lone high surrogate") << QByteArray("\"a\\ud83db\"") << units({u'a', 0xD83D, u'b'});
        QTest::newRow("lone low surrogate") << QByteArray("\"\\ude00\"") << units({0xDE00});
        QTest::newRow("reversed pair") << QByteArray("\"\\ude00\\ud83d\"") << units({0xDE00, 0xD83D});
    }

    void readFromTheFile()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, text);
        const QByteArray file = R"({"conversations": [{"id": "6A0B4D55-8AE4-4C11-9B5E-2E5E1B0C8D10", "title": "t",
            "updated": 1, "messages": [{"id": "0D0B4D55-8AE4-4C11-9B5E-2E5E1B0C8D10", "role": "user", "text": )" +
                                json + R"(}]}], "projects": []})";
        const Library library = Library::decode(file);
        const MessageText &read = library.conversations.at(0).messages.at(0).text;
        QCOMPARE(read.toString(), text);
        QVERIFY(read == MessageText(text));
        const QByteArray encoded = library.encode();
        QCOMPARE(encoded, QJsonDocument(library.toJson()).toJson(QJsonDocument::Indented));
        QVERIFY(Library::decode(encoded) == library);
    }

    // A streamed answer grows chunk by chunk: cut anywhere, halves of a pair
    // included, the chunks give the text a QString would hold.
    void appendedChunks_data() { texts_data(); }
    void appendedChunks()
    {
        QFETCH(QString, text);
        for (qsizetype first = 0; first <= text.size(); ++first) {
            for (qsizetype second = first; second <= text.size(); ++second) {
                MessageText held(text.first(first));
                held += text.sliced(first, second - first);
                held.append(QStringView(text).sliced(second));
                QCOMPARE(held.toString(), text);
                QCOMPARE(held.utf8(), MessageText(text).utf8());
            }
        }
    }

    void pairJoinedAcrossChunks()
    {
        MessageText held(units({u'a', 0xD83D}));
        QVERIFY(held.hasLoneSurrogate());
        held += units({0xDE00, u'b'});
        QVERIFY(!held.hasLoneSurrogate());
        QCOMPARE(held.utf8(), QByteArray("a\xF0\x9F\x98\x80"
                                         "b"));
    }

    // Comparisons with literals and Latin-1 give the QString's answers.
    void comparedWithOtherTexts()
    {
        const MessageText accented(QString::fromUtf16(u"élève"));
        QVERIFY(accented == QLatin1StringView("\xE9l\xE8ve"));
        QVERIFY(!(accented == QLatin1StringView("eleve")));
        QVERIFY(accented == "élève");
        QVERIFY(MessageText("") == QLatin1StringView(""));
        // A lone surrogate is not the replacement character Qt reads its bytes as.
        const MessageText lone(units({0xD83D}));
        QVERIFY(!(lone == units({0xFFFD})));
        QVERIFY(!(lone == units({0xFFFD, 0xFFFD, 0xFFFD})));
        QVERIFY(lone == units({0xD83D}));
        QVERIFY(MessageText(units({0xFFFD})) == units({0xFFFD}));
    }
};

QTEST_GUILESS_MAIN(MessageTextTest)
#include "MessageTextTest.moc"
