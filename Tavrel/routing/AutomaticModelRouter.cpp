/*
 * Judges how demanding a question is from word fragments, lengths and earlier messages, then turns
 * that judgement into an ordered list of engines and a sentence giving the reason. The function
 * difficulty tries the signs of a complex request first and the simple ones last, so an earlier
 * match wins over a later one. Its result is an argument of both candidates and explanation.
 * Fragments are searched in text that went through TextUnits::fold, while character counts use the
 * question as written.
 */
#include "Tavrel/routing/AutomaticModelRouter.h"

#include "Tavrel/library/MessageLength.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/TextUnits.h"

#include <QRegularExpression>

#include <array>

namespace AutomaticModelRouter {

namespace {

using Fragments = std::initializer_list<const char *>;

// Searched as substrings, so a stem covers its family: "optimis" is found in both "optimise" and
// "optimisation".
constexpr Fragments complexMarkers{"architecture",
                                   "architectur",
                                   "demonstr",
                                   "prove",
                                   "proof",
                                   "prouv",
                                   "theorem",
                                   "theoreme",
                                   "beweis",
                                   "dimostr",
                                   "debug",
                                   "deadlock",
                                   "race condition",
                                   "vulnerab",
                                   "audit",
                                   "refactor",
                                   "migration",
                                   "optimis",
                                   "optimiz",
                                   "analyse approfondie",
                                   "deep analysis",
                                   "analisis detallado",
                                   "analisi approfondita",
                                   "analyze in depth",
                                   "distributed",
                                   "distribue",
                                   "trade-off",
                                   "multi-step",
                                   "etape par etape",
                                   "step by step"};

// The trailing space in entries such as "open " and "run " keeps them from matching "opening" or
// "running".
constexpr Fragments actionMarkers{"ouvre",   "ouvrez",   "open ",      "abri",     "apri ",    "offne",
                                  "clique",  "click ",   "ecris dans", "write to", "commande", "command ",
                                  "execute", "executer", "run ",       "installe", "install "};

// These count only after the other tests: "hello, debug this" is complex because "debug" is looked
// for first.
constexpr Fragments simpleMarkers{"bonjour",
                                  "salut",
                                  "hello",
                                  "hi",
                                  "hola",
                                  "hallo",
                                  "ciao",
                                  "merci",
                                  "thanks",
                                  "gracias",
                                  "danke",
                                  "grazie",
                                  "synonyme",
                                  "synonym",
                                  "tradui",
                                  "translat",
                                  "tradu",
                                  "uberset",
                                  "orthograph",
                                  "spelling",
                                  "corrige cette phrase",
                                  "correct this sentence",
                                  "defini",
                                  "capital",
                                  "combien font",
                                  "what is",
                                  "qui est",
                                  "who is"};

// They choose the order of the hosted engines, not the difficulty; "debug" and "refactor" are in
// both this table and complexMarkers.
constexpr Fragments codeMarkers{"code",     "swift",    "python",   "javascript", "sql",        "debug",
                                "refactor", "terminal", "script",   "compile",    "repository", "depot",
                                "git ",     "bug",      "fonction", "function"};

// Fragments this short match whole words only ("hi" is not in "this").
constexpr qsizetype wholeWordLength = 4;

bool containsAny(const QString &text, Fragments fragments)
{
    for (const char *fragment : fragments) {
        if (text.contains(QString::fromUtf8(fragment)))
            return true;
    }
    return false;
}

QStringList wordsOf(const QString &text)
{
    QStringList words;
    QString current;
    // Walking code points instead of UTF-16 units keeps a letter outside the basic plane whole;
    // its two surrogates taken singly would not count as letters and would split the word.
    for (const uint point : text.toUcs4()) {
        const char32_t c = point;
        if (QChar::isLetterOrNumber(c)) {
            current += QString::fromUcs4(&c, 1);
        } else if (!current.isEmpty()) {
            words.append(current);
            current.clear();
        }
    }
    if (!current.isEmpty())
        words.append(current);
    return words;
}

bool matchesSimple(const QString &folded, const QStringList &words)
{
    for (const char *fragment : simpleMarkers) {
        const QString text = QString::fromUtf8(fragment);
        if (text.size() > wholeWordLength ? folded.contains(text) : words.contains(text))
            return true;
    }
    // Built once and anchored at both ends: "12 + 5 = ?" matches, "12 apples" does not because of
    // its letters. An empty text fails too, since at least one character has to match.
    static const QRegularExpression arithmetic(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9 +*/().?=\u2212-]+")),
        QRegularExpression::UseUnicodePropertiesOption);
    return arithmetic.match(folded).hasMatch();
}

// Whether the recent messages hold more than heavyHistory characters. A
// character takes at least one UTF-16 unit, so texts no longer than that in
// units are not counted at all, and the count stops once past it.
bool heavy(const QList<ChatMessage> &history)
{
    const qsizetype first = std::max<qsizetype>(0, history.size() - historyWindow);
    qsizetype units = 0;
    for (qsizetype i = first; i < history.size(); ++i)
        units += history.at(i).text.utf16Size();
    if (units <= heavyHistory)
        return false;
    // Counted only as far as the threshold: one long answer is not read whole.
    qsizetype recent = 0;
    // The limit leaves room for one character past the threshold, which is enough to decide. After
    // a first message of 10000 characters, the second is counted up to 6001, and reaching that
    // gives 16001, which is heavy.
    for (qsizetype i = first; i < history.size() && recent <= heavyHistory; ++i)
        recent += graphemeCountUpTo(history.at(i).text, heavyHistory + 1 - recent);
    return recent > heavyHistory;
}

} // namespace

RequestDifficulty difficulty(const QString &question, const QList<ChatMessage> &history)
{
    const QString folded = TextUnits::fold(question);
    const QStringList words = wordsOf(folded);
    const qsizetype characters = TextUnits::graphemeCount(question);

    if (containsAny(folded, complexMarkers))
        return RequestDifficulty::complex;
    if (characters > longQuestion)
        return RequestDifficulty::complex;
    // The fence lowers the length limit: 800 characters of plain text go on to the later tests,
    // but with a fence they are complex.
    if (folded.contains(QStringLiteral("```")) && characters > codeQuestion)
        return RequestDifficulty::complex;
    // A short question such as "and in Python?" leans on what came before, so it takes over a
    // complex verdict from the latest user message; a simple or standard one changes nothing. The
    // inner call passes no history, so the recursion ends after one level.
    if (words.size() <= followUpWords) {
        for (auto message = history.crbegin(); message != history.crend(); ++message) {
            if (message->role != QLatin1String("user"))
                continue;
            // A long one is complex whatever it says: it is not read whole.
            if (graphemeCountUpTo(message->text, longQuestion + 1) > longQuestion ||
                difficulty(message->text) == RequestDifficulty::complex)
                return RequestDifficulty::complex;
            break;
        }
    }
    if (heavy(history))
        return RequestDifficulty::complex;
    // Tested before the simple markers, so "hello, open the door" is standard despite its
    // greeting.
    if (containsAny(folded, actionMarkers))
        return RequestDifficulty::standard;
    if (words.size() > simpleWords || characters >= simpleCharacters)
        return RequestDifficulty::standard;
    return matchesSimple(folded, words) ? RequestDifficulty::simple : RequestDifficulty::standard;
}

// Builds a full order first and filters it afterwards, so the order of available has no effect. A
// simple question without code markers, under balanced, with claude and localModel available,
// gives localModel then claude at 2000 context characters, and claude alone at 7000.
QList<AIEngine> candidates(const QList<AIEngine> &available, RequestDifficulty difficulty, const QString &question,
                           bool atomicApp, qsizetype contextCharacters, AutomaticRoutingPolicy policy)
{
    // Returns before a hosted engine enters the list, which is what keeps this policy on the
    // computer; neither the difficulty nor the context size is looked at here.
    if (policy == AutomaticRoutingPolicy::localOnly) {
        if (available.contains(AIEngine(AIEngine::localModel)))
            return {AIEngine::localModel};
        return {};
    }
    const bool code = containsAny(TextUnits::fold(question), codeMarkers);
    const QList<AIEngine> hosted =
        code ? QList<AIEngine>{AIEngine::codex, AIEngine::claude, AIEngine::gpt, AIEngine::gemini, AIEngine::deepseek}
             : QList<AIEngine>{AIEngine::gpt, AIEngine::claude, AIEngine::gemini, AIEngine::deepseek, AIEngine::codex};
    const bool fits = contextCharacters < localContextLimit;
    // An atomicApp request starts locally whatever its size or difficulty. Otherwise the context
    // has to fit, and balanced puts the local model first only for simple requests, localFirst for
    // standard ones as well.
    const bool localFirst =
        atomicApp ||
        (fits && (difficulty == RequestDifficulty::simple ||
                  (policy == AutomaticRoutingPolicy::localFirst && difficulty != RequestDifficulty::complex)));
    QList<AIEngine> order;
    if (localFirst)
        order.append(AIEngine::localModel);
    order.append(hosted);
    if (!localFirst)
        order.append(AIEngine::localModel);

    QList<AIEngine> result;
    for (AIEngine engine : order) {
        if (!available.contains(engine))
            continue;
        // Needed even when the local model comes last: as a fallback it would still receive a
        // context over its limit.
        if (engine == AIEngine::localModel && !fits && !atomicApp)
            continue;
        result.append(engine);
    }
    return result;
}

// The first matching branch wins: localOnly decides before the engine is looked at, and atomicApp
// comes before a simple difficulty.
QString explanation(AIEngine engine, RequestDifficulty difficulty, bool atomicApp, AutomaticRoutingPolicy policy,
                    bool alternative)
{
    QString reason;
    if (policy == AutomaticRoutingPolicy::localOnly)
        reason = L("Auto reste sur cet ordinateur. Aucun service externe n’est utilisé.");
    else if (engine == AIEngine::localModel && atomicApp)
        reason = L("Action simple prise en charge sur cet ordinateur.");
    else if (engine == AIEngine::localModel && difficulty == RequestDifficulty::simple)
        reason = L("Demande courte adaptée au modèle local.");
    else if (engine == AIEngine::localModel)
        reason = L("Traitement sur l’ordinateur selon votre préférence et les services disponibles.");
    else if (difficulty == RequestDifficulty::complex)
        reason = L("Demande approfondie confiée à un service connecté.");
    else
        reason = L("Service connecté retenu pour cette tâche et son contexte.");
    if (alternative)
        return L("Le premier service n’a pas pu préparer de modèle. %@", reason);
    return reason;
}

} // namespace AutomaticModelRouter
