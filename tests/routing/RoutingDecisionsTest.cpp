/*
 * Checks the decisions behind automatic routing with tables of inputs and expected results: how
 * hard a request is, which engines are tried and in what order, which model is picked and how the
 * choice is explained. The same tables approach covers the names and settings that may reach a
 * Codex command line and the ordering of model names. Apart from displayNames, each test is a
 * pair: the _data function fills the rows and its partner fetches one row, makes the call and
 * compares. Many rows come in twos on either side of a limit, so changing a threshold means
 * changing both. Tests that touch stored preferences create a TempXdg first.
 */
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/routing/AtomicComputerTask.h"
#include "Tavrel/routing/AutomaticModelRouter.h"
#include "Tavrel/routing/AutomaticRoutingPolicy.h"
#include "Tavrel/routing/CodexModelCatalog.h"
#include "Tavrel/codex/CodexRunArguments.h"
#include "Tavrel/routing/ModelIdentifier.h"
#include "tests/support/TempXdg.h"

#include <QTest>

#include <optional>

// Qt Test carries row values as QVariant, so the column types are made known to the meta-type
// system here, at file scope and before any addColumn uses them.
Q_DECLARE_METATYPE(RequestDifficulty)
Q_DECLARE_METATYPE(AutomaticRoutingPolicy)
Q_DECLARE_METATYPE(QList<AIEngine>)
Q_DECLARE_METATYPE(QList<ChatMessage>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(CodexRunSettings)
Q_DECLARE_METATYPE(std::optional<CodexRunSettings>)
Q_DECLARE_METATYPE(QList<CodexModelOption>)

namespace {

using Difficulty = RequestDifficulty;

QString repeated(const QString &piece, int count)
{
    return piece.repeated(count);
}

// The count includes the first word, so words(25, "hello") is "hello" followed by 24 times "word".
// The filler holds no marker, so only the first word and the length can affect the result.
QString words(int count, const QString &first = QString())
{
    QStringList list;
    if (!first.isEmpty())
        list.append(first);
    while (list.size() < count)
        list.append(QStringLiteral("word"));
    return list.join(QLatin1Char(' '));
}

ChatMessage message(const QString &role, const QString &text)
{
    return ChatMessage(role, text);
}

// The order here differs from the orders expected in candidates_data, so returning the input
// unchanged would not pass.
QList<AIEngine> allEngines()
{
    return {AIEngine::localModel, AIEngine::codex, AIEngine::gpt, AIEngine::claude, AIEngine::gemini, AIEngine::deepseek};
}

// One name serves as id, model and display name. The default effort is "medium" whether or not the
// list of efforts contains it, which the row "no preferred effort" makes use of.
CodexModelOption option(const QString &model, const QStringList &efforts, bool hidden = false, bool isDefault = false,
                        std::optional<QStringList> tiers = std::nullopt)
{
    CodexModelOption result;
    result.id = model;
    result.model = model;
    result.displayName = model;
    result.hidden = hidden;
    result.isDefault = isDefault;
    result.defaultReasoningEffort = QStringLiteral("medium");
    for (const QString &effort : efforts)
        result.supportedReasoningEfforts.append({effort, QString()});
    // Without an argument serviceTiers stays unset, which is a different state from an empty list
    // of tiers.
    if (tiers) {
        result.serviceTiers = QList<CodexModelOption::Tier>();
        for (const QString &tier : *tiers)
            result.serviceTiers->append({tier, tier, QString()});
    }
    return result;
}

// Whatever is left out stays an empty optional, so an expected value built here also demands that
// the effort or tier is not set.
CodexRunSettings settings(std::optional<QString> model, std::optional<QString> effort = std::nullopt,
                          std::optional<QString> tier = std::nullopt)
{
    return CodexRunSettings{std::move(model), std::move(effort), std::move(tier)};
}

} // namespace

class RoutingDecisionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The explanation and display name tests compare French texts, so the language is fixed before
    // the first of them runs.
    void initTestCase() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }

    void difficulty_data();
    void difficulty();
    void applicationQuery_data();
    void applicationQuery();
    void candidates_data();
    void candidates();
    void explanation_data();
    void explanation();
    void policyIsReadOnEveryCall_data();
    void policyIsReadOnEveryCall();
    void tier_data();
    void tier();
    void choose_data();
    void choose();
    void codex_data();
    void codex();
    void supported_data();
    void supported();
    void identifiers_data();
    void identifiers();
    void numericOrder_data();
    void numericOrder();
    void displayNames();
};

void RoutingDecisionsTest::difficulty_data()
{
    QTest::addColumn<QString>("question");
    QTest::addColumn<QList<ChatMessage>>("history");
    QTest::addColumn<Difficulty>("expected");
    const QList<ChatMessage> none;

    // A greeting or a bare calculation is enough to be simple. The next row but one uses U+2212,
    // the typographic minus sign, which must count as an operator just like the ASCII hyphen; a
    // trailing line feed, on the other hand, stops the text from being a calculation.
    QTest::newRow("greeting") << "Bonjour" << none << Difficulty::simple;
    QTest::newRow("arithmetic") << "2 + 2 =" << none << Difficulty::simple;
    QTest::newRow("arithmetic with minus sign") << "10 \u2212 3 ?" << none << Difficulty::simple;
    QTest::newRow("arithmetic with a trailing line feed") << "2 + 2\n" << none << Difficulty::standard;
    QTest::newRow("hi as a word") << "hi there" << none << Difficulty::simple;
    // "this" contains "hi", so short greetings have to match as whole words.
    QTest::newRow("hi inside a word") << "this" << none << Difficulty::standard;
    // Folded, the verb becomes "deboguer", which does not contain "debug", so the request stays
    // standard.
    QTest::newRow("folded French without a marker") << "Peux-tu déboguer ce code ?" << none << Difficulty::standard;
    QTest::newRow("debug") << "debug this" << none << Difficulty::complex;
    // Markers of a complex request do match inside a word: "Improve" contains "prove" and
    // "Proofread" contains "proof". Matching whole words here, as for greetings, would change both
    // rows.
    QTest::newRow("improve contains prove") << "Improve this paragraph" << none << Difficulty::complex;
    QTest::newRow("proofread contains proof") << "Proofread my letter" << none << Difficulty::complex;
    // Capitals and accents are folded before the comparison, so this finds the same marker as the
    // plain lower-case spelling.
    QTest::newRow("accents folded") << "Explique ÉTAPE PAR ÉTAPE" << none << Difficulty::complex;
    QTest::newRow("question and fragment") << "What is the capital of France?" << none << Difficulty::simple;
    // Nothing to judge is treated as standard, not as simple.
    QTest::newRow("empty question") << "" << none << Difficulty::standard;
    QTest::newRow("action marker") << "Ouvre Safari" << none << Difficulty::standard;
    QTest::newRow("action marker needs its blank") << "run" << none << Difficulty::standard;

    // 3500 characters is the longest plain text that stays standard; one more makes it complex.
    QTest::newRow("3500 characters") << repeated(QStringLiteral("a"), 3500) << none << Difficulty::standard;
    QTest::newRow("3501 characters") << repeated(QStringLiteral("a"), 3501) << none << Difficulty::complex;
    // Counted as a person counts them: 3500 letters with combining accents.
    QTest::newRow("3500 decomposed letters")
        << repeated(QStringLiteral("e\u0301"), 3500) << none << Difficulty::standard;
    // The fence counts towards the length: 3 + 698 = 701 is complex and 3 + 697 = 700 is not. A
    // text with a code fence thus turns complex far sooner than plain text, which has until 3500.
    QTest::newRow("code fence, 701 characters")
        << QStringLiteral("```") + repeated(QStringLiteral("x"), 698) << none << Difficulty::complex;
    QTest::newRow("code fence, 700 characters")
        << QStringLiteral("```") + repeated(QStringLiteral("x"), 697) << none << Difficulty::standard;

    // The assistant's answer comes after the user's question, so the rows below also show that the
    // search for the last user message passes over assistant messages.
    const QList<ChatMessage> proof{
        message(QStringLiteral("user"), QStringLiteral("Prove that the algorithm terminates")),
        message(QStringLiteral("assistant"), QStringLiteral("Here it is."))};
    QTest::newRow("short follow-up inherits") << "why?" << proof << Difficulty::complex;
    // Twelve words is the longest follow-up that takes over the difficulty of the previous
    // question. With thirteen the text is judged by itself, and plain filler words are standard.
    QTest::newRow("12 words inherit") << words(12) << proof << Difficulty::complex;
    QTest::newRow("13 words do not inherit") << words(13) << proof << Difficulty::standard;
    // The later "Merci" hides the earlier "Prove it", so there is nothing complex left to inherit.
    const QList<ChatMessage> olderProof{message(QStringLiteral("user"), QStringLiteral("Prove it")),
                                        message(QStringLiteral("user"), QStringLiteral("Merci"))};
    QTest::newRow("only the last user message counts") << "why?" << olderProof << Difficulty::standard;

    // Spreads the total over eight assistant messages and hands the remainder to the first ones:
    // 16001 gives one message of 2001 characters and seven of 2000. The optional older message
    // goes in front and becomes the ninth from the end. No user message is present, so inheritance
    // cannot influence the result.
    const auto heavy = [](int total, int older) {
        QList<ChatMessage> history;
        if (older > 0)
            history.append(message(QStringLiteral("assistant"), repeated(QStringLiteral("o"), older)));
        for (int i = 0; i < 8; ++i)
            history.append(message(QStringLiteral("assistant"),
                                   repeated(QStringLiteral("h"), total / 8 + (i < total % 8 ? 1 : 0))));
        return history;
    };
    QTest::newRow("history of 16001") << "Bonjour" << heavy(16001, 0) << Difficulty::complex;
    QTest::newRow("history of 16000") << "Bonjour" << heavy(16000, 0) << Difficulty::simple;
    // Together these are 17000 characters, above the limit of 16000. Only the last eight messages
    // are weighed, which makes 8000, and the greeting stays simple.
    QTest::newRow("a ninth older message is not weighed") << "Bonjour" << heavy(8000, 9000) << Difficulty::simple;
    // Counted as a person counts them, whatever their length in UTF-16.
    const auto heavyOf = [](const QString &character, int total, const QString &prefix = {}) {
        QList<ChatMessage> history;
        // Divides the total as heavy does, but alternates user and assistant messages. The prefix
        // is added to each of the eight, so a prefix of one character raises the weight by 8
        // beyond the total passed in.
        for (int i = 0; i < 8; ++i)
            history.append(message(i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                   prefix + repeated(character, total / 8 + (i < total % 8 ? 1 : 0))));
        return history;
    };
    // Three emoji joined by two zero-width joiners, shown as a single picture. It takes 3 * 2 + 2
    // = 8 UTF-16 units, so 16000 of them are 128,000 units and yet must count as 16000 characters.
    const QString family = QString::fromUtf16(u"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    QTest::newRow("history of 16000 decomposed letters")
        << "Bonjour" << heavyOf(QStringLiteral("e\u0301"), 16000) << Difficulty::simple;
    QTest::newRow("history of 16001 decomposed letters")
        << "Bonjour" << heavyOf(QStringLiteral("e\u0301"), 16001) << Difficulty::complex;
    QTest::newRow("history of 16000 families") << "Bonjour" << heavyOf(family, 16000) << Difficulty::simple;
    QTest::newRow("history of 16001 families") << "Bonjour" << heavyOf(family, 16001) << Difficulty::complex;
    // Here the accented letter is a single code point, in contrast to the decomposed pair above.
    // Both spellings must reach the limit at the same count.
    QTest::newRow("history of 16000 accented letters")
        << "Bonjour" << heavyOf(QStringLiteral("\u00E9"), 16000) << Difficulty::simple;
    QTest::newRow("history of 16001 accented letters")
        << "Bonjour" << heavyOf(QStringLiteral("\u00E9"), 16001) << Difficulty::complex;
    // The eight prefixes count too: 15992 + 8 = 16000, just within the limit, and 15993 + 8 =
    // 16001, just above it. Each message starts with a typographic apostrophe followed by letters
    // with combining marks.
    QTest::newRow("marks after French punctuation, 16000")
        << "Bonjour" << heavyOf(QStringLiteral("a\u0301"), 15992, QStringLiteral("\u2019")) << Difficulty::simple;
    QTest::newRow("marks after French punctuation, 16001")
        << "Bonjour" << heavyOf(QStringLiteral("a\u0301"), 15993, QStringLiteral("\u2019")) << Difficulty::complex;
    // A carriage return and its line feed form one character, so 16000 pairs stay within the limit
    // even though they are 32000 units.
    QTest::newRow("CR LF is one character, 16000")
        << "Bonjour" << heavyOf(QStringLiteral("\r\n"), 16000) << Difficulty::simple;
    QTest::newRow("CR LF is one character, 16001")
        << "Bonjour" << heavyOf(QStringLiteral("\r\n"), 16001) << Difficulty::complex;

    // A greeting or thanks makes a text simple only while it is short: 24 words still pass, 25 do
    // not.
    QTest::newRow("25 words with hello") << words(25, QStringLiteral("hello")) << none << Difficulty::standard;
    QTest::newRow("24 words with merci") << words(24, QStringLiteral("merci")) << none << Difficulty::simple;
    // The same rule has a length limit. "merci " is 6 characters, so 6 + 273 = 279 is still simple
    // and 6 + 274 = 280 is not, although both texts have only two words.
    QTest::newRow("merci in 279 characters")
        << QStringLiteral("merci ") + repeated(QStringLiteral("a"), 273) << none << Difficulty::simple;
    QTest::newRow("merci in 280 characters")
        << QStringLiteral("merci ") + repeated(QStringLiteral("a"), 274) << none << Difficulty::standard;
}

void RoutingDecisionsTest::difficulty()
{
    QFETCH(QString, question);
    QFETCH(QList<ChatMessage>, history);
    QFETCH(Difficulty, expected);
    QCOMPARE(AutomaticModelRouter::difficulty(question, history), expected);
}

void RoutingDecisionsTest::applicationQuery_data()
{
    QTest::addColumn<QString>("question");
    QTest::addColumn<std::optional<QString>>("expected");
    // A typed empty optional, because the streamed value must have exactly the column's type and a
    // bare std::nullopt does not.
    const std::optional<QString> nothing;
    // The result is the folded name alone, in lower case and without verb, article, polite words
    // or closing sign. It is therefore a text for searching, not for display.
    QTest::newRow("plain") << "Ouvre Safari" << std::optional<QString>(QStringLiteral("safari"));
    QTest::newRow("trailing sign") << "Ouvre Safari !" << std::optional<QString>(QStringLiteral("safari"));
    QTest::newRow("article and closing") << "Open the Terminal on this Mac"
                                         << std::optional<QString>(QStringLiteral("terminal"));
    // Both the opening and the closing courtesy go, and so does the article joined by a
    // typographic apostrophe. The name itself may consist of several words.
    QTest::newRow("polite, elided article")
        << "Peux-tu ouvrir l’App Store s’il te plaît" << std::optional<QString>(QStringLiteral("app store"));
    QTest::newRow("polite English") << "Could you open Safari please?"
                                    << std::optional<QString>(QStringLiteral("safari"));
    // "öffne" is recognised after folding, and the article "den" is removed like its French and
    // English counterparts.
    QTest::newRow("German, folded") << "Bitte öffne den Kalender" << std::optional<QString>(QStringLiteral("kalender"));
    QTest::newRow("guillemets") << "Ouvre « Notes »" << std::optional<QString>(QStringLiteral("notes"));
    // A conjunction, a comma or a preposition means that more is asked than opening one
    // application. The whole request is then refused; a partial answer of "safari" would silently
    // lose the rest.
    QTest::newRow("conjunction") << "Ouvre Safari et Mail" << nothing;
    QTest::newRow("comma") << "Open Safari, Mail" << nothing;
    QTest::newRow("preposition") << "Open Notes with my list" << nothing;
    // A line end inside the name refuses the request too, so two lines are not merged into one
    // name.
    QTest::newRow("line end in the name") << "Ouvre Safari\nMail" << nothing;
    QTest::newRow("not a request") << "Bonjour" << nothing;
    QTest::newRow("verb alone") << "Ouvre" << nothing;
    // The limit applies to the name and not to the sentence: 99 characters are accepted although
    // "Open " brings the text to 104, and a name of 100 gives nothing.
    QTest::newRow("99 characters") << QStringLiteral("Open ") + repeated(QStringLiteral("x"), 99)
                                   << std::optional<QString>(repeated(QStringLiteral("x"), 99));
    QTest::newRow("100 characters") << QStringLiteral("Open ") + repeated(QStringLiteral("x"), 100) << nothing;
}

void RoutingDecisionsTest::applicationQuery()
{
    QFETCH(QString, question);
    QFETCH(std::optional<QString>, expected);
    QCOMPARE(AtomicComputerTask::applicationQuery(question), expected);
}

void RoutingDecisionsTest::candidates_data()
{
    QTest::addColumn<QList<AIEngine>>("available");
    QTest::addColumn<Difficulty>("difficulty");
    QTest::addColumn<QString>("question");
    QTest::addColumn<bool>("atomicApp");
    QTest::addColumn<int>("context");
    QTest::addColumn<AutomaticRoutingPolicy>("policy");
    QTest::addColumn<QList<AIEngine>>("expected");

    using E = AIEngine;
    const QList<AIEngine> all = allEngines();
    // These are the two fixed orders of hosted engines the rows expect. Codex comes last for
    // general requests and first for code. The local model belongs to neither, because policy,
    // difficulty and context decide whether it stands in front, at the end or nowhere.
    const QList<AIEngine> general{E::gpt, E::claude, E::gemini, E::deepseek, E::codex};
    const QList<AIEngine> code{E::codex, E::claude, E::gpt, E::gemini, E::deepseek};
    const QString plain = QStringLiteral("Raconte une histoire");
    const QString python = QStringLiteral("Écris du Python");
    const AutomaticRoutingPolicy balanced = AutomaticRoutingPolicy::balanced;
    const AutomaticRoutingPolicy localFirst = AutomaticRoutingPolicy::localFirst;
    const AutomaticRoutingPolicy localOnly = AutomaticRoutingPolicy::localOnly;

    // Under the balanced policy the local model leads for simple requests and otherwise closes the
    // list as a last resort. The rows with Python show that code changes the order of the hosted
    // engines but not the place of the local one.
    QTest::newRow("balanced simple") << all << Difficulty::simple << plain << false << 100 << balanced
                                     << QList<AIEngine>{E::localModel} + general;
    QTest::newRow("balanced standard") << all << Difficulty::standard << plain << false << 100 << balanced
                                       << general + QList<AIEngine>{E::localModel};
    QTest::newRow("balanced complex code")
        << all << Difficulty::complex << python << false << 100 << balanced << code + QList<AIEngine>{E::localModel};
    QTest::newRow("balanced simple code")
        << all << Difficulty::simple << python << false << 100 << balanced << QList<AIEngine>{E::localModel} + code;
    // This policy differs from balanced for standard requests, where it puts the local model
    // first. A complex request still goes to the hosted engines before it.
    QTest::newRow("localFirst standard") << all << Difficulty::standard << plain << false << 100 << localFirst
                                         << QList<AIEngine>{E::localModel} + general;
    QTest::newRow("localFirst complex") << all << Difficulty::complex << plain << false << 100 << localFirst
                                        << general + QList<AIEngine>{E::localModel};
    // The context of 100,000 is far beyond the size at which the local model is dropped elsewhere,
    // yet it stays, because this policy permits no other engine.
    QTest::newRow("localOnly") << all << Difficulty::complex << plain << false << 100000 << localOnly
                               << QList<AIEngine>{E::localModel};
    // With no local model available the list is empty. Falling back to gpt would break the promise
    // of staying on the computer.
    QTest::newRow("localOnly without apple")
        << QList<AIEngine>{E::gpt} << Difficulty::simple << plain << false << 10 << localOnly << QList<AIEngine>{};
    QTest::newRow("python with gpt and apple") << QList<AIEngine>{E::localModel, E::gpt} << Difficulty::standard << python
                                               << false << 100 << balanced << QList<AIEngine>{E::gpt, E::localModel};
    // The result follows the fixed order, not the order of the input: deepseek, local, gpt comes
    // back as gpt, deepseek, local.
    QTest::newRow("order of available plays no part")
        << QList<AIEngine>{E::deepseek, E::localModel, E::gpt} << Difficulty::standard << plain << false << 100 << balanced
        << QList<AIEngine>{E::gpt, E::deepseek, E::localModel};
    // Up to 6499 characters of context the local model takes part. From 6500 on it is removed
    // entirely, not just moved to the end.
    QTest::newRow("6499 characters keep apple")
        << all << Difficulty::simple << plain << false << 6499 << balanced << QList<AIEngine>{E::localModel} + general;
    QTest::newRow("6500 characters drop apple")
        << all << Difficulty::simple << plain << false << 6500 << balanced << general;
    // A one-step application request overrides both other rules: the local model leads despite the
    // complex difficulty and a context of 10,000 characters.
    QTest::newRow("one-step request keeps apple first")
        << all << Difficulty::complex << plain << true << 10000 << balanced << QList<AIEngine>{E::localModel} + general;
    // Recognised as code, so codex comes before gpt; the general order would have put gpt first.
    QTest::newRow("git with its blank is code")
        << QList<AIEngine>{E::gpt, E::codex} << Difficulty::standard << QStringLiteral("git status") << false << 10
        << balanced << QList<AIEngine>{E::codex, E::gpt};
}

void RoutingDecisionsTest::candidates()
{
    QFETCH(QList<AIEngine>, available);
    QFETCH(Difficulty, difficulty);
    QFETCH(QString, question);
    QFETCH(bool, atomicApp);
    QFETCH(int, context);
    QFETCH(AutomaticRoutingPolicy, policy);
    QFETCH(QList<AIEngine>, expected);
    const QList<AIEngine> result =
        AutomaticModelRouter::candidates(available, difficulty, question, atomicApp, context, policy);
    // The lists are compared as raw names, so that a failing row prints readable engine names.
    QStringList got;
    for (AIEngine engine : result)
        got.append(engine.rawValue());
    QStringList wanted;
    for (AIEngine engine : expected)
        wanted.append(engine.rawValue());
    QCOMPARE(got, wanted);
}

void RoutingDecisionsTest::explanation_data()
{
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<Difficulty>("difficulty");
    QTest::addColumn<bool>("atomicApp");
    QTest::addColumn<AutomaticRoutingPolicy>("policy");
    QTest::addColumn<bool>("alternative");
    QTest::addColumn<QString>("expected");
    const AutomaticRoutingPolicy balanced = AutomaticRoutingPolicy::balanced;
    // The rows go from the strongest reason to the weakest. Here the request is both simple and
    // one-step, yet the text speaks of the policy, so the policy is considered first.
    QTest::newRow("localOnly") << AIEngine(AIEngine::localModel) << Difficulty::simple << true
                               << AutomaticRoutingPolicy(AutomaticRoutingPolicy::localOnly) << false
                               << "Auto reste sur cet ordinateur. Aucun service externe n’est utilisé.";
    // One step outranks difficulty: although the request is complex, the text explains it as a
    // simple action.
    QTest::newRow("apple, one step") << AIEngine(AIEngine::localModel) << Difficulty::complex << true << balanced << false
                                     << "Action simple prise en charge sur cet ordinateur.";
    QTest::newRow("apple, simple") << AIEngine(AIEngine::localModel) << Difficulty::simple << false << balanced << false
                                   << "Demande courte adaptée au modèle local.";
    QTest::newRow("apple, standard")
        << AIEngine(AIEngine::localModel) << Difficulty::standard << false << balanced << false
        << "Traitement sur l’ordinateur selon votre préférence et les services disponibles.";
    QTest::newRow("hosted, complex") << AIEngine(AIEngine::claude) << Difficulty::complex << false << balanced << false
                                     << "Demande approfondie confiée à un service connecté.";
    // The one-step flag gives a hosted engine no text of its own, and a simple request ends in the
    // general sentence.
    QTest::newRow("hosted, one step") << AIEngine(AIEngine::gpt) << Difficulty::simple << true << balanced << false
                                      << "Service connecté retenu pour cette tâche et son contexte.";
    // For an alternative engine the notice is put in front of the ordinary sentence and does not
    // replace it. The two literals are joined into one expected text.
    QTest::newRow("alternative") << AIEngine(AIEngine::gpt) << Difficulty::complex << false << balanced << true
                                 << "Le premier service n’a pas pu préparer de modèle. "
                                    "Demande approfondie confiée à un service connecté.";
}

void RoutingDecisionsTest::explanation()
{
    QFETCH(AIEngine, engine);
    QFETCH(Difficulty, difficulty);
    QFETCH(bool, atomicApp);
    QFETCH(AutomaticRoutingPolicy, policy);
    QFETCH(bool, alternative);
    QFETCH(QString, expected);
    QCOMPARE(AutomaticModelRouter::explanation(engine, difficulty, atomicApp, policy, alternative), expected);
}

void RoutingDecisionsTest::policyIsReadOnEveryCall_data()
{
    QTest::addColumn<QJsonValue>("stored");
    QTest::addColumn<QString>("expected");
    // Undefined stands for a setting that was not stored at all; the test function skips the write
    // for it.
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << "balanced";
    QTest::newRow("localFirst") << QJsonValue(QStringLiteral("localFirst")) << "localFirst";
    QTest::newRow("localOnly") << QJsonValue(QStringLiteral("localOnly")) << "localOnly";
    // A word that is unknown, spelled in another case or not a text at all leads back to balanced.
    // The comparison is exact, so "LocalOnly" does not turn on the local policy.
    QTest::newRow("unknown word") << QJsonValue(QStringLiteral("fast")) << "balanced";
    QTest::newRow("other case") << QJsonValue(QStringLiteral("LocalOnly")) << "balanced";
    QTest::newRow("not a text") << QJsonValue(2) << "balanced";
}

void RoutingDecisionsTest::policyIsReadOnEveryCall()
{
    QFETCH(QJsonValue, stored);
    QFETCH(QString, expected);
    // Created anew for each row, so the policy stored by one row is not there when the next
    // begins.
    TempXdg xdg;
    // Read once before the value is stored and again afterwards. If the first answer were cached,
    // the second comparison would fail for localFirst and localOnly.
    QCOMPARE(AutomaticRoutingPolicy::current().rawValue(), QStringLiteral("balanced"));
    if (!stored.isUndefined())
        Preferences::standard().update(QJsonObject{{QStringLiteral("automaticRoutingPolicy"), stored}});
    QCOMPARE(AutomaticRoutingPolicy::current().rawValue(), expected);

    QCOMPARE(AutomaticRoutingPolicy::allCases().size(), 3);
    // Each policy must survive the trip to its stored word and back, or a saved choice would be
    // lost on the next read. An unknown word gives an empty result here; falling back to balanced
    // is left to current().
    for (AutomaticRoutingPolicy policy : AutomaticRoutingPolicy::allCases()) {
        QCOMPARE(AutomaticRoutingPolicy::fromRawValue(policy.rawValue())->rawValue(), policy.rawValue());
        QVERIFY(!policy.title().isEmpty());
        QVERIFY(!policy.detail().isEmpty());
    }
    QVERIFY(!AutomaticRoutingPolicy::fromRawValue(u"fast"));
}

void RoutingDecisionsTest::tier_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("expected");
    // Tier 0 is the small models, 1 the middle and 2 the strongest. Capital letters make no
    // difference, as the next row shows.
    QTest::newRow("gpt-4o-mini") << "gpt-4o-mini" << 0;
    QTest::newRow("upper-case MINI") << "GPT-4O-MINI" << 0;
    QTest::newRow("gemini-2.0-flash-lite") << "gemini-2.0-flash-lite" << 0;
    QTest::newRow("gemini-2.0-flash") << "gemini-2.0-flash" << 1;
    // "gemini" itself contains "mini", so a plain search would put each Gemini model in tier 0.
    // The last row checks the other side: a separate "mini" after the family name still counts.
    QTest::newRow("gemini-2.5-pro") << "gemini-2.5-pro" << 2;
    QTest::newRow("gemini-2.5-pro-preview") << "gemini-2.5-pro-preview" << 2;
    QTest::newRow("claude-sonnet-4") << "claude-sonnet-4" << 1;
    QTest::newRow("claude-opus-4") << "claude-opus-4" << 2;
    QTest::newRow("claude-haiku-4") << "claude-haiku-4" << 0;
    QTest::newRow("deepseek-reasoner") << "deepseek-reasoner" << 2;
    QTest::newRow("gpt-5-pro") << "gpt-5-pro" << 2;
    // A name with "pro" and "preview" ends up in tier 1 here, whereas gemini-2.5-pro-preview above
    // is tier 2. Changing how either word is weighed affects both rows.
    QTest::newRow("o1-pro-preview") << "o1-pro-preview" << 1;
    QTest::newRow("improved-chat") << "improved-chat" << 2;
    QTest::newRow("gpt-6-luna") << "gpt-6-luna" << 0;
    QTest::newRow("gpt-6-astra") << "gpt-6-astra" << 2;
    QTest::newRow("mini after gemini") << "gemini-mini" << 0;
}

void RoutingDecisionsTest::tier()
{
    QFETCH(QString, model);
    QFETCH(int, expected);
    QCOMPARE(AutomaticModelRouter::tier(model), expected);
}

void RoutingDecisionsTest::choose_data()
{
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<Difficulty>("difficulty");
    QTest::addColumn<std::optional<QString>>("fallback");
    QTest::addColumn<std::optional<QString>>("expected");
    const std::optional<QString> none;
    const auto some = [](const char *text) { return std::optional<QString>(QString::fromUtf8(text)); };

    // The fallback only helps to choose among listed models. It is not returned when the list is
    // empty.
    QTest::newRow("empty list, even with a fallback") << QStringList() << Difficulty::simple << some("gpt-5") << none;
    // Standard aims at tier 1, and the two models are equally far from it, at 2 and 0. The lower
    // tier wins such a tie.
    QTest::newRow("standard between tiers 0 and 2")
        << QStringList{"gpt-5-pro", "gpt-5-mini"} << Difficulty::standard << none << some("gpt-5-mini");
    // No model of tier 2 is on offer, so the nearest one is taken: tier 1 is one step away, tier 0
    // two.
    QTest::newRow("complex between tiers 0 and 1")
        << QStringList{"gpt-5-mini", "gpt-5"} << Difficulty::complex << none << some("gpt-5");
    // Within one tier the greater name in numeric order wins, and "nano" sorts after "mini".
    QTest::newRow("simple, same tier, greater wins")
        << QStringList{"gpt-5-mini", "gpt-5-nano"} << Difficulty::simple << none << some("gpt-5-nano");
    QTest::newRow("higher version") << QStringList{"gpt-5.1", "gpt-5.2"} << Difficulty::standard << none
                                    << some("gpt-5.2");
    // Runs of digits are compared as numbers. By characters "model-9" would win, because "9" sorts
    // after "1".
    QTest::newRow("numeric runs") << QStringList{"model-9", "model-10"} << Difficulty::standard << none
                                  << some("model-10");
    QTest::newRow("longer version") << QStringList{"claude-sonnet-4", "claude-sonnet-4-5"} << Difficulty::standard
                                    << none << some("claude-sonnet-4-5");
    QTest::newRow("duplicates count once")
        << QStringList{"gpt-5", "gpt-5", "gpt-5"} << Difficulty::complex << none << some("gpt-5");
    // "model-01" and "model-1" are equal in numeric order, so the fallback settles it. The next
    // row swaps the list and the fallback to show that position in the list is not what decides.
    QTest::newRow("fallback decides equal versions")
        << QStringList{"model-01", "model-1"} << Difficulty::standard << some("model-01") << some("model-01");
    QTest::newRow("fallback decides, other order")
        << QStringList{"model-1", "model-01"} << Difficulty::standard << some("model-1") << some("model-1");
    // Without a fallback the pick must not depend on the list's order.
    QTest::newRow("equal versions, no fallback")
        << QStringList{"model-1", "model-01"} << Difficulty::standard << none << some("model-1");
    // Together with the row before, this shows that the total order breaks the tie: it places
    // "model-01" before "model-1", so "model-1" is the greater one in both arrangements.
    QTest::newRow("equal versions, no fallback, reversed")
        << QStringList{"model-01", "model-1"} << Difficulty::standard << none << some("model-1");
}

void RoutingDecisionsTest::choose()
{
    QFETCH(QStringList, models);
    QFETCH(Difficulty, difficulty);
    QFETCH(std::optional<QString>, fallback);
    QFETCH(std::optional<QString>, expected);
    QCOMPARE(AutomaticModelRouter::choose(models, difficulty, fallback), expected);
}

void RoutingDecisionsTest::codex_data()
{
    QTest::addColumn<QList<CodexModelOption>>("models");
    QTest::addColumn<CodexRunSettings>("current");
    QTest::addColumn<Difficulty>("difficulty");
    QTest::addColumn<std::optional<CodexRunSettings>>("expected");
    const QStringList lowHigh{QStringLiteral("low"), QStringLiteral("high")};
    const QList<CodexModelOption> single{option(QStringLiteral("gpt-5-codex"), lowHigh)};
    const CodexRunSettings empty;

    // Hidden options are not considered, and with nothing else in the list there is no result at
    // all.
    QTest::newRow("only hidden options") << QList<CodexModelOption>{option(QStringLiteral("gpt-5-codex"), lowHigh,
                                                                           true)}
                                         << empty << Difficulty::simple << std::optional<CodexRunSettings>();
    QTest::newRow("simple takes low") << single << empty << Difficulty::simple
                                      << std::optional(settings(QStringLiteral("gpt-5-codex"), QStringLiteral("low")));
    // This model offers only "low" and "high". A standard request moves up to "high", while a
    // simple one takes "low".
    QTest::newRow("standard takes high") << single << empty << Difficulty::standard
                                         << std::optional(
                                                settings(QStringLiteral("gpt-5-codex"), QStringLiteral("high")));
    // The effort in the current settings is "low", but it does not carry over: the effort is
    // chosen again from the difficulty.
    QTest::newRow("complex takes high") << single << settings(std::nullopt, QStringLiteral("low"))
                                        << Difficulty::complex
                                        << std::optional(
                                               settings(QStringLiteral("gpt-5-codex"), QStringLiteral("high")));
    // The only effort offered, "max", is not one a simple request would take. The model's default
    // is used instead, here "medium", even though the option does not list it among its efforts.
    QTest::newRow("no preferred effort: the default")
        << QList<CodexModelOption>{option(QStringLiteral("gpt-5-codex"), {QStringLiteral("max")})} << empty
        << Difficulty::simple << std::optional(settings(QStringLiteral("gpt-5-codex"), QStringLiteral("medium")));
    // A current tier is carried over only if the chosen model offers it. The next row has the same
    // settings and a model without tiers, and there the tier is dropped.
    QTest::newRow("priority kept when offered")
        << QList<CodexModelOption>{option(QStringLiteral("gpt-5-codex"), lowHigh, false, false,
                                          QStringList{QStringLiteral("priority")})}
        << settings(std::nullopt, std::nullopt, QStringLiteral("priority")) << Difficulty::simple
        << std::optional(settings(QStringLiteral("gpt-5-codex"), QStringLiteral("low"), QStringLiteral("priority")));
    QTest::newRow("priority dropped when not offered")
        << single << settings(std::nullopt, std::nullopt, QStringLiteral("priority")) << Difficulty::simple
        << std::optional(settings(QStringLiteral("gpt-5-codex"), QStringLiteral("low")));
    // gpt-5-pro would suit a complex request but is hidden. Of the two visible models gpt-5-codex
    // is nearer to the wanted tier than gpt-5-mini.
    QTest::newRow("visible model of the right tier")
        << QList<CodexModelOption>{option(QStringLiteral("gpt-5-pro"), lowHigh, true),
                                   option(QStringLiteral("gpt-5-mini"), lowHigh),
                                   option(QStringLiteral("gpt-5-codex"), lowHigh, false, true)}
        << empty << Difficulty::complex
        << std::optional(settings(QStringLiteral("gpt-5-codex"), QStringLiteral("high")));
    // A name beginning with a dash would be read as an option on the command line, so such a model
    // gives no settings, even when it is the only one listed.
    QTest::newRow("a model that cannot go onto a command line")
        << QList<CodexModelOption>{option(QStringLiteral("--config=x"), lowHigh)} << empty << Difficulty::simple
        << std::optional<CodexRunSettings>();
}

void RoutingDecisionsTest::codex()
{
    QFETCH(QList<CodexModelOption>, models);
    QFETCH(CodexRunSettings, current);
    QFETCH(Difficulty, difficulty);
    QFETCH(std::optional<CodexRunSettings>, expected);
    QCOMPARE(AutomaticModelRouter::codex(models, current, difficulty), expected);
}

void RoutingDecisionsTest::supported_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<AIEngine>("provider");
    QTest::addColumn<bool>("expected");
    // The family prefix is recognised regardless of case. The rows below show that a matching
    // prefix is not enough: audio and deep-research variants are refused because they do not serve
    // ordinary chat.
    QTest::newRow("GPT-4o") << "GPT-4o" << AIEngine(AIEngine::gpt) << true;
    QTest::newRow("audio preview") << "gpt-4o-audio-preview" << AIEngine(AIEngine::gpt) << false;
    QTest::newRow("o3-mini") << "o3-mini" << AIEngine(AIEngine::gpt) << true;
    QTest::newRow("deep research") << "o4-mini-deep-research" << AIEngine(AIEngine::gpt) << false;
    QTest::newRow("chat-latest") << "chat-latest" << AIEngine(AIEngine::gpt) << true;
    QTest::newRow("not a chat prefix") << "davinci-002" << AIEngine(AIEngine::gpt) << false;
    QTest::newRow("claude-2.1") << "claude-2.1" << AIEngine(AIEngine::claude) << false;
    QTest::newRow("claude-sonnet-4") << "claude-sonnet-4" << AIEngine(AIEngine::claude) << true;
    QTest::newRow("gemini embedding") << "gemini-embedding-001" << AIEngine(AIEngine::gemini) << false;
    QTest::newRow("gemini flash") << "gemini-2.5-flash" << AIEngine(AIEngine::gemini) << true;
    QTest::newRow("gemma") << "gemma-3" << AIEngine(AIEngine::gemini) << false;
    QTest::newRow("deepseek-chat") << "deepseek-chat" << AIEngine(AIEngine::deepseek) << true;
    // Support is judged for each provider separately; the same name is accepted for deepseek in
    // the row above.
    QTest::newRow("another provider's model") << "deepseek-chat" << AIEngine(AIEngine::gpt) << false;
    // The local model and Codex do not take their models from these lists, so even names that look
    // fitting are refused for them.
    QTest::newRow("apple") << "gpt-5" << AIEngine(AIEngine::localModel) << false;
    QTest::newRow("codex") << "gpt-5-codex" << AIEngine(AIEngine::codex) << false;
}

void RoutingDecisionsTest::supported()
{
    QFETCH(QString, model);
    QFETCH(AIEngine, provider);
    QFETCH(bool, expected);
    QCOMPARE(AutomaticModelRouter::supported(model, provider), expected);
}

void RoutingDecisionsTest::identifiers_data()
{
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<bool>("safe");
    // The accepted rows use ASCII letters, digits, dots, dashes, underscores and colons. The
    // others show what is refused: an empty text, a leading dash, blanks, path and query signs,
    // quotes, a line feed and letters outside ASCII.
    QTest::newRow("plain") << "gpt-5.1-codex" << true;
    QTest::newRow("colon and underscore") << "ft:gpt_4o:org" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("option") << "-c" << false;
    QTest::newRow("long option") << "--model=x" << false;
    QTest::newRow("space") << "gpt 5" << false;
    QTest::newRow("path") << "../models" << false;
    QTest::newRow("query") << "gpt?x=1" << false;
    QTest::newRow("quote") << "high\"x" << false;
    QTest::newRow("line feed") << "high\n" << false;
    QTest::newRow("non-ASCII letter") << "modèle" << false;
}

void RoutingDecisionsTest::identifiers()
{
    QFETCH(QString, identifier);
    QFETCH(bool, safe);
    QCOMPARE(ModelIdentifier::isSafe(identifier), safe);
    // The same text fills all three fields, so one row shows how each field treats it.
    const CodexRunSettings stored{identifier, identifier, identifier};
    const CodexRunSettings kept = ModelIdentifier::safeSettings(stored);
    QCOMPARE(kept.model.has_value(), safe);
    QCOMPARE(kept.effort.has_value(), safe);
    // An empty tier is fast mode without a named tier: it stays.
    QCOMPARE(kept.serviceTier.has_value(), safe || identifier.isEmpty());
    // With nothing loaded, stored settings come back without what is unsafe.
    CodexModelCatalog catalog;
    QCOMPARE(catalog.resolved(stored), kept);
    // For the empty text the model and effort fall away and only the empty tier is left. It must
    // still switch fast mode on, and with nothing after it the option ends the command line.
    if (identifier.isEmpty())
        QVERIFY(CodexRunArguments::arguments(catalog.resolved(stored))
                    .join(QLatin1Char(' '))
                    .endsWith(QStringLiteral("--enable fast_mode")));
}

void RoutingDecisionsTest::numericOrder_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    // "numeric" is the expected sign when digit runs count as numbers; "total" is the sign after
    // ties are broken as well. They differ only where the numeric order sees two different texts
    // as equal.
    QTest::addColumn<int>("numeric");
    QTest::addColumn<int>("total");
    QTest::newRow("10 after 9") << "model-10"
                                << "model-9" << 1 << 1;
    QTest::newRow("versions") << "gpt-5.2"
                              << "gpt-5.1" << 1 << 1;
    QTest::newRow("longer wins") << "claude-sonnet-4-5"
                                 << "claude-sonnet-4" << 1 << 1;
    QTest::newRow("letters") << "b"
                             << "a" << 1 << 1;
    // Capitals sort before small letters, as in ASCII, where "B" is 66 and "a" is 97. Ignoring
    // case would turn the sign round.
    QTest::newRow("case-sensitive") << "a"
                                    << "B" << 1 << 1;
    // 01 and 1 are the same number, so the numeric order gives 0. The total order still has to
    // separate the two texts, or a sort could leave them in either order.
    QTest::newRow("leading zeros") << "model-01"
                                   << "model-1" << 0 << -1;
    QTest::newRow("equal") << "gpt-5"
                           << "gpt-5" << 0 << 0;
    // These numbers have more than twenty digits and do not fit into 64 bits, so the runs cannot
    // be compared by converting them to an integer first.
    QTest::newRow("huge runs") << "m-100000000000000000000001"
                               << "m-100000000000000000000000" << 1 << 1;
}

void RoutingDecisionsTest::numericOrder()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, numeric);
    QFETCH(int, total);
    QCOMPARE(ModelIdentifier::compareNumeric(a, b), numeric);
    // Swapping the arguments must turn the sign exactly round. An order without this property
    // would make sorting and picking the greatest model depend on the input order.
    QCOMPARE(ModelIdentifier::compareNumeric(b, a), -numeric);
    QCOMPARE(ModelIdentifier::compareTotal(a, b), total);
    QCOMPARE(ModelIdentifier::compareTotal(b, a), -total);
}

void RoutingDecisionsTest::displayNames()
{
    QCOMPARE(CodexModelCatalog::effortName(QStringLiteral("low")), QStringLiteral("Léger"));
    QCOMPARE(CodexModelCatalog::effortName(QStringLiteral("xhigh")), QStringLiteral("Très élevé"));
    // An effort without a translation comes back as it was given, so a new one still shows up
    // under its own name. "flex" does the same for tiers below.
    QCOMPARE(CodexModelCatalog::effortName(QStringLiteral("turbo")), QStringLiteral("turbo"));
    QCOMPARE(CodexModelCatalog::tierName(QStringLiteral("fast")), QStringLiteral("Rapide"));
    QCOMPARE(CodexModelCatalog::tierName(QStringLiteral("ultrafast")), QStringLiteral("Ultra rapide"));
    QCOMPARE(CodexModelCatalog::tierName(QStringLiteral("flex")), QStringLiteral("flex"));
    // Needed from here on, because the following lines store a language; the comparisons above
    // only read the French names.
    TempXdg xdg;
    for (const QString &language : AppLanguage::supported()) {
        // The language is changed on each pass within the same process, so a name must be looked
        // up at the time of the call. "Ultra" is spelled alike in all supported languages.
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
        QCOMPARE(CodexModelCatalog::effortName(QStringLiteral("ultra")), QStringLiteral("Ultra"));
    }
    // Leaves the loop's last language behind and checks that a switch to English reaches both the
    // effort names and the policy titles at once.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
    QCOMPARE(CodexModelCatalog::effortName(QStringLiteral("high")), QStringLiteral("High"));
    QCOMPARE(AutomaticRoutingPolicy(AutomaticRoutingPolicy::localOnly).title(),
             QStringLiteral("Stay on this computer"));
}

// Starts the tests with a QCoreApplication, so no display is needed. The moc file is included
// below because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(RoutingDecisionsTest)
#include "RoutingDecisionsTest.moc"
