// The default instructions per language and the recognition of earlier defaults.

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/library/BehaviorPreset.h"
#include "tests/support/TempXdg.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The default of the first release, which named the computer "le Mac".
QString firstReleaseDefault()
{
    // Derived from the current French text by swapping two phrases back, not stored on its own.
    // replace() leaves the text alone when it finds no match, so rewording either phrase in
    // french() would silently change what this returns; the byte count in frenchDefaultShape is
    // the check on that.
    QString text = BehaviorPreset::french();
    text.replace(QStringLiteral("actions de l'ordinateur"), QStringLiteral("actions du Mac"));
    text.replace(QStringLiteral("agis réellement sur l'ordinateur"), QStringLiteral("agis réellement sur le Mac"));
    return text;
}

QJsonObject bundledTable()
{
    // Read straight from the compiled-in resource, without going through BehaviorPreset, so that
    // the tests have a second source to compare its answers with.
    QFile file(QStringLiteral(":/BehaviorPresets.json"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("the BehaviorPresets resource is missing");
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

class BehaviorPresetTest : public QObject {
    Q_OBJECT

private:
    TempXdg m_xdg;
    QTemporaryDir m_dir;

    // Each call writes a new file, presets-1.json, presets-2.json and so on, so no call overwrites
    // a resource that an earlier row or step pointed at. The files go away with m_dir.
    QString writeResource(const QByteArray &content)
    {
        static int counter = 0;
        const QString path = m_dir.filePath(QStringLiteral("presets-%1.json").arg(++counter));
        QFile file(path);
        // qFatal rather than QVERIFY, which contains a bare return and can't be used in a function
        // with a result. An empty content passes, as 0 bytes are written of 0. The file is closed,
        // and so flushed, before the caller gets the path.
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write a test resource");
        return path;
    }

private Q_SLOTS:
    // Runs after each test function and after each data row. Both overrides outlive the test that
    // sets them, and bundledResourceCoversEveryLanguage sets no path of its own, so it depends on
    // this reset.
    void cleanup()
    {
        BehaviorPreset::setResourcePathForTesting();
        AppLanguage::setPreferredLanguagesForTesting(std::nullopt);
    }

    void frenchDefaultShape()
    {
        const QString french = BehaviorPreset::french();
        // Eight lines means seven line feeds; one at the end would count as a ninth, empty line.
        QCOMPARE(french.split(QLatin1Char('\n')).size(), 8);
        QVERIFY(!french.endsWith(QLatin1Char('\n')));
        QVERIFY(french.startsWith(QStringLiteral("Tu t'appelles Tavrel.")));
        QVERIFY(!french.contains(QStringLiteral("Mac")));
        // Counted in UTF-8 bytes, where an accented letter takes two.
        QCOMPARE(firstReleaseDefault().toUtf8().size(), 2162);
    }

    void withoutResourceEveryoneGetsFrench_data()
    {
        QTest::addColumn<QString>("code");
        for (const char *code : {"fr", "en", "es", "de", "it", "auto", "pt-BR", ""})
            QTest::newRow(*code ? code : "empty") << QString::fromLatin1(code);
    }

    void withoutResourceEveryoneGetsFrench()
    {
        QFETCH(QString, code);
        // German is preferred here, so a French answer for "auto" comes from the fallback and not
        // from the system's language.
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("de-DE")});
        BehaviorPreset::setResourcePathForTesting(QString());
        QCOMPARE(BehaviorPreset::instructions(code), BehaviorPreset::french());
    }

    void unusableResourceIsEmpty_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("{\"en\": ");
        QTest::newRow("an array") << QByteArray("[\"Hello\"]");
        // The "en" entry is fine by itself, but one value of the wrong type voids the whole table:
        // the answer is the French text, not "Hello".
        QTest::newRow("a value not a string") << QByteArray(R"({"en":"Hello","de":5})");
        QTest::newRow("empty file") << QByteArray();
    }

    void unusableResourceIsEmpty()
    {
        QFETCH(QByteArray, content);
        BehaviorPreset::setResourcePathForTesting(writeResource(content));
        QCOMPARE(BehaviorPreset::instructions(QStringLiteral("en")), BehaviorPreset::french());
    }

    void bundledResourceCoversEveryLanguage()
    {
        const QJsonObject table = bundledTable();
        // The French text exists twice, built in and in the resource; an edit to one has to be
        // made to the other.
        QCOMPARE(table.value(QStringLiteral("fr")).toString(), BehaviorPreset::french());
        for (const QString &code : AppLanguage::supported()) {
            QVERIFY2(table.value(code).isString(), qPrintable(code));
            QCOMPARE(BehaviorPreset::instructions(code), table.value(code).toString());
        }
        QVERIFY(BehaviorPreset::instructions(QStringLiteral("en")).startsWith(QStringLiteral("Your name is Tavrel.")));
    }

    void autoAndUnsupportedCodes()
    {
        BehaviorPreset::setResourcePathForTesting(writeResource(R"({"en":"English","it":"Italiano","fr":"Maison"})"));
        // The region is dropped: it-CH finds the "it" entry. Japanese, below, has no match and
        // falls to "en", as does an explicit "pt".
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("it-CH")});
        QCOMPARE(BehaviorPreset::instructions(QStringLiteral("auto")), QStringLiteral("Italiano"));
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("ja-JP")});
        QCOMPARE(BehaviorPreset::instructions(QStringLiteral("auto")), QStringLiteral("English"));
        QCOMPARE(BehaviorPreset::instructions(QStringLiteral("pt")), QStringLiteral("English"));
        // A table entry for French wins over the built-in text.
        QCOMPARE(BehaviorPreset::instructions(QStringLiteral("fr")), QStringLiteral("Maison"));
        // A supported language without an entry gets the built-in French.
        QCOMPARE(BehaviorPreset::instructions(QStringLiteral("de")), BehaviorPreset::french());

        // With only "de" in the table, "pt" finds neither itself nor "en", so the chain ends at
        // the built-in French.
        BehaviorPreset::setResourcePathForTesting(writeResource(R"({"de":"Deutsch"})"));
        QCOMPARE(BehaviorPreset::instructions(QStringLiteral("pt")), BehaviorPreset::french()); // no "en" entry
    }

    void isPreviousDefault_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("previous");
        const QString earlier = firstReleaseDefault();
        QTest::newRow("earlier default") << earlier << true;
        QTest::newRow("current French default") << BehaviorPreset::french() << false;
        // The match is exact: no trimming, no Unicode normalization, no case folding. Each near
        // miss below differs from the earlier default in one respect, and a text the user has
        // touched that little counts as their own.
        QTest::newRow("earlier plus a blank") << earlier + QLatin1Char(' ') << false;
        QTest::newRow("earlier plus a line feed") << earlier + QLatin1Char('\n') << false;
        QTest::newRow("earlier plus a blank first") << QLatin1Char(' ') + earlier << false;
        QTest::newRow("earlier minus its last character") << earlier.chopped(1) << false;
        QTest::newRow("earlier minus a line feed")
            << QString(earlier).remove(earlier.indexOf(QLatin1Char('\n')), 1) << false;
        // The text opens with "Tu", so this changes only the case of its first letter.
        QTest::newRow("earlier with a changed letter") << QString(earlier).replace(0, 1, QStringLiteral("t")) << false;
        // Looks the same on screen, but each accented letter is now a base letter plus a combining
        // mark.
        QTest::newRow("earlier decomposed") << earlier.normalized(QString::NormalizationForm_D) << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("English default") << bundledTable().value(QStringLiteral("en")).toString() << false;
    }

    void isPreviousDefault()
    {
        QFETCH(QString, text);
        QFETCH(bool, previous);
        QCOMPARE(BehaviorPreset::isPreviousDefault(text), previous);
    }
};

QTEST_GUILESS_MAIN(BehaviorPresetTest)
#include "BehaviorPresetTest.moc"
