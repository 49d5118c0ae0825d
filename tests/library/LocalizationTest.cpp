// The interface language, L() and its formatter, the string tables and the
// user-facing error.

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/Conversation.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/TempXdg.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace {

// Each value is sorted by the type its QVariant holds, so the literals in a row decide the kind of
// argument: 42 arrives as an integer, 3.14159 as a double and "x" as text. A type outside the
// listed cases goes through toString(), so a new numeric type in a row needs its own case to stay
// a number.
QList<LArg> arguments(const QVariantList &values)
{
    QList<LArg> result;
    for (const QVariant &value : values) {
        switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
            result.append(LArg(value.toLongLong()));
            break;
        case QMetaType::Double:
            result.append(LArg(value.toDouble()));
            break;
        default:
            result.append(LArg(value.toString()));
            break;
        }
    }
    return result;
}

// Stores the code as given, without checking it, so a test can also choose a language that isn't
// supported, such as "pt-BR".
void setLanguage(const QString &code)
{
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), code);
}

} // namespace

// The tests share process-wide state: the stored language preference, the preferred languages and
// the string tables. Each one runs between init() and cleanup(), which set this state up and undo
// it, so no test may count on what an earlier one left.
class LocalizationTest : public QObject {
    Q_OBJECT

private:
    // Held by pointer so that every test, and every data row, gets a new instance and cleanup()
    // can end it at a chosen moment.
    std::unique_ptr<TempXdg> m_xdg;

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row. Fixing the
    // preferred language to French keeps "auto" from following the machine that runs the tests.
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr-FR")});
    }

    // Runs after a failed test too. QCOMPARE and QVERIFY return early from the test, so resets
    // placed at the end of a test body would be skipped.
    void cleanup()
    {
        for (const QString &code : AppLanguage::supported())
            AppLanguage::setTableForTesting(code, std::nullopt);
        // std::nullopt ends the override, whereas an empty list is itself an override, meaning
        // that no language is preferred.
        AppLanguage::setPreferredLanguagesForTesting(std::nullopt);
        m_xdg.reset();
    }

    // The keys are the French texts themselves. Rows in "en" go through the small table that
    // format() installs; the other languages here differ only in their decimal sign.
    void format_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariantList>("values");
        QTest::addColumn<QString>("expected");
        QTest::newRow("fr percent") << "fr"
                                    << "%d %% restant" << QVariantList{42} << "42 % restant";
        QTest::newRow("en percent, translated") << "en"
                                                << "%d %% restant" << QVariantList{42} << "42 % left";
        QTest::newRow("fr decimal comma") << "fr"
                                          << "%.1f s" << QVariantList{3.14159} << "3,1 s";
        QTest::newRow("en decimal point") << "en"
                                          << "%.1f s" << QVariantList{3.14159} << "3.1 s";
        QTest::newRow("es decimal comma") << "es"
                                          << "%.1f s" << QVariantList{3.14159} << "3,1 s";
        QTest::newRow("de decimal comma") << "de"
                                          << "%.1f s" << QVariantList{3.14159} << "3,1 s";
        QTest::newRow("it decimal comma") << "it"
                                          << "%.1f s" << QVariantList{3.14159} << "3,1 s";
        // Digits are not grouped, even though the decimal sign follows the language.
        QTest::newRow("no grouping of integers") << "fr"
                                                 << "%d fichiers" << QVariantList{1234567} << "1234567 fichiers";
        QTest::newRow("negative integer") << "en"
                                          << "%d" << QVariantList{-5} << "-5";
        // Without arguments the text is not treated as a format, so a lone percent sign survives
        // and "%%" is not folded into one.
        QTest::newRow("no arguments keep the percent sign") << "fr"
                                                            << "100 % sûr" << QVariantList{} << "100 % sûr";
        QTest::newRow("no arguments keep placeholders") << "fr"
                                                        << "%d %% restant" << QVariantList{} << "%d %% restant";
        // The table is still consulted without arguments; only the formatting step is left out.
        QTest::newRow("no arguments, translated as is") << "en"
                                                        << "%d %% restant" << QVariantList{} << "%d %% left";
        QTest::newRow("missing entry stays French") << "en"
                                                    << "Clé absente %@" << QVariantList{"x"} << "Clé absente x";
        // The test table answers this "%@" key with "API key %d". The kinds differ, so the French
        // key is formatted instead of handing text to a number placeholder.
        QTest::newRow("mismatched kind falls back") << "en"
                                                    << "Clé API %@" << QVariantList{"Claude"} << "Clé API Claude";
        QTest::newRow("extra placeholder falls back") << "en"
                                                      << "Bonjour %@" << QVariantList{"Ana"} << "Bonjour Ana";
        // The translation "Project created" would silently drop the argument, so it is refused as
        // well.
        QTest::newRow("missing placeholder falls back") << "en"
                                                        << "Projet %@ créé" << QVariantList{"P"} << "Projet P créé";
        // The translation is "%2$@ of %1$@": the numbers pick the arguments, so "a", "b" gives "b
        // of a", and the pair still counts as fitting the key.
        QTest::newRow("positions may move") << "en"
                                            << "%@ de %@" << QVariantList{"a", "b"} << "b of a";
        // An inserted argument is not scanned again, so placeholders inside it come out as they
        // are.
        QTest::newRow("user text is never a format")
            << "fr"
            << "Fichier %@" << QVariantList{"%d %@ %% %n %s"} << "Fichier %d %@ %% %n %s";
        QTest::newRow("user text in English") << "en"
                                              << "Fichier %@" << QVariantList{"100 %"} << "File 100 %";
        QTest::newRow("more arguments than placeholders") << "fr"
                                                          << "Fin" << QVariantList{1, 2} << "Fin";
        // A placeholder with no argument left becomes empty text, which leaves the trailing space
        // in "a et ".
        QTest::newRow("fewer arguments than placeholders") << "fr"
                                                           << "%@ et %@" << QVariantList{"a"} << "a et ";
        // "%x" is copied and uses up no argument, so the 3 is still there for "%d".
        QTest::newRow("unknown sequence copied") << "fr"
                                                 << "50 %x et %d" << QVariantList{3} << "50 %x et 3";
        QTest::newRow("float into %d truncates") << "fr"
                                                 << "%d" << QVariantList{2.9} << "2";
        QTest::newRow("integer into %.1f") << "fr"
                                           << "%.1f" << QVariantList{2} << "2,0";
    }

    // The table is installed again for each row, since cleanup() removes it after each. Three of
    // its entries deliberately don't fit their keys, to exercise the fallback to French.
    void format()
    {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QVariantList, values);
        QFETCH(QString, expected);
        AppLanguage::setTableForTesting(
            QStringLiteral("en"),
            QHash<QString, QString>{{QStringLiteral("%d %% restant"), QStringLiteral("%d %% left")},
                                    {QStringLiteral("Clé API %@"), QStringLiteral("API key %d")},
                                    {QStringLiteral("Bonjour %@"), QStringLiteral("Hello %@ %@")},
                                    {QStringLiteral("Projet %@ créé"), QStringLiteral("Project created")},
                                    {QStringLiteral("%@ de %@"), QStringLiteral("%2$@ of %1$@")},
                                    {QStringLiteral("Fichier %@"), QStringLiteral("File %@")}});
        setLanguage(language);
        QCOMPARE(Localization::translate(key, arguments(values)), expected);
    }

    // Covers the call form used with plain C++ values: an int, a QString, a float and a double are
    // passed directly, without arguments() converting them first.
    void variadicL()
    {
        setLanguage(QStringLiteral("fr"));
        QCOMPARE(L("%d %% restant", 7), QStringLiteral("7 % restant"));
        QCOMPARE(L("%@ : %.1f s", QStringLiteral("Durée"), 1.24f), QStringLiteral("Durée : 1,2 s"));
        QCOMPARE(L("Taux 50 %"), QStringLiteral("Taux 50 %"));
        const QString userText = QStringLiteral("%@%@%@");
        QCOMPARE(L(userText), userText); // a user text passed as a key is left alone too
        setLanguage(QStringLiteral("en"));
        // One decimal is rounded, not cut: 0.05 gives 0.1.
        QCOMPARE(L("%.1f s", 0.05), QStringLiteral("0.1 s"));
    }

    // The expected codes follow the first non-empty part between dashes: "it-Latn-IT" gives "it"
    // and "-es" gives "es". Whatever matches no supported language ends as "en".
    void resolve_data()
    {
        QTest::addColumn<QStringList>("preferred");
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("expected");
        const QStringList german{QStringLiteral("de-CH"), QStringLiteral("fr")};
        QTest::newRow("auto, German with a region") << german << "auto"
                                                    << "de";
        QTest::newRow("auto, no preferred language") << QStringList() << "auto"
                                                     << "en";
        // The second choice, "fr", is supported but not tried: an unsupported first language leads
        // straight to English.
        QTest::newRow("auto, first only counts") << QStringList{"zh-Hans-CN", "fr"} << "auto"
                                                 << "en";
        QTest::newRow("auto, script and region") << QStringList{"it-Latn-IT"} << "auto"
                                                 << "it";
        QTest::newRow("auto, leading dash") << QStringList{"-es"} << "auto"
                                            << "es";
        // The match is case-sensitive. The preferred list would give "de", so "en" shows that it
        // was not consulted.
        QTest::newRow("Auto is not auto") << german << "Auto"
                                          << "en";
        QTest::newRow("Portuguese with a region") << german << "pt-BR"
                                                  << "en";
        QTest::newRow("English with a region") << german << "en-GB"
                                               << "en";
        QTest::newRow("French in capitals") << german << "FR"
                                            << "en";
        QTest::newRow("French") << german << "fr"
                                << "fr";
        QTest::newRow("Italian trailing dash") << german << "it-"
                                               << "it";
        QTest::newRow("empty") << german << ""
                               << "en";
        QTest::newRow("only dashes") << german << "---"
                                     << "en";
        QTest::newRow("blank before the code") << german << " fr"
                                               << "en";
        // Only a dash separates the parts, so "de_DE" is taken as one unknown code.
        QTest::newRow("underscore form") << german << "de_DE"
                                         << "en";
    }

    void resolve()
    {
        QFETCH(QStringList, preferred);
        QFETCH(QString, requested);
        QFETCH(QString, expected);
        AppLanguage::setPreferredLanguagesForTesting(preferred);
        QCOMPARE(AppLanguage::resolve(requested), expected);
    }

    // The steps build on each other: each check depends on the preferred languages and the stored
    // value left by the lines before it.
    void current()
    {
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("de-AT")});
        QCOMPARE(AppLanguage::current(), QStringLiteral("de")); // no preference: auto
        setLanguage(QStringLiteral("es"));
        QCOMPARE(AppLanguage::current(), QStringLiteral("es"));
        QCOMPARE(AppLanguage::locale().decimalPoint(), QStringLiteral(","));
        setLanguage(QStringLiteral("pt-BR"));
        QCOMPARE(AppLanguage::current(), QStringLiteral("en"));
        QCOMPARE(AppLanguage::locale().decimalPoint(), QStringLiteral("."));
        // A value that isn't text counts as an unsupported language, not as a missing one: with
        // "de-AT" still preferred, "auto" would have given "de".
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), 3);
        QCOMPARE(AppLanguage::current(), QStringLiteral("en"));
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr-CA")});
        Preferences::standard().remove(QStringLiteral("interfaceLanguage"));
        QCOMPARE(AppLanguage::current(), QStringLiteral("fr"));
    }

    void aLanguageChosenInAnotherProcessIsSeenAtOnce()
    {
        // Reading the language once before the file changes matters: a value kept from this read
        // would then show up as a stale "es" below.
        setLanguage(QStringLiteral("es"));
        QCOMPARE(AppLanguage::current(), QStringLiteral("es"));
        const QString path = Preferences::standard().filePath();
        // The settings window of another Tavrel process, twice within one
        // clock tick with files of one size.
        for (const QString &code : {QStringLiteral("de"), QStringLiteral("it")}) {
            QProcess shell;
            // The path and the code are passed as $1 and $2, with "sh" filling $0, so the shell
            // doesn't parse them as part of the script.
            shell.start(QStringLiteral("/bin/sh"),
                        {QStringLiteral("-c"), QStringLiteral("printf '{\"interfaceLanguage\": \"%s\"}' \"$2\" > \"$1\""),
                         QStringLiteral("sh"), path, code});
            // The writer must have ended before the language is read, or the old file could still
            // be in place.
            QVERIFY(shell.waitForFinished(60000) && shell.exitCode() == 0);
            QCOMPARE(AppLanguage::current(), code);
        }
        // The system's languages, for "auto", are read again when they change.
        Preferences::standard().remove(QStringLiteral("interfaceLanguage"));
        QCOMPARE(AppLanguage::current(), QStringLiteral("fr"));
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("it-CH")});
        QCOMPARE(AppLanguage::current(), QStringLiteral("it"));
    }

    // The title is fixed when a Conversation is constructed, so the language has to be set before
    // that.
    void newConversationTitleFollowsTheLanguage()
    {
        setLanguage(QStringLiteral("en"));
        const Conversation english;
        QCOMPARE(english.title, QStringLiteral("New conversation"));
        setLanguage(QStringLiteral("fr"));
        QCOMPARE(Conversation().title, QStringLiteral("Nouvelle conversation"));
        QCOMPARE(english.title, QStringLiteral("New conversation")); // stored titles do not change
        QVERIFY(!english.id.isNull() && english.messages.isEmpty() && !english.automaticEngine && !english.engine);
    }

    // The accented letters make the what() check meaningful: its bytes must be UTF-8 to give the
    // same text back.
    void bridgeError()
    {
        const BridgeError error(QStringLiteral("Clé API refusée."));
        QCOMPARE(error.message(), QStringLiteral("Clé API refusée."));
        QCOMPARE(error.description(), error.message());
        QCOMPARE(QString::fromUtf8(error.what()), error.message());
    }

    // Our shipped tables: the same keys in every language, and every
    // translation fits its key (one that does not would silently show French).
    void shippedTablesFit()
    {
        QSet<QString> keys;
        for (const QString &code :
             {QStringLiteral("en"), QStringLiteral("es"), QStringLiteral("de"), QStringLiteral("it")}) {
            QFile file(QStringLiteral(":/i18n/%1/library.json").arg(code));
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
            QJsonParseError error{};
            const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
            QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), qPrintable(code));
            const QJsonObject table = document.object();
            QSet<QString> these;
            for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
                QVERIFY2(it.value().isString(), qPrintable(it.key()));
                // Compares the placeholders of key and translation by the signature function, and
                // names the language and key on failure.
                QVERIFY2(Localization::signature(it.key()) == Localization::signature(it.value().toString()),
                         qPrintable(code + QStringLiteral(": ") + it.key()));
                these.insert(it.key());
            }
            // The first language read, English, supplies the reference set for the others.
            if (keys.isEmpty())
                keys = these;
            // Comparing whole sets catches a key that is missing as well as one that is extra.
            QCOMPARE(these, keys);
        }
        // Four empty tables would pass the loop, so two known keys are looked for as well.
        QVERIFY(keys.contains(QStringLiteral("Nouvelle conversation")));
        QVERIFY(keys.contains(QStringLiteral("%@ : clé manquante")));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(LocalizationTest)
#include "LocalizationTest.moc"
