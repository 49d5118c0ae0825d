/*
 * Checks how Codex run settings become command-line arguments or a request map, how a model list
 * reply is decoded and fitted to settings, and how the session's environment and home folder are
 * prepared. Rows from runArguments_data feed runArguments one at a time; the other tests stand
 * alone. The language is set before any test runs, because the refusal text is compared word for
 * word. The session test points the data folder at a temporary place before it asks for a path.
 */
#include "Tavrel/codex/CodexModelList.h"
#include "Tavrel/codex/CodexRunArguments.h"
#include "Tavrel/codex/ZefraCodexSession.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/RecordJson.h"
#include "tests/support/TempXdg.h"

#include <QDir>
#include <QJsonDocument>
#include "Tavrel/platform/AppLanguage.h"

#include <QTest>

#include <sys/stat.h>

// QTest data columns hold their values as QVariant, so the type must be declared here, at global
// scope, before addColumn and QFETCH use it.
Q_DECLARE_METATYPE(CodexRunSettings)

namespace {

// An absent value ({}) and an empty string are different inputs here, and several tests depend on
// that. All three parameters share a type, so swapping two still compiles.
CodexRunSettings settings(std::optional<QString> model, std::optional<QString> effort, std::optional<QString> tier)
{
    return CodexRunSettings{std::move(model), std::move(effort), std::move(tier)};
}

// The first model's default effort, medium, is deliberately outside its supported list of low and
// high. The second has no supported efforts and null tiers, which covers the fallback paths.
const QByteArray modelReply = R"({"data":[{"id":"m1","model":"gpt-5","displayName":"Server name","hidden":false,
  "isDefault":true,"defaultReasoningEffort":"medium",
  "supportedReasoningEfforts":[{"reasoningEffort":"low","description":"l"},{"reasoningEffort":"high","description":"h"}],
  "serviceTiers":[{"id":"priority","name":"Fast","description":"f"}]},
 {"id":"m2","model":"unknown-model","displayName":"X","hidden":true,"isDefault":false,"defaultReasoningEffort":"low",
  "supportedReasoningEfforts":[],"serviceTiers":null}]})";

} // namespace

class CodexRecordsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The messages compared are the French keys.
    void initTestCase() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }

    void runArguments_data()
    {
        QTest::addColumn<CodexRunSettings>("input");
        QTest::addColumn<QStringList>("expected"); // empty with "error" means refused
        QTest::addColumn<bool>("refused");
        QTest::newRow("none") << settings({}, {}, {}) << QStringList{} << false;
        QTest::newRow("empty model and effort") << settings(QString(""), QString(""), {}) << QStringList{} << false;
        // Only the tier is translated: "priority" becomes "fast" as service_tier, while the same
        // word given as effort passes through unchanged.
        QTest::newRow("all") << settings(QStringLiteral("gpt-5.1"), QStringLiteral("priority"),
                                         QStringLiteral("priority"))
                             << QStringList{"--model",  "gpt-5.1",
                                            "-c",       "model_reasoning_effort=\"priority\"",
                                            "-c",       "service_tier=\"fast\"",
                                            "--enable", "fast_mode"}
                             << false;
        QTest::newRow("other tier") << settings({}, {}, QStringLiteral("ultrafast"))
                                    << QStringList{"-c", "service_tier=\"ultrafast\"", "--enable", "fast_mode"}
                                    << false;
        // An empty tier still enables fast_mode but writes no service_tier, unlike an absent tier,
        // which adds nothing.
        QTest::newRow("empty tier") << settings({}, {}, QString("")) << QStringList{"--enable", "fast_mode"} << false;
        // These two rows pin the length limit: 99 characters pass, 100 are refused.
        QTest::newRow("99 characters") << settings(QString(99, QLatin1Char('a')), {}, {})
                                       << QStringList{"--model", QString(99, QLatin1Char('a'))} << false;
        QTest::newRow("100 characters") << settings(QString(100, QLatin1Char('a')), {}, {}) << QStringList{} << true;
        // The model is valid in these rows, so only the effort can cause the refusal. "x\n"
        // catches a pattern whose end anchor would tolerate a trailing newline.
        for (const char *bad : {"a b", "a\"b", "a/b", "a:b", "é", "x\n"})
            QTest::newRow(qPrintable(QStringLiteral("refused effort %1").arg(QString::fromUtf8(bad).toHtmlEscaped())))
                << settings(QStringLiteral("ok"), QString::fromUtf8(bad), {}) << QStringList{} << true;
    }

    void runArguments()
    {
        QFETCH(CodexRunSettings, input);
        QFETCH(QStringList, expected);
        QFETCH(bool, refused);
        try {
            const QStringList arguments = CodexRunArguments::arguments(input);
            // Reached only when nothing was thrown, so a row that should be refused fails here.
            QVERIFY(!refused);
            QCOMPARE(arguments, expected);
        } catch (const BridgeError &error) {
            QVERIFY(refused);
            QCOMPARE(error.message(), QStringLiteral("Modèle invalide."));
        }
    }

    void requestKeepsEmptyValues()
    {
        // The request map keeps an empty effort as an empty value, where the arguments drop it;
        // the absent model gets no key at all.
        const auto request = CodexRunArguments::request(settings({}, QString(""), QStringLiteral("fast")));
        QCOMPARE(request, (QMap<QString, QString>{{"effort", ""}, {"serviceTier", "fast"}}));
    }

    void modelOptionsFitSettings()
    {
        const CodexModelList list = CodexModelList::fromReply(modelReply);
        QCOMPARE(list.data.size(), 2);
        const CodexModelOption &first = list.data.at(0);
        QCOMPARE(first.settings(settings({}, {}, {})), settings(QStringLiteral("gpt-5"), QStringLiteral("medium"), {}));
        QCOMPARE(first.settings(settings(QStringLiteral("other"), QStringLiteral("high"), QStringLiteral("priority"))),
                 settings(QStringLiteral("gpt-5"), QStringLiteral("high"), QStringLiteral("priority")));
        // Unsupported choices are not passed on: "xhigh" falls back to the default medium, and the
        // unlisted tier "flex" becomes absent.
        QCOMPARE(first.settings(settings({}, QStringLiteral("xhigh"), QStringLiteral("flex"))),
                 settings(QStringLiteral("gpt-5"), QStringLiteral("medium"), {}));
        const CodexModelOption &second = list.data.at(1);
        QVERIFY(!second.serviceTiers.has_value());
        QCOMPARE(second.settings(settings({}, QStringLiteral("low"), QStringLiteral("priority"))),
                 settings(QStringLiteral("unknown-model"), QStringLiteral("low"), {}));
        QCOMPARE(second.name(), QStringLiteral("unknown-model"));

        QByteArray broken = modelReply;
        // The text remains valid JSON, so the exception comes from the missing field; one
        // incomplete model rejects the whole reply.
        broken.replace("\"displayName\":\"X\",", "");
        QVERIFY_THROWS_EXCEPTION(DecodingError, CodexModelList::fromReply(broken));
    }

    void sessionEnvironmentAndHome()
    {
        // Must come before any call to directory(), whose result lies under this temporary data
        // folder.
        TempXdg xdg;
        const QStringList environment =
            ZefraCodexSession::environment({"PATH=/bin", "OPENAI_API_KEY=k", "OPENAI_TOKEN=t", "CODEX_API_KEY=c",
                                            "CODEX_ACCESS_TOKEN=a", "CODEX_AUTH=x", "CHATGPT_ACCESS_TOKEN=g",
                                            "OPENAI_BASE_URL=u", "CODEX_HOME=/elsewhere", "OPENAI_API_KEY_EXTRA=kept"});
        // Names are matched whole, so OPENAI_API_KEY_EXTRA survives although it begins with a
        // removed name. The inherited CODEX_HOME is replaced by the session's own, added last.
        QCOMPARE(environment, (QStringList{"PATH=/bin", "OPENAI_API_KEY_EXTRA=kept",
                                           "CODEX_HOME=" + ZefraCodexSession::directory()}));
        QCOMPARE(ZefraCodexSession::directory(), xdg.dataFolder() + QStringLiteral("/Codex"));
        // Asking for the path must not create the folder.
        QVERIFY(!QFileInfo::exists(ZefraCodexSession::directory()));
        QVERIFY(!ZefraCodexSession::hasCredentials());
        // The folder is made beforehand with mode 0755 to show that prepare() also tightens an
        // existing one to 0700.
        QDir().mkpath(ZefraCodexSession::directory());
        ::chmod(QFile::encodeName(ZefraCodexSession::directory()).constData(), 0755);
        ZefraCodexSession::prepare();
        // Zeroed so that a failed stat leaves mode 0 and the comparison fails.
        struct stat info {};
        ::stat(QFile::encodeName(ZefraCodexSession::directory()).constData(), &info);
        QCOMPARE(int(info.st_mode & 0777), 0700);
        // The temporary QFile closes at once and leaves an empty file, which is enough for
        // hasCredentials().
        QFile(ZefraCodexSession::credentialFile()).open(QIODevice::WriteOnly);
        QVERIFY(ZefraCodexSession::hasCredentials());
    }
};

QTEST_GUILESS_MAIN(CodexRecordsTest)
#include "CodexRecordsTest.moc"
