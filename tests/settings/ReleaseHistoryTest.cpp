/*
 * Checks how the release history and the legal texts are read from JSON, merged, searched and
 * shown in a language. Before each test the resource folder is pointed at a temporary directory;
 * tests of file reading write Changelog.json or LegalTexts.json there and then call the readers.
 * The tests of note choice, search, selection and dates build their entries in memory and need no
 * file. The last test removes the folder override and reads the files shipped with the program.
 */
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/settings/AboutResources.h"
#include "Tavrel/settings/LegalTexts.h"
#include "Tavrel/settings/ReleaseHistory.h"
#include "tests/support/TempXdg.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// One element of the changelog array. The same version may appear in several elements, which is
// what the grouping rows rely on.
QJsonObject element(const QString &version, const QString &date, const QJsonObject &notes)
{
    return QJsonObject{
        {QStringLiteral("version"), version}, {QStringLiteral("date"), date}, {QStringLiteral("notes"), notes}};
}

QJsonObject lines(const QString &language, const QStringList &texts)
{
    return QJsonObject{{language, QJsonArray::fromStringList(texts)}};
}

// "version date [lang: line|line]" per entry, joined by "; ".
QString describe(const QList<ChangelogEntry> &entries)
{
    // Flattens the entries into one string, so a failed comparison shows the whole result.
    // Languages come out in key order, not file order: "1.4.0 2026-03-08 [en: e] [fr: x]". An
    // entry without notes ends after its date.
    QStringList parts;
    for (const ChangelogEntry &entry : entries) {
        QString text = entry.version + QLatin1Char(' ') + entry.date;
        for (auto language = entry.notes.begin(); language != entry.notes.end(); ++language)
            text += QStringLiteral(" [%1: %2]").arg(language.key(), language.value().join(QLatin1Char('|')));
        parts.append(text);
    }
    return parts.join(QStringLiteral("; "));
}

// The date is fixed because the tests that use this helper compare only versions or notes.
ChangelogEntry entry(const QString &version, const QMap<QString, QStringList> &notes = {})
{
    return ChangelogEntry{version, QStringLiteral("2026-01-01"), notes};
}

} // namespace

class ReleaseHistoryTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TempXdg> m_xdg;

    // The file is closed when the function returns, so its bytes can be read right afterwards. A
    // failed open marks the test as failed but returns only from this helper.
    void writeResource(const QString &name, const QByteArray &bytes)
    {
        QFile file(m_xdg->root() + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

private Q_SLOTS:
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        // Pins the interface language, so that results do not vary with the language of the
        // machine.
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        AboutResources::setFolderForTesting(m_xdg->root());
        // Drops texts held from an earlier test, so that the next lookup reads from the folder
        // just set.
        LegalTexts::resetForTesting();
    }

    void cleanup()
    {
        // The override is removed before the temporary directory it names is deleted.
        AboutResources::setFolderForTesting(std::nullopt);
        LegalTexts::resetForTesting();
        m_xdg.reset();
    }

    void grouping_data()
    {
        QTest::addColumn<QJsonArray>("file");
        QTest::addColumn<QString>("expected");
        // The element of 8 March leads although it stands second in the file, giving c, a and its
        // date. From the older element a is already present and is skipped, and b is appended:
        // c|a|b.
        QTest::newRow("a version a week apart: the later lines first")
            << QJsonArray{element("1.4.0", "2026-03-01", lines("fr", {"a", "b"})),
                          element("1.4.0", "2026-03-08", lines("fr", {"c", "a"}))}
            << "1.4.0 2026-03-08 [fr: c|a|b]";
        // Duplicates are looked for only while older lines are being added. The later element's
        // own lines are taken as they are, so x stays twice and y follows.
        QTest::newRow("a line repeated in the later element stays twice")
            << QJsonArray{element("1.4.0", "2026-03-08", lines("fr", {"x", "x"})),
                          element("1.4.0", "2026-03-01", lines("fr", {"y"}))}
            << "1.4.0 2026-03-08 [fr: x|x|y]";
        // Each added line counts at once for the next comparison: the first y is appended, the
        // second finds it there and is skipped.
        QTest::newRow("a new line repeated in the merged element is added once")
            << QJsonArray{element("1.4.0", "2026-03-08", lines("fr", {"x"})),
                          element("1.4.0", "2026-03-01", lines("fr", {"y", "y"}))}
            << "1.4.0 2026-03-08 [fr: x|y]";
        // The later element has no English, so the older one's list becomes the English notes.
        // English is printed first only because of the key order in describe().
        QTest::newRow("a merged language is created") << QJsonArray{element("1.4.0", "2026-03-08", lines("fr", {"x"})),
                                                                    element("1.4.0", "2026-03-01", lines("en", {"e"}))}
                                                      << "1.4.0 2026-03-08 [en: e] [fr: x]";
        // The sort by date has to be stable: with equal dates, "first" stays ahead of "second" as
        // in the file.
        QTest::newRow("equal dates keep the file order")
            << QJsonArray{element("1.4.0", "2026-03-08", lines("fr", {"first"})),
                          element("1.4.0", "2026-03-08", lines("fr", {"second"}))}
            << "1.4.0 2026-03-08 [fr: first|second]";
        // Compared as numbers, 1.10.0 is above 1.9.0, where a text comparison would put it below.
        // Dates play no part: 2.0.0 has the oldest date and still leads.
        QTest::newRow("versions highest first by their numbers")
            << QJsonArray{element("1.9.0", "2026-01-01", {}), element("2.0.0", "2025-01-01", {}),
                          element("1.10.0", "2026-02-01", {})}
            << "2.0.0 2025-01-01; 1.10.0 2026-02-01; 1.9.0 2026-01-01";
        // The first version writes é as one character, the second as e followed by U+0301. They
        // must be grouped as the same version, and the result shows the composed spelling.
        QTest::newRow("composed and decomposed versions are one")
            << QJsonArray{element(QStringLiteral("1.0 \u00e9t\u00e9"), "2026-03-08", lines("fr", {"a"})),
                          element(QStringLiteral("1.0 e\u0301te\u0301"), "2026-03-01", lines("fr", {"b"}))}
            << QStringLiteral("1.0 \u00e9t\u00e9 2026-03-08 [fr: a|b]");
    }

    void grouping()
    {
        QFETCH(QJsonArray, file);
        QFETCH(QString, expected);
        writeResource(QStringLiteral("Changelog.json"), QJsonDocument(file).toJson());
        QCOMPARE(describe(ReleaseHistory::bundled()), expected);
    }

    void unusableFiles_data()
    {
        QTest::addColumn<QByteArray>("file");
        // "-" is a marker for writing no file at all; the next row does write a file, of zero
        // bytes.
        QTest::newRow("missing") << QByteArray("-");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("an empty array") << QByteArray("[]");
        QTest::newRow("an object at the top") << QByteArray(R"({"version":"1.0.0","date":"2026-01-01","notes":{}})");
        // One bad element discards the whole history, including the valid 1.0.0 beside it; there
        // is no partial result.
        QTest::newRow("an element without a date")
            << QByteArray(R"([{"version":"1.0.0","date":"2026-01-01","notes":{}},{"version":"1.1.0","notes":{}}])");
        QTest::newRow("a number as version") << QByteArray(
            R"([{"version":"1.0.0","date":"2026-01-01","notes":{}},{"version":1,"date":"x","notes":{}}])");
        // The type check reaches down to the single lines within a language.
        QTest::newRow("a number as a line")
            << QByteArray(R"([{"version":"1.0.0","date":"2026-01-01","notes":{"fr":[1]}}])");
    }

    void unusableFiles()
    {
        QFETCH(QByteArray, file);
        if (file != "-")
            writeResource(QStringLiteral("Changelog.json"), file);
        QVERIFY(ReleaseHistory::bundled().isEmpty());
    }

    void linesShown_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("German with French and English shows English")
            << "de" << QStringList{"fr", "en"} << QStringList{"en"};
        QTest::newRow("German with only French shows nothing") << "de" << QStringList{"fr"} << QStringList{};
        QTest::newRow("the interface language first") << "fr" << QStringList{"fr", "en"} << QStringList{"fr"};
    }

    void linesShown()
    {
        QFETCH(QString, language);
        QFETCH(QStringList, languages);
        QFETCH(QStringList, expected);
        QMap<QString, QStringList> notes;
        // Each language's only line is its own code, so the result names the language that was
        // chosen.
        for (const QString &code : languages)
            notes.insert(code, {code});
        QCOMPARE(ReleaseHistory::notes(entry(QStringLiteral("1.0.0"), notes), language), expected);
    }

    void search_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("empty keeps all") << "" << QStringList{"1.10.0", "1.2.0", "1.1.2", "1.0.0"};
        // The search is on the text of the version and not on its numeric parts, so "1.1" also
        // finds 1.10.0, but not 1.2.0.
        QTest::newRow("1.1 keeps its versions") << "1.1" << QStringList{"1.10.0", "1.1.2"};
        QTest::newRow("capitals match lower case") << "EXPORT" << QStringList{"1.2.0"};
        // Case is ignored but accents are not: "resume" does not find "Premier résumé" in 1.0.0.
        QTest::newRow("accents count") << "resume" << QStringList{};
        // "import" occurs only in the English notes of 1.1.2, and the search runs with French.
        QTest::newRow("other languages are not searched") << "import" << QStringList{};
    }

    void search()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, kept);
        const QList<ChangelogEntry> entries{
            entry(QStringLiteral("1.10.0"), {{"fr", {"Nouvelle barre"}}}),
            entry(QStringLiteral("1.2.0"), {{"fr", {"Un export plus rapide"}}}),
            entry(QStringLiteral("1.1.2"), {{"fr", {"Corrections"}}, {"en", {"import"}}}),
            entry(QStringLiteral("1.0.0"), {{"fr", {"Premier résumé"}}})};
        QStringList versions;
        // Collected in the order returned, so the comparison also checks that filtering keeps the
        // order of the entries.
        for (const ChangelogEntry &found : ReleaseHistory::filtered(entries, search, QStringLiteral("fr")))
            versions.append(found.version);
        QCOMPARE(versions, kept);
    }

    void chosenReleaseFallsBack()
    {
        const QList<ChangelogEntry> entries{entry(QStringLiteral("2.0.0")), entry(QStringLiteral("1.1.0")),
                                            entry(QStringLiteral("1.0.0"))};
        // The search "1.1" leaves only 1.1.0, so the chosen 1.0.0 is absent and the first
        // remaining entry becomes current. With the search emptied, the same choice yields 1.0.0
        // again. An empty list gives no release, and no choice gives the first entry, 2.0.0.
        const std::optional<QString> chosen = QStringLiteral("1.0.0");
        const QList<ChangelogEntry> searched = ReleaseHistory::filtered(entries, QStringLiteral("1.1"), "fr");
        QCOMPARE(ReleaseHistory::current(searched, chosen)->version, QStringLiteral("1.1.0"));
        QCOMPARE(ReleaseHistory::current(ReleaseHistory::filtered(entries, {}, "fr"), chosen)->version,
                 QStringLiteral("1.0.0"));
        QVERIFY(!ReleaseHistory::current({}, chosen));
        QCOMPARE(ReleaseHistory::current(entries, std::nullopt)->version, QStringLiteral("2.0.0"));
    }

    void dates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        QTest::newRow("French: day first") << "2026-05-13"
                                           << "fr"
                                           << "13 mai 2026";
        QTest::newRow("English: month first") << "2026-05-13"
                                              << "en"
                                              << "May 13, 2026";
        // The day loses its leading zero: 03 becomes "3.".
        QTest::newRow("German") << "2026-05-03"
                                << "de"
                                << "3. Mai 2026";
        // Text that is not in year-month-day form is shown unchanged instead of being guessed at
        // or left blank.
        QTest::newRow("another form") << "13/05/2026"
                                      << "fr"
                                      << "13/05/2026";
        // The form is right but there is no month 13, so this too comes back as written.
        QTest::newRow("an impossible month") << "2026-13-01"
                                             << "fr"
                                             << "2026-13-01";
    }

    void dates()
    {
        QFETCH(QString, text);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        const ChangelogEntry release{QStringLiteral("1.0.0"), text, {}};
        QCOMPARE(ReleaseHistory::date(release, QLocale(language)), expected);
    }

    void legalTexts_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("droits");
        QTest::addColumn<QString>("maison");
        // Italian is missing, so both texts come from French, even "maison", for which English has
        // a text of its own.
        QTest::newRow("Italian without Italian shows French")
            << QByteArray(R"({"fr":{"droits":"Droits","maison":"Maison FR"},"en":{"maison":"Home EN"}})") << "it"
            << "Droits"
            << "Maison FR";
        // The fallback works key by key: "droits" is missing in English and comes from French,
        // while "maison" stays English.
        QTest::newRow("a key only in French, the rest in English")
            << QByteArray(R"({"fr":{"droits":"Droits","maison":"Maison FR"},"en":{"maison":"Home EN"}})") << "en"
            << "Droits"
            << "Home EN";
        // The bytes cc 81 are U+0301 in UTF-8, so the key is spelled with a separate accent. The
        // literal is split after \x81 because the e that follows is a hex digit and would be read
        // as part of the escape. The two columns are empty because this file has neither of their
        // keys.
        QTest::newRow("decomposed keys match") << QByteArray("{\"fr\":{\"donne\xcc\x81"
                                                             "es\":\"D\"},\"en\":{}}")
                                               << "en"
                                               << ""
                                               << "";
        // As with the changelog, one wrong value voids the file: "droits" is empty too, although
        // its own text is valid.
        QTest::newRow("a number makes the file unusable")
            << QByteArray(R"({"fr":{"droits":"Droits","maison":1}})") << "fr"
            << ""
            << "";
        QTest::newRow("an array at the top") << QByteArray(R"([{"fr":{"droits":"Droits"}}])") << "fr"
                                             << ""
                                             << "";
        QTest::newRow("missing") << QByteArray("-") << "fr"
                                 << ""
                                 << "";
    }

    void legalTexts()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, language);
        QFETCH(QString, droits);
        QFETCH(QString, maison);
        if (file != "-")
            writeResource(QStringLiteral("LegalTexts.json"), file);
        QCOMPARE(LegalTexts::text(QStringLiteral("droits"), language), droits);
        QCOMPARE(LegalTexts::text(QStringLiteral("maison"), language), maison);
        // Only this row looks up "données". English has no such key, so the French "D" is found
        // through both the fallback and the matching of the two spellings.
        if (QTest::currentDataTag() == QByteArray("decomposed keys match"))
            QCOMPARE(LegalTexts::text(QStringLiteral("données"), language), QStringLiteral("D"));
    }

    void shippedFilesDecode()
    {
        // init() has pointed the resources at an empty temporary folder; clearing that override
        // makes the shipped files the source.
        AboutResources::setFolderForTesting(std::nullopt);
        const QList<ChangelogEntry> history = ReleaseHistory::bundled();
        QVERIFY(!history.isEmpty());
        for (const char *language : {"fr", "en", "es", "de", "it"}) {
            // Checks that the newest release has something to show in each of the five languages;
            // notes() may supply the English lines for one that has none.
            QVERIFY(!ReleaseHistory::notes(history.first(), QString::fromLatin1(language)).isEmpty());
            // The keys hold accented letters and are read as UTF-8, while the language codes are
            // plain ASCII. The lookup goes through the language's own table in values() and not
            // through text(), and a failure prints the key.
            for (const char *key :
                 {"données", "maison", "statistiques", "conservation", "assistance", "droits", "responsabilité",
                  "conditions", "gratuité", "utilisation", "composants", "éditeur", "nonAffiliation"})
                QVERIFY2(
                    !LegalTexts::values().value(QString::fromLatin1(language)).value(QString::fromUtf8(key)).isEmpty(),
                    key);
        }
    }
};

// These tests create no widgets, so a core application without a display is enough.
QTEST_GUILESS_MAIN(ReleaseHistoryTest)
#include "ReleaseHistoryTest.moc"
