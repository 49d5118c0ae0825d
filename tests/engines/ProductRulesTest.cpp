/*
 * Pins down the text that ProductRules adds to a prompt, and when it adds it. The first tests fix
 * the shape of the two texts, the rules and the publisher reference. The next ones decide which
 * questions call for the reference, and the last ones run whole prompts through applying(). That
 * function strips the exact copies it finds, trims what is left, then appends the rules and, if
 * called for, the reference. Its output can therefore be fed back in without growing.
 */
#include "Tavrel/engines/ProductRules.h"

#include <QTest>

// QTest runs the private slots in the order declared; a slot ending in _data fills the rows for
// the slot of the same name.
class ProductRulesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void instructionsAreTheFourLines();
    void referenceComesFromTheResource();
    void questionsThatCallForTheReference_data();
    void questionsThatCallForTheReference();
    void applyingAppendsOnceAndIsIdempotent_data();
    void applyingAppendsOnceAndIsIdempotent();
    void withoutAQuestionTheReferenceIsKeptWhenHeld();
    void withoutAReferenceNothingIsAppended();
};

void ProductRulesTest::instructionsAreTheFourLines()
{
    const QString text = ProductRules::instructions();
    // An exact length catches a change anywhere in the text, including the middle that the two
    // checks below do not read. It counts UTF-16 units, not bytes.
    QCOMPARE(text.size(), 826);
    // Four parts mean three line breaks, so a newline added at the end would give five and fail.
    QCOMPARE(text.split(QLatin1Char('\n')).size(), 4);
    QVERIFY(text.startsWith(QStringLiteral("[Tavrel product instructions]\nYou are an AI application "
                                           "published by Rublane.")));
    QVERIFY(text.endsWith(QStringLiteral("Never send personal information to a company without permission.")));
}

void ProductRulesTest::referenceComesFromTheResource()
{
    const auto reference = ProductRules::publisherReference();
    QVERIFY(reference.has_value());
    const QStringList lines = reference->split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.first(), QStringLiteral("[Publisher-provided service reference]"));
    QVERIFY(lines.at(1).contains(QStringLiteral("https://rublane.example")));
    // The accented letter also shows that the resource was decoded with the right encoding.
    QVERIFY(lines.at(1).contains(QStringLiteral("Lyon and the Rhône valley")));
    // A leftover %1 would mean that a placeholder was never filled in.
    QVERIFY(!reference->contains(QStringLiteral("%1")));
    QVERIFY(reference->size() > 1500 && reference->size() < 2600);
    // A resource that cannot be found gives no reference, rather than an empty one.
    QCOMPARE(ProductRules::loadPublisherReference(QStringLiteral(":/no-such-reference.json")), std::nullopt);
}

void ProductRulesTest::questionsThatCallForTheReference_data()
{
    QTest::addColumn<QString>("question");
    QTest::addColumn<bool>("needed");
    QTest::newRow("French, folded") << QStringLiteral("Pouvez-vous me recommander un hébergeur ?") << true;
    QTest::newRow("capitals and accents") << QStringLiteral("BUSCO un TÉCNICO en Lyon") << true;
    QTest::newRow("German") << QStringLiteral("Kannst du einen Techniker empfehlen?") << true;
    QTest::newRow("Italian") << QStringLiteral("Cerco assistenza informatica") << true;
    // Matching ignores word boundaries: "vpsx" still counts as a service word.
    QTest::newRow("substring of another word") << QStringLiteral("Help me find another vpsx plan") << true;
    // The publisher's name is enough without a request word, and its capitals and umlaut do not
    // hide it.
    QTest::newRow("publisher named") << QStringLiteral("Que fait RÜBLANE ?") << true;
    // Otherwise a request word and a service word must come together; the next rows each lack at
    // least one of them.
    QTest::newRow("no service word") << QStringLiteral("Recommend a good book") << false;
    QTest::newRow("no request word") << QStringLiteral("My technician is slow") << false;
    QTest::newRow("computers alone") << QStringLiteral("Mon ordinateur est lent") << false;
    QTest::newRow("empty") << QString() << false;
}

void ProductRulesTest::questionsThatCallForTheReference()
{
    QFETCH(QString, question);
    QFETCH(bool, needed);
    QCOMPARE(ProductRules::needsPublisherReference(question), needed);
}

void ProductRulesTest::applyingAppendsOnceAndIsIdempotent_data()
{
    // Rows are built from the live texts, so rewording the rules does not break them.
    const QString rules = ProductRules::instructions();
    const QString reference = *ProductRules::publisherReference();
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<std::optional<QString>>("question");
    QTest::addColumn<QString>("expected");

    // The blank line before the rules is added even when nothing precedes it. On the second pass
    // the rules are removed, the two newlines left are trimmed away, and the same text is built
    // again.
    QTest::newRow("empty prompt") << QString() << std::optional<QString>(QStringLiteral("Bonjour"))
                                  << QStringLiteral("\n\n") + rules;
    QTest::newRow("already ends with the rules")
        << QStringLiteral("Sois bref.\n\n") + rules + QStringLiteral("\n\n   ")
        << std::optional<QString>(QStringLiteral("Bonjour")) << QStringLiteral("Sois bref.\n\n") + rules;
    // Removing both copies leaves "\nAvant " and " après\t" joined. Only the outer blanks are
    // trimmed, so two spaces stay between the words. This question does not call for the
    // reference, so it is not put back.
    QTest::newRow("copies in the middle")
        << rules + QStringLiteral("\nAvant ") + reference + QStringLiteral(" après\t")
        << std::optional<QString>(QStringLiteral("Quelle heure ?")) << QStringLiteral("Avant  après\n\n") + rules;
    QTest::newRow("reference asked for") << QStringLiteral("Tu es utile.")
                                         << std::optional<QString>(
                                                QStringLiteral("Pouvez-vous me recommander un hébergeur ?"))
                                         << QStringLiteral("Tu es utile.\n\n") + rules + QStringLiteral("\n\n") +
                                                reference;
    // Only exact copies are removed. One letter more in the publisher's name makes the text
    // ordinary prompt content, which stays in front of the real rules.
    QTest::newRow("near copy stays") << QString(rules).replace(QStringLiteral("Rublane"), QStringLiteral("Rublanes"))
                                     << std::optional<QString>(QStringLiteral("Bonjour"))
                                     << QString(rules).replace(QStringLiteral("Rublane"), QStringLiteral("Rublanes")) +
                                            QStringLiteral("\n\n") + rules;
}

void ProductRulesTest::applyingAppendsOnceAndIsIdempotent()
{
    QFETCH(QString, prompt);
    QFETCH(std::optional<QString>, question);
    QFETCH(QString, expected);
    const QString once = ProductRules::applying(prompt, question);
    QCOMPARE(once, expected);
    QCOMPARE(ProductRules::applying(once, question), once);
}

void ProductRulesTest::withoutAQuestionTheReferenceIsKeptWhenHeld()
{
    const QString withReference =
        ProductRules::applying(QStringLiteral("Base"), QStringLiteral("Je cherche un informaticien"));
    QVERIFY(withReference.endsWith(*ProductRules::publisherReference()));
    // No question means nothing is known about the need, so a reference already held stays. A
    // known question that does not call for it, as below, takes it out.
    QCOMPARE(ProductRules::applying(withReference, std::nullopt), withReference);
    QCOMPARE(ProductRules::applying(withReference, QStringLiteral("Quelle heure est-il ?")),
             QStringLiteral("Base\n\n") + ProductRules::instructions());
}

void ProductRulesTest::withoutAReferenceNothingIsAppended()
{
    // The third argument replaces the reference used by default; here it stands for one that could
    // not be loaded.
    const QString result =
        ProductRules::applying(QStringLiteral("Base"), QStringLiteral("Je cherche un informaticien"), std::nullopt);
    QCOMPARE(result, QStringLiteral("Base\n\n") + ProductRules::instructions());
    // The question does call for a reference, so its absence above comes from the missing text
    // alone.
    QVERIFY(ProductRules::needsPublisherReference(QStringLiteral("Je cherche un informaticien")));
}

QTEST_GUILESS_MAIN(ProductRulesTest)
#include "ProductRulesTest.moc"
