// The quick reading of a local stream's commonest event, an answer's next
// piece: it must read that piece exactly as a whole JSON parse does, and
// leave every other event, or anything it is unsure of, to that parse.
#include "Tavrel/platform/ChatChunkScanner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <optional>

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// What a whole parse reads as the piece of a chunk that only carries one.
QString parsedPiece(const QByteArray &json)
{
    const QJsonObject chunk = QJsonDocument::fromJson(json).object();
    return chunk.value(QLatin1String("choices"))
        .toArray()
        .first()
        .toObject()
        .value(QLatin1String("delta"))
        .toObject()
        .value(QLatin1String("content"))
        .toString();
}

// As llama-server writes a streamed piece.
QByteArray serverChunk(const QByteArray &delta, const QByteArray &finish = "null")
{
    return R"({"choices":[{"finish_reason":)" + finish + R"(,"index":0,"delta":)" + delta +
           R"(}],"created":1765790000,"id":"chatcmpl-Xq3","model":"tiny.gguf","system_fingerprint":"b7000-1a2b",)"
           R"("object":"chat.completion.chunk"})";
}

} // namespace

class ChatChunkScannerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pieces_data();
    void pieces();
};

void ChatChunkScannerTest::pieces_data()
{
    QTest::addColumn<QByteArray>("json");
    // None: left to the whole parse.
    QTest::addColumn<std::optional<QString>>("expected");
    const auto piece = [](const QString &text) { return std::optional<QString>(text); };
    const std::optional<QString> none;

    QTest::newRow("word") << serverChunk(R"({"content":" mot"})") << piece(QStringLiteral(" mot"));
    QTest::newRow("empty piece") << serverChunk(R"({"content":""})") << piece(QString());
    QTest::newRow("escapes") << serverChunk(R"({"content":"a\"b\\c\/d\n\r\t\b\f"})")
                             << piece(QStringLiteral("a\"b\\c/d\n\r\t\b\f"));
    QTest::newRow("unicode escapes") << serverChunk(R"({"content":"\u00e9t\u00C9 \u2014 \u0000"})")
                                     << piece(QStringView(u"étÉ — ").toString() + QChar(0));
    QTest::newRow("surrogate pair escaped")
        << serverChunk(R"({"content":"\ud83d\ude00!"})") << piece(QStringView(u"\U0001F600!").toString());
    QTest::newRow("utf-8 as is") << serverChunk("{\"content\":\"\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\"}")
                                 << piece(QStringView(u"été — \U0001F600").toString());
    QTest::newRow("keys in another order")
        << QByteArray(R"({"id":"x","object":"chat.completion.chunk","choices":[{"delta":{"content":"b"},"index":0,)"
                      R"("finish_reason":null}],"created":1})")
        << piece(QStringLiteral("b"));
    QTest::newRow("white space") << QByteArray(" {\n \"choices\" : [ { \"delta\" : { \"content\" : \"c\" } } ] }\n")
                                 << piece(QStringLiteral("c"));
    QTest::newRow("role with the piece") << serverChunk(R"({"role":"assistant","content":"d"})")
                                         << piece(QStringLiteral("d"));
    QTest::newRow("null log probabilities")
        << QByteArray(R"({"choices":[{"index":0,"delta":{"content":"e"},"logprobs":null,"finish_reason":null}]})")
        << piece(QStringLiteral("e"));

    // Whatever else a chunk may say is the whole parse's to read.
    QTest::newRow("role alone") << serverChunk(R"({"role":"assistant","content":null})") << none;
    QTest::newRow("no delta text") << serverChunk(R"({})") << none;
    QTest::newRow("reasoning") << serverChunk(R"({"reasoning_content":"Je réfléchis"})") << none;
    QTest::newRow("reasoning beside a piece") << serverChunk(R"({"reasoning_content":"x","content":"f"})") << none;
    QTest::newRow("tool call")
        << serverChunk(
               R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]})")
        << none;
    QTest::newRow("refusal") << serverChunk(R"({"refusal":"Non","content":"g"})") << none;
    QTest::newRow("finish reason") << serverChunk(R"({"content":"h"})", "\"stop\"") << none;
    QTest::newRow("finish by filter") << serverChunk(R"({})", "\"content_filter\"") << none;
    QTest::newRow("usage")
        << QByteArray(R"({"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":900,"total_tokens":920}})")
        << none;
    QTest::newRow("timings beside a piece")
        << QByteArray(R"({"choices":[{"delta":{"content":"i"}}],"timings":{"prompt_n":3,"predicted_n":1}})") << none;
    QTest::newRow("error") << QByteArray(R"({"error":{"code":500,"message":"boom","type":"server_error"}})") << none;
    QTest::newRow("no choices") << QByteArray(R"({"id":"x"})") << none;
    QTest::newRow("two choices") << QByteArray(R"({"choices":[{"delta":{"content":"j"}},{"delta":{"content":"k"}}]})")
                                 << none;
    QTest::newRow("content twice") << serverChunk(R"({"content":"l","content":"m"})") << none;
    QTest::newRow("choices twice")
        << QByteArray(R"({"choices":[{"delta":{"content":"n"}}],"choices":[{"delta":{"content":"o"}}]})") << none;
    QTest::newRow("content not a string") << serverChunk(R"({"content":5})") << none;
    QTest::newRow("lone high surrogate") << serverChunk(R"({"content":"\ud83d!"})") << none;
    QTest::newRow("lone low surrogate") << serverChunk(R"({"content":"\ude00"})") << none;
    QTest::newRow("bad escape") << serverChunk(R"({"content":"\x41"})") << none;
    QTest::newRow("short unicode escape") << serverChunk(R"({"content":"\u00e"})") << none;
    QTest::newRow("raw control character") << serverChunk("{\"content\":\"a\tb\"}") << none;
    QTest::newRow("invalid utf-8") << serverChunk("{\"content\":\"\xc3(\"}") << none;
    QTest::newRow("cut short") << serverChunk(R"({"content":"p"})").chopped(1) << none;
    QTest::newRow("text after the object") << serverChunk(R"({"content":"q"})") + " x" << none;
    QTest::newRow("bad number") << QByteArray(R"({"choices":[{"index":01,"delta":{"content":"r"}}]})") << none;
    QTest::newRow("bad literal") << QByteArray(R"({"choices":[{"logprobs":nul,"delta":{"content":"s"}}]})") << none;
    QTest::newRow("trailing comma") << QByteArray(R"({"choices":[{"delta":{"content":"t"},}]})") << none;
    QTest::newRow("not an object") << QByteArray(R"(["choices"])") << none;
    QTest::newRow("done marker") << QByteArray("[DONE]") << none;
}

void ChatChunkScannerTest::pieces()
{
    QFETCH(QByteArray, json);
    QFETCH(std::optional<QString>, expected);

    const std::optional<QString> read = ChatChunkScanner::contentPiece(json);

    QCOMPARE(read.has_value(), expected.has_value());
    if (!read)
        return;
    QCOMPARE(*read, *expected);
    // Exactly what the whole parse reads.
    QJsonParseError error{};
    QJsonDocument::fromJson(json, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(*read, parsedPiece(json));
}

QTEST_GUILESS_MAIN(ChatChunkScannerTest)
#include "ChatChunkScannerTest.moc"
