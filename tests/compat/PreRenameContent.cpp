/*
 * Builds one fixed set of sample records from constants, afresh at each call. Identifiers come
 * from small numbers and dates from offsets to one base, with no clock or random source given by
 * this code, so two calls can be compared with each other and with what was stored. Records refer
 * to one another by the same numbers: agent 2 is used by a conversation, by the weekly task and by
 * that task's result. A value changed here no longer matches files written with the old one.
 */
#include "tests/compat/PreRenameContent.h"

#include <QJsonArray>

namespace PreRenameContent {

namespace {

// Pads n with zeros to the twelve digits of the last group: uuid(12) ends in 000000000012. Each
// number belongs to one record, and a new record needs an unused one; 1 to 3 are the project and
// agents, 10 to 32 conversations and their parts, 40 to 45 the schedule, 50 and 51 companion
// messages, 60 to 62 usage events.
QUuid uuid(int n)
{
    return QUuid::fromString(QStringLiteral("5a1e0000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

// Seconds since 2001: a day in November 2026.
constexpr double day = 815'000'000;

// The date is set explicitly after construction, so the message does not depend on when it was
// built.
ChatMessage message(int n, const char *role, const QString &text, double at)
{
    ChatMessage m(QLatin1String(role), text, uuid(n));
    m.createdAt = at;
    return m;
}

// Sets only the identifier, title and date; the caller fills in the rest, and what it leaves alone
// stays as the BlankRecord constructor made it.
Conversation conversation(int n, const QString &title, double updated)
{
    Conversation c(BlankRecord{});
    c.id = uuid(n);
    c.title = title;
    c.updated = updated;
    return c;
}

} // namespace

// The project and agents are built first because the conversations and the lead agent refer to
// them by identifier.
Library library()
{
    Project project(QStringLiteral("Déménagement à Lyon"), uuid(1));
    project.instructions = QStringLiteral("Réponds en listes courtes.");

    AgentConfig writer(QStringLiteral("Rédacteur"), uuid(2));
    writer.engine = QStringLiteral("gpt");
    writer.instructions = QStringLiteral("Écris des lettres polies.");
    AgentConfig lead(QStringLiteral("Chef d’orchestre"), uuid(3));
    lead.engine = QStringLiteral("apple");
    lead.orchestrator = true;
    lead.workers = {writer.id};

    Conversation moving = conversation(10, QStringLiteral("Cartons et calendrier"), day + 600);
    moving.projectID = project.id;
    moving.engine = QStringLiteral("gpt");
    moving.agentID = writer.id;
    moving.providerModel = QStringLiteral("gpt-5");
    moving.documents = QList<TavrelDocument>{
        TavrelDocument(QStringLiteral("inventaire.txt"), QStringLiteral("12 cartons\nune armoire\n"), uuid(11))};
    moving.messages = {
        message(12, "user", QStringLiteral("Quand réserver le camion ?"), day + 500),
        message(13, "assistant", QStringLiteral("Trois semaines avant, un mardi de préférence."), day + 510)};
    // Only the answers name an engine; the user's messages are left without one.
    moving.messages[1].engine = QStringLiteral("gpt");
    moving.messages[1].model = QStringLiteral("gpt-5");

    Conversation recipe = conversation(20, QStringLiteral("Gâteau au yaourt"), day + 300);
    recipe.engine = QStringLiteral("apple");
    recipe.pendingComputerApproval = true;
    recipe.messages = {
        message(21, "user", QStringLiteral("Les proportions, pour six ?"), day + 200),
        message(22, "assistant", QStringLiteral("Un pot de yaourt, deux de sucre, trois de farine."), day + 210),
        message(23, "user", QStringLiteral("Et sans œufs ?"), day + 250),
        message(24, "assistant", QStringLiteral("Une banane écrasée par œuf."), day + 260)};
    recipe.messages[1].engine = QStringLiteral("apple");
    recipe.messages[3].engine = QStringLiteral("apple");

    Conversation old = conversation(30, QStringLiteral("Ancien brouillon"), day + 100);
    // This date is what makes the conversation a trashed one; the two others have none.
    old.trashedAt = day + 700;
    old.messages = {message(31, "user", QStringLiteral("Brouillon à jeter"), day + 50),
                    message(32, "assistant", QStringLiteral("C’est noté."), day + 60)};

    Library library;
    // The order counts: the test compares the list by position and expects the trashed
    // conversation at index 2.
    library.conversations = {moving, recipe, old};
    library.projects = {project};
    library.agents = QList<AgentConfig>{writer, lead};
    return library;
}

// Newest first by their updated dates: day + 600 comes before day + 300. The trashed conversation
// is left out.
QStringList activeTitles()
{
    return {QStringLiteral("Cartons et calendrier"), QStringLiteral("Gâteau au yaourt")};
}

QString trashedTitle()
{
    return QStringLiteral("Ancien brouillon");
}

QJsonObject plainPreferences()
{
    // The JSON types matter as much as the values, because the test compares QJsonValue objects: a
    // number stored as text would not be equal. Each key becomes a test row of its own.
    return QJsonObject{
        {QStringLiteral("interfaceLanguage"), QStringLiteral("fr")},
        {QStringLiteral("temperature"), 0.9},
        {QStringLiteral("permissive"), true},
        {QStringLiteral("appleGuardrailsVersion"), 1},
        {QStringLiteral("personalityVersion"), 4},
        {QStringLiteral("interfaceVersion"), 4},
        {QStringLiteral("macActions"), true},
        {QStringLiteral("workFolder"), QStringLiteral("/home/camille/Documents/Tavrel")},
        {QStringLiteral("companionEnabled"), true},
        {QStringLiteral("companionMemoryEnabled"), true},
        {QStringLiteral("companionLaunchAtOpen"), false},
        {QStringLiteral("companionDiscreet"), true},
        {QStringLiteral("companionAutomatic"), false},
        {QStringLiteral("companionSize"), 1.25},
        {QStringLiteral("companionX"), 412},
        {QStringLiteral("companionY"), 96},
    };
}

QString permissionMode()
{
    return QStringLiteral("readOnly");
}

QString syncFolderChoice()
{
    return QStringLiteral("/home/camille/Synchro");
}

bool syncIncludePreferences()
{
    // Differs from syncIncludeUsage(), so a mix-up of the two switches would show.
    return false;
}

bool syncIncludeUsage()
{
    return true;
}

// The test compares the tasks by position, so the order of the returned list is part of the
// expected content.
QList<ScheduledTask> tasks()
{
    ScheduledTask once(BlankRecord{});
    once.id = uuid(40);
    once.name = QStringLiteral("Rappel des poubelles");
    once.prompt = QStringLiteral("Rappelle-moi de sortir les poubelles.");
    once.nextRun = day + 3600;

    ScheduledTask daily(BlankRecord{});
    daily.id = uuid(41);
    daily.name = QStringLiteral("Revue de presse");
    daily.prompt = QStringLiteral("Résume l’actualité du jour.");
    daily.engine = QStringLiteral("codex");
    daily.model = QStringLiteral("gpt-5-codex");
    // The settings name the same model as the task itself; the last field is deliberately empty
    // and has to come back empty.
    daily.codexSettings = CodexRunSettings{QStringLiteral("gpt-5-codex"), QStringLiteral("high"), std::nullopt};
    daily.recurrence = QStringLiteral("daily");
    daily.nextRun = day + 7 * 3600;
    // Seconds into the day: 7 * 3600 = 25200, which is 07:00.
    daily.localTimeOfDay = 7 * 3600;

    ScheduledTask weekly(BlankRecord{});
    weekly.id = uuid(42);
    weekly.name = QStringLiteral("Lettre hebdomadaire");
    weekly.prompt = QStringLiteral("Prépare la lettre de la semaine.");
    weekly.engine = QStringLiteral("gpt");
    weekly.model = QStringLiteral("gpt-5");
    weekly.agentID = uuid(2);
    weekly.recurrence = QStringLiteral("weekly");
    weekly.actions = true;
    weekly.nextRun = day + 7 * 86400;
    weekly.lastRun = day - 3600;
    weekly.lastState = QStringLiteral("success");
    // The identifier of the run, distinct from that of the result (45). The result points back to
    // the task through its taskID, 42.
    weekly.runID = uuid(43);

    ScheduledTask hourly(BlankRecord{});
    hourly.id = uuid(44);
    hourly.name = QStringLiteral("Température du salon");
    hourly.prompt = QStringLiteral("Quelle température fait-il ?");
    hourly.recurrence = QStringLiteral("hourly");
    // Switched off but still with a next run half an hour after the base date, so both values have
    // to survive together.
    hourly.enabled = false;
    hourly.nextRun = day + 1800;

    return {once, daily, weekly, hourly};
}

// Belongs to the weekly task and agrees with it: the task's last run is at day - 3600 and the
// result is completed at day - 3500, 100 seconds later. On import the test expects a conversation
// with this identifier, the prompt as its first message and the text as its second.
ScheduledResult result()
{
    ScheduledResult result;
    result.id = uuid(45);
    result.taskID = uuid(42);
    result.name = QStringLiteral("Lettre hebdomadaire");
    result.prompt = QStringLiteral("Prépare la lettre de la semaine.");
    result.text = QStringLiteral("Chers voisins, la fête de l’immeuble aura lieu samedi.");
    result.engine = QStringLiteral("gpt");
    result.agentID = uuid(2);
    result.completedAt = day - 3500;
    return result;
}

RememberedPermission permission()
{
    RememberedPermission rule = RememberedPermission::rule(QStringLiteral("writeFile"),
                                                           QStringLiteral("/home/camille/Documents/Tavrel/liste.txt"),
                                                           QStringLiteral("gpt"), QStringLiteral("Écrire liste.txt"));
    // Replaces the date given at creation with a fixed one, as the rule is compared whole with the
    // one read back.
    rule.createdAt = day + 20;
    rule.sessionOnly = false; // kept in the file
    return rule;
}

QList<Action> actions()
{
    // Filled by position: action, provider, target, status, authorization. As all five are
    // strings, swapped values would still compile.
    return {
        {QStringLiteral("readFile"), QStringLiteral("gpt"), QStringLiteral("liste.txt"), QStringLiteral("success"),
         QStringLiteral("readOnly")},
        {QStringLiteral("writeFile"), QStringLiteral("gpt"), QStringLiteral("liste.txt"), QStringLiteral("success"),
         QStringLiteral("remembered")},
        {QStringLiteral("openURL"), QStringLiteral("claude"), QStringLiteral("meteo.example"),
         QStringLiteral("cancelled"), QStringLiteral("once")},
    };
}

CompanionMemory companionMemory()
{
    CompanionMemory memory;
    memory.notes = QStringLiteral("Camille préfère le thé au café.");
    memory.messages = {
        CompanionMessage{uuid(50), QStringLiteral("user"), QStringLiteral("Bonjour !"), QStringLiteral("apple")},
        CompanionMessage{uuid(51), QStringLiteral("assistant"), QStringLiteral("Bonjour Camille, un thé ?"),
                         QStringLiteral("apple")},
    };
    return memory;
}

QList<UsageEvent> usageEvents()
{
    // An absent count and a count of zero are different values: the second event has no counts,
    // the third has a zero and one absent. The dates are not in order (510, 260, 900), while the
    // identifiers are, and the test sorts by identifier.
    return {
        UsageEvent(QStringLiteral("gpt"), QStringLiteral("gpt-5"), 1200, 340, 100, 4.5, true, uuid(60), day + 510),
        UsageEvent(QStringLiteral("apple"), QStringLiteral("apple"), std::nullopt, std::nullopt, std::nullopt, 1.25,
                   true, uuid(61), day + 260),
        UsageEvent(QStringLiteral("claude"), QStringLiteral("claude-sonnet"), 80, 0, std::nullopt, 0.5, false, uuid(62),
                   day + 900),
    };
}

} // namespace PreRenameContent
