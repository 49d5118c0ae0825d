/*
 * Carries out one bridge request: perform() picks the work by the request's "op" and returns a
 * JSON object or throws. Sign-in, sign-out, status and prompts run the Codex program through
 * command(), which takes its options from commandOptions() and hands child failures to
 * failCommand(). Models and quotas go over a CodexAppServer made for that one call, while history
 * and exports go to their own readers. All steps of a job share its Context: the limits bound each
 * child, and once the cancellation is set no further command starts.
 */
#include "Tavrel/codex/BridgeOperations.h"

#include "Tavrel/codex/BridgeFailure.h"
#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/codex/CodexAppServer.h"
#include "Tavrel/codex/CodexRunArguments.h"
#include "Tavrel/codex/ExportFileReader.h"
#include "Tavrel/codex/LocalCodexHistory.h"
#include "Tavrel/codex/ZefraCodexSession.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/transfer/ExportReader.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>
#include <QSet>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

std::optional<QString> textValue(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

QString historyRoot(const BridgeOperations::Context &context)
{
    return context.options.historyRoot.value_or(LocalCodexHistory::root());
}

// A private, empty working folder for one run, removed on every way out.
class RunFolder {
public:
    // mkdir() fails when the name already exists, so two runs never share a folder. On failure the
    // constructor throws and the destructor does not run, so nothing this object did not create is
    // removed.
    RunFolder()
    {
        const QString base = QDir::tempPath();
        m_path = base + QStringLiteral("/Holvaner-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        if (::mkdir(QFile::encodeName(m_path).constData(), 0700) != 0)
            throw FileError(QString::fromLocal8Bit(std::strerror(errno)));
    }
    ~RunFolder() { QDir(m_path).removeRecursively(); }
    RunFolder(const RunFolder &) = delete;
    RunFolder &operator=(const RunFolder &) = delete;
    const QString &path() const { return m_path; }

private:
    QString m_path;
};

// Runs one prompt as a single "exec" command and hands its event lines to answer(). The folder is
// declared first so that it outlives the child, which works in it and reads the schema file from
// it.
QJsonObject ask(const QJsonObject &request, BridgeOperations::Context &context)
{
    RunFolder folder;
    CodexRunSettings settings;
    settings.model = textValue(request, QStringLiteral("model"));
    settings.effort = textValue(request, QStringLiteral("effort"));
    settings.serviceTier = textValue(request, QStringLiteral("serviceTier"));

    QStringList arguments{QStringLiteral("exec"),
                          QStringLiteral("--ignore-user-config"),
                          QStringLiteral("--json"),
                          QStringLiteral("--ephemeral"),
                          QStringLiteral("--sandbox"),
                          QStringLiteral("read-only"),
                          QStringLiteral("--skip-git-repo-check"),
                          QStringLiteral("--disable"),
                          QStringLiteral("shell_tool"),
                          QStringLiteral("--disable"),
                          QStringLiteral("code_mode"),
                          QStringLiteral("--disable"),
                          QStringLiteral("apps")};
    arguments += ZefraCodexSession::configuration();
    arguments += CodexRunArguments::arguments(settings);
    if (const auto schema = textValue(request, QStringLiteral("schema"))) {
        const QString file = folder.path() + QStringLiteral("/response-schema.json");
        AtomicFile::write(file, schema->toUtf8(), 0600);
        arguments << QStringLiteral("--output-schema") << file;
    }
    // The final "-" makes Codex read the prompt from its input, which keeps a prompt of any length
    // out of the argument list.
    arguments << QStringLiteral("-C") << folder.path() << QStringLiteral("-");

    const QByteArray prompt = textValue(request, QStringLiteral("prompt")).value_or(QString()).toUtf8();
    const BridgeOperations::CommandResult result = BridgeOperations::command(arguments, prompt, context);
    return BridgeOperations::answer(result.output, result.status, request);
}

// The line of a failed sign-in's output that says why: the first one that
// reports an error, else the last one; printable, and short enough to show.
QString signInFailure(const QByteArray &output)
{
    QString chosen;
    for (const QByteArray &raw : output.split('\n')) {
        QString line = QString::fromUtf8(raw);
        line.removeIf([](QChar c) { return c.category() == QChar::Other_Control || c == QChar(0x1b); });
        // Colour sequences lose their escape above; drop what is left of them.
        static const QRegularExpression colour(QStringLiteral("\\[[0-9;]*m"));
        // For example, a red "Error: denied" arrives here as "[31mError: denied[0m", its escapes
        // already gone, and leaves as "Error: denied".
        line = line.remove(colour).trimmed();
        if (line.isEmpty())
            continue;
        chosen = line;
        if (line.contains(QLatin1String("error"), Qt::CaseInsensitive))
            break;
    }
    // The ellipsis counts towards the limit: 450 characters become 299 plus one, so the result is
    // never longer than 300.
    if (chosen.size() > 300)
        chosen = chosen.left(299) + QChar(0x2026);
    return chosen;
}

// Asks for the login state first, so a user who is already signed in gets the reply without a
// browser step. Both ways to success call protectCredentials() before replying.
QJsonObject connect(BridgeOperations::Context &context)
{
    if (BridgeOperations::command({QStringLiteral("login"), QStringLiteral("status")}, {}, context).status == 0) {
        ZefraCodexSession::protectCredentials();
        return QJsonObject{{QStringLiteral("connected"), true}};
    }
    // The program's own words (its error output included) say why a sign-in
    // failed: the browser step may have been done and the exchange refused.
    // The program prints the address to open when the browser does not
    // come up by itself: it is shown while the sign-in waits.
    BridgeOperations::SignInSearch search;
    // Returns whether command() should go on calling it: no longer once an address was passed on,
    // which keeps signInAddress to one call, nor when nobody listens. The search lives outside the
    // lambda because its position must last between calls.
    const auto progress = [&context, &search](const QByteArray &output) {
        if (!context.signInAddress)
            return false;
        const QString address = BridgeOperations::signInAddressIn(output, search);
        if (address.isEmpty())
            return true;
        context.signInAddress(address);
        return false;
    };
    // The error output is merged so that the address and the reason for a failure are found
    // whichever stream carries them.
    const BridgeOperations::CommandResult login =
        BridgeOperations::command({QStringLiteral("login")}, context, true, progress);
    if (login.status == 0) {
        ZefraCodexSession::protectCredentials();
        return QJsonObject{{QStringLiteral("connected"), true}};
    }
    const QString reason = signInFailure(login.output);
    if (reason.isEmpty())
        throw BridgeError(L("Terminez la connexion dans le navigateur, puis réessayez."));
    throw BridgeError(L("La connexion à Codex a échoué : %@", reason));
}

// Gathers the list page by page, each request carrying the cursor of the page before. A list that
// hits either stop below ends in an error and is never returned in part.
QJsonObject models(CodexAppServer &server, const BridgeOperations::Context &context)
{
    QJsonArray data;
    std::optional<QString> cursor;
    QSet<QString> seen;
    // With the default limit of 50, pages 0 to 49 are requested; a new cursor on the last of them
    // leads to page 50, which throws before anything is sent.
    for (int page = 0;; ++page) {
        // A server that keeps handing out cursors would keep us here forever.
        if (page >= context.options.maximumModelPages)
            throw BridgeError(L("La liste des modèles Codex ne se termine pas."));
        QJsonObject params{{QStringLiteral("limit"), 100}, {QStringLiteral("includeHidden"), false}};
        if (cursor)
            params.insert(QStringLiteral("cursor"), *cursor);
        const QJsonObject result = server.request(QStringLiteral("model/list"), params);
        const QJsonValue items = result.value(QStringLiteral("data"));
        if (items.isArray()) {
            const QJsonArray array = items.toArray();
            // A page counts as a whole: one entry that is not an object leaves out all of its
            // entries. Its cursor is still followed.
            if (std::all_of(array.begin(), array.end(), [](const QJsonValue &item) { return item.isObject(); })) {
                for (const QJsonValue &item : array)
                    data.append(item);
            }
        }
        const QJsonValue next = result.value(QStringLiteral("nextCursor"));
        if (!next.isString())
            return QJsonObject{{QStringLiteral("data"), data}};
        // A repeated cursor means a cycle: after A and B, a second A in the third reply throws
        // here instead of running on to the page limit.
        if (seen.contains(next.toString()))
            throw BridgeError(L("La liste des modèles Codex ne se termine pas."));
        seen.insert(next.toString());
        cursor = next.toString();
    }
}

// An object built with an undefined value leaves that key out. The explicit null keeps the key in
// the reply whatever the server sent.
QJsonValue valueOrNull(const QJsonObject &object, const QString &key)
{
    return object.contains(key) ? object.value(key) : QJsonValue(QJsonValue::Null);
}

// Prefers the "codex" entry of the limits listed by id and falls back to the single "rateLimits"
// object. With neither, the reply keeps its keys, with an empty list of windows and null credits.
QJsonObject quota(CodexAppServer &server)
{
    const QJsonObject result = server.request(QStringLiteral("account/rateLimits/read"), QJsonObject());
    QJsonObject limit;
    const QJsonValue byId = result.value(QStringLiteral("rateLimitsByLimitId"));
    const QJsonObject byIdObject = byId.toObject();
    // One entry that is not an object rules out the whole map. all_of() is also true for an empty
    // map, hence the separate test for the key.
    const bool allObjects = byId.isObject() && std::all_of(byIdObject.begin(), byIdObject.end(),
                                                           [](const QJsonValue &v) { return v.isObject(); });
    if (allObjects && byIdObject.contains(QStringLiteral("codex")))
        limit = byIdObject.value(QStringLiteral("codex")).toObject();
    else if (result.value(QStringLiteral("rateLimits")).isObject())
        limit = result.value(QStringLiteral("rateLimits")).toObject();

    QJsonArray windows;
    // An unusable window is skipped without a placeholder, so the array holds none to two entries
    // and a single one may be either of them.
    for (const QString &key : {QStringLiteral("primary"), QStringLiteral("secondary")}) {
        const QJsonValue windowValue = limit.value(key);
        if (!windowValue.isObject())
            continue;
        const QJsonObject window = windowValue.toObject();
        const QJsonValue used = window.value(QStringLiteral("usedPercent"));
        // Only whole percentages are accepted: 37 goes on, while 37.5 or the text "37" drops its
        // window.
        if (!used.isDouble() || used.toDouble() != std::floor(used.toDouble()))
            continue;
        // The reply gives what remains: 37 used becomes 63. Values out of range are clamped, so
        // 120 gives 0 and -5 gives 100.
        const double remaining = std::clamp(100.0 - used.toDouble(), 0.0, 100.0);
        windows.append(QJsonObject{
            {QStringLiteral("remaining"), qint64(remaining)},
            {QStringLiteral("minutes"), valueOrNull(window, QStringLiteral("windowDurationMins"))},
            {QStringLiteral("resetsAt"), valueOrNull(window, QStringLiteral("resetsAt"))},
        });
    }
    const QJsonValue resetCredits = result.value(QStringLiteral("rateLimitResetCredits"));
    return QJsonObject{
        {QStringLiteral("windows"), windows},
        {QStringLiteral("allowed"), valueOrNull(result, QStringLiteral("ordinaryUsageAllowed"))},
        {QStringLiteral("credits"), valueOrNull(limit, QStringLiteral("credits"))},
        {QStringLiteral("resetCredits"), resetCredits.isObject()
                                             ? valueOrNull(resetCredits.toObject(), QStringLiteral("availableCount"))
                                             : QJsonValue(QJsonValue::Null)},
    };
}

// The server lives for one operation: its constructor starts the child and completes the
// handshake, and its destructor closes it on return or on an exception.
QJsonObject appServerOperation(const QString &op, BridgeOperations::Context &context)
{
    CodexAppServer server(BridgeJob::executable(), context.options, context.cancellation->token());
    if (op == QStringLiteral("models"))
        return models(server, context);
    if (op == QStringLiteral("quota"))
        return quota(server);
    throw BridgeError(L("Opération inconnue."));
}

// Codex with our session's configuration and environment, once the job is
// known not to be cancelled.
ChildProcess::Options commandOptions(const QStringList &arguments, BridgeOperations::Context &context, bool mergeErrors)
{
    context.cancellation->token().throwIfCancelled();
    ZefraCodexSession::prepare();
    ChildProcess::Options options;
    options.program = BridgeJob::executable();
    options.arguments = ZefraCodexSession::configuration() + arguments;
    options.environment = ZefraCodexSession::environment();
    options.grace = context.options.grace;
    options.drain = context.options.grace;
    options.mergeErrorIntoOutput = mergeErrors;
    return options;
}

// Both forms of command() come here when the child fails. The cancellation is set before the
// rethrow, so that a caller which catches the error cannot start another child; other kinds of
// failure leave the job usable.
[[noreturn]] void failCommand(const ChildProcessError &error, BridgeOperations::Context &context)
{
    // A job whose child overran its time or output refuses further children.
    if (error.kind() == ChildProcessError::Kind::timedOut || error.kind() == ChildProcessError::Kind::outputTooLarge)
        context.cancellation->cancel();
    BridgeFailure::rethrow(error);
}

} // namespace

namespace BridgeOperations {

// Sends the input and waits for the child's end in one call. A nonzero status is returned, not
// thrown: each caller decides what it means.
CommandResult command(const QStringList &arguments, const QByteArray &input, Context &context, bool mergeErrors)
{
    const ChildProcess::Options options = commandOptions(arguments, context, mergeErrors);
    try {
        // The limit is one below the cap because output that reaches the cap must fail: with the
        // default, 149,999,999 bytes still pass.
        const ChildProcess::Result result =
            ChildProcess::run(options, input, ChildProcess::Clock::now() + context.options.commandTimeout,
                              context.options.outputCap - 1, context.cancellation->token());
        if (!result.inputComplete)
            throw BridgeError(L("Codex s’est arrêté avant de lire la demande."));
        context.cancellation->token().throwIfCancelled();
        // A child ended by a signal gets the shell's form of status, such as 128 + 15 = 143 for
        // SIGTERM, so it cannot look like the 0 of success.
        return CommandResult{result.exit.signal == 0 ? result.exit.code : 128 + result.exit.signal, result.output};
    } catch (const ChildProcessError &error) {
        failCommand(error, context);
    }
}

// Works in two phases: short reads feed progress while it wants more, then readAll() takes the
// rest and the exit status. Both phases share one deadline and one output limit.
CommandResult command(const QStringList &arguments, Context &context, bool mergeErrors,
                      const std::function<bool(const QByteArray &)> &progress)
{
    const ChildProcess::Options options = commandOptions(arguments, context, mergeErrors);
    try {
        const ChildProcess::Deadline deadline = ChildProcess::Clock::now() + context.options.commandTimeout;
        const qint64 limit = context.options.outputCap - 1;
        ChildProcess child(options, context.cancellation->token());
        child.closeInput();
        QByteArray output;
        qsizetype seen = 0;
        bool watching = true;
        // Once the watcher has what it wanted, the rest is read as any
        // command's output (with its drain of a group that outlives the child).
        while (watching && child.read(output, std::chrono::milliseconds(250), deadline, limit)) {
            // progress gets the whole output from its first byte, not just the new part; the
            // offsets kept in a SignInSearch depend on that.
            if (output.size() != seen) {
                seen = output.size();
                watching = progress(output);
            }
        }
        // The read that ended the loop may have brought bytes the watcher has not seen. They are
        // handed over here, and its answer no longer matters.
        if (watching && output.size() != seen)
            progress(output);
        const ChildProcess::Result rest = child.readAll(deadline, limit - output.size());
        output += rest.output;
        context.cancellation->token().throwIfCancelled();
        return CommandResult{rest.exit.signal == 0 ? rest.exit.code : 128 + rest.exit.signal, output};
    } catch (const ChildProcessError &error) {
        failCommand(error, context);
    }
}

QString signInAddressIn(const QByteArray &output)
{
    // Only a web address over TLS is offered as a link, never another scheme.
    static const QRegularExpression address(QStringLiteral("https://[^\\s\"'<>\\x1b]+"));
    const QRegularExpressionMatch match = address.match(QString::fromUtf8(output));
    if (!match.hasMatch())
        return QString();
    QString text = match.captured(0);
    // The end of the sentence around it is not part of it.
    while (!text.isEmpty() && QStringLiteral(".,;:)").contains(text.back()))
        text.chop(1);
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() ? text : QString();
}

// Resumes where the previous call stopped, so output must hold the same bytes as before with more
// appended. While start is negative the scheme is looked for; after that, end moves on over the
// address's characters.
QString signInAddressIn(const QByteArray &output, SignInSearch &search)
{
    static constexpr QByteArrayView scheme("https://");
    // Far longer than any sign-in address: looking again at a longer one at
    // every read would make a long output cost its square.
    constexpr qsizetype longestAddress = 16 * 1024;
    if (search.over)
        return QString();
    // The characters the address pattern stops at.
    static constexpr QByteArrayView stops(" \t\n\v\f\r\"'<>\x1b");
    for (;;) {
        if (search.start < 0) {
            const qsizetype found = output.indexOf(scheme, search.from);
            // With 20 bytes and no match, from becomes 20 - 8 + 1 = 13, so a scheme begun in the
            // last seven bytes is found once complete. For an output shorter than that, max()
            // keeps from where it was.
            if (found < 0) {
                // The scheme may be cut by the end of the output.
                search.from = std::max(search.from, output.size() - scheme.size() + 1);
                return QString();
            }
            search.start = found;
            search.end = found + scheme.size();
        }
        while (search.end < output.size() && !stops.contains(output.at(search.end)))
            ++search.end;
        if (search.end > search.start + scheme.size())
            break;
        // The pattern needs a character after the scheme.
        if (search.end == output.size())
            return QString();
        search.from = search.start + 1;
        search.start = -1;
    }
    const bool ended = search.end < output.size();
    if (search.end - search.start > longestAddress) {
        search.over = true;
        return QString();
    }
    // The slice gets the same trimming and checks as a whole output. If it is refused while still
    // open, start and end are kept and a later call tries again with more characters.
    const QString address = signInAddressIn(output.sliced(search.start, search.end - search.start));
    // Only the first address counts, as in a whole output.
    if (address.isEmpty() && ended)
        search.over = true;
    return address;
}

// Reads the output as one JSON event per line and keeps the agent's messages, the usage and the
// failure text. Lines that are blank or not a JSON object are passed over, so other text between
// events does not spoil the reply.
QJsonObject answer(const QByteArray &output, int status, const QJsonObject &request)
{
    QStringList messages;
    QJsonObject usage;
    std::optional<QString> failure;
    for (const QByteArray &line : output.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (!document.isObject())
            continue;
        const QJsonObject event = document.object();
        const QString type = event.value(QStringLiteral("type")).toString();
        if (type == QStringLiteral("item.completed")) {
            const QJsonObject item = event.value(QStringLiteral("item")).toObject();
            const QJsonValue text = item.value(QStringLiteral("text"));
            if (item.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("agent_message")) && text.isString())
                messages.append(text.toString());
        } else if (type == QStringLiteral("turn.completed")) {
            // Assigned, not added up: after several completed turns the last one's usage is
            // reported.
            usage = event.value(QStringLiteral("usage")).toObject();
        } else if (type == QStringLiteral("error") || type == QStringLiteral("turn.failed")) {
            // The text may stand in the event itself or inside its "error" object; the outer one
            // wins. A later failure event replaces an earlier one.
            failure = textValue(event, QStringLiteral("message"));
            if (!failure)
                failure = textValue(event.value(QStringLiteral("error")).toObject(), QStringLiteral("message"));
        }
    }
    // Success needs a zero status and at least one message. An error event alone does not fail the
    // run, and messages from a run with another status are dropped in favour of the failure.
    if (status == 0 && !messages.isEmpty()) {
        return QJsonObject{
            {QStringLiteral("text"), messages.join(QStringLiteral("\n\n"))},
            {QStringLiteral("model"), textValue(request, QStringLiteral("model")).value_or(QStringLiteral("Codex"))},
            {QStringLiteral("usage"), usage},
        };
    }
    // The agent's own words, as it wrote them.
    throw BridgeError(failure ? *failure : L("Codex n’a pas pu répondre."));
}

namespace {

// Serves both ways of reading an export. A missing, non-string or empty path is refused before the
// reader is called.
QByteArray exportBytes(const QJsonObject &request, Context &context)
{
    const QString path = textValue(request, QStringLiteral("path")).value_or(QString());
    if (path.isEmpty())
        throw BridgeError(L("Impossible de lire l’export."));
    return ExportFileReader::read(path, context.options.exportCap, context.cancellation->token());
}

} // namespace

ExportArchive exportArchive(const QJsonObject &request, Context &context)
{
    return ExportReader::archive(exportBytes(request, context));
}

// Ops not named here fall through to appServerOperation(), which also reports the unknown ones. A
// missing or non-string "op" becomes an empty string and ends there too.
QJsonObject perform(const QJsonObject &request, Context &context)
{
    const QString op = textValue(request, QStringLiteral("op")).value_or(QString());
    if (op == QStringLiteral("export"))
        return ExportReader::decode(exportBytes(request, context));
    if (op == QStringLiteral("connect"))
        return connect(context);
    if (op == QStringLiteral("disconnect")) {
        command({QStringLiteral("logout")}, {}, context);
        return QJsonObject{{QStringLiteral("connected"), false}};
    }
    if (op == QStringLiteral("status")) {
        const bool connected = command({QStringLiteral("login"), QStringLiteral("status")}, {}, context).status == 0;
        return QJsonObject{{QStringLiteral("connected"), connected}};
    }
    if (op == QStringLiteral("ask")) {
        if (!request.value(QStringLiteral("prompt")).isString())
            throw BridgeError(L("Codex n’a pas pu répondre."));
        return ask(request, context);
    }
    if (op == QStringLiteral("list") || op == QStringLiteral("read") || op == QStringLiteral("projectRead"))
        return LocalCodexHistory::perform(request, historyRoot(context));
    if (op == QStringLiteral("projects")) {
        QJsonArray projects;
        // The selected columns become the keys of each project, and ORDER BY sets the order of the
        // reply's array.
        const auto rows = LocalCodexHistory::rows(QStringLiteral("SELECT id,name FROM projects ORDER BY position"), {},
                                                  historyRoot(context));
        for (const LocalCodexHistory::Row &row : rows) {
            QJsonObject project;
            for (auto it = row.begin(); it != row.end(); ++it)
                project.insert(it.key(), it.value());
            projects.append(project);
        }
        return QJsonObject{{QStringLiteral("projects"), projects}};
    }
    return appServerOperation(op, context);
}

} // namespace BridgeOperations
