/*
 * Brings conversations from a file or a Codex thread into the library. Both routes reduce their
 * input to a title, a list of role and text pairs and a source, then meet in importConversation,
 * which waits for the library to be loaded. importBatch sorts new items from those already
 * imported without touching the store; takeImported puts the result in the list, and showImported
 * selects the last one and tells the user. Saving is left to the caller, which does it when
 * something was added.
 */
#include "Tavrel/store/AssistantStore.h"

#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/codex/CodexThread.h"
#include "Tavrel/conversations/TavrelDocumentImport.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/ErrorText.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/FilePanels.h"
#include "Tavrel/platform/TextUnits.h"

#include <QFile>
#include <QHash>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// Counted in graphemes by importBatch, so a title is not cut inside a composed character.
constexpr qsizetype titleLength = 100;

// The name without its last extension: "report.final.md" gives "report.final";
// a leading dot does not start an extension.
QString titleFromFileName(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

// A conversation in the library's own record form, or nothing.
std::optional<Conversation> conversationFrom(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Bad JSON, JSON that is not an object and an object that fromJson refuses all give nothing.
    // importFile then goes on to treat the same bytes as plain text.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    try {
        return Conversation::fromJson(document.object());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

void AssistantStore::importConversation(const QString &title, const ImportedTexts &texts, const QString &source,
                                        const std::optional<QString> &sourceID,
                                        const std::optional<QList<TavrelDocument>> &documents)
{
    // Duplicates are told against the whole library.
    if (loading()) {
        // The arguments are copied, and the project filter is the one in force at the time of the
        // request, so a filter changed during loading does not move the import to another project.
        // The list of conversations is read when the lambda runs.
        untilLoaded(this, [this, title, texts, source, sourceID, documents, filter = m_projectFilter] {
            if (addImported({ImportItem{title, texts, source, sourceID, documents, filter}}))
                save();
        });
        return;
    }
    if (addImported({ImportItem{title, texts, source, sourceID, documents, m_projectFilter}}))
        save();
}

bool AssistantStore::addImported(const QList<ImportItem> &items)
{
    return applyImported(importBatch(m_conversations, items));
}

// Works on its arguments alone and returns what should change. `step`, when given, is called
// before each item, duplicates included. `handled` tells an empty request, which shows nothing,
// from one made up of duplicates, which still selects and reports.
AssistantStore::ImportBatch AssistantStore::importBatch(const QList<Conversation> &existing,
                                                        const QList<ImportItem> &items,
                                                        const std::function<void()> &step)
{
    ImportBatch batch;
    batch.handled = !items.isEmpty();
    // The earliest conversation of each source identifier, trash and
    // archive included; conversations added below count too.
    QHash<QString, QUuid> bySource;
    for (const Conversation &conversation : existing) {
        if (conversation.sourceID && !bySource.contains(*conversation.sourceID))
            bySource.insert(*conversation.sourceID, conversation.id);
    }
    for (const ImportItem &item : items) {
        if (step)
            step();
        // A duplicate adds nothing but becomes the one to select, and the cleared lastSource makes
        // showImported say that it is already imported. Items without a source identifier are not
        // compared, so importing the same file twice gives two conversations.
        if (item.sourceID) {
            if (const auto found = bySource.constFind(*item.sourceID); found != bySource.constEnd()) {
                batch.last = *found;
                batch.lastSource.reset();
                continue;
            }
        }
        Conversation conversation;
        conversation.title = TextUnits::graphemePrefix(item.title, titleLength);
        conversation.messages.clear();
        conversation.messages.reserve(item.texts.size());
        for (const auto &[role, text] : item.texts)
            conversation.messages.append(ChatMessage(role, text));
        conversation.projectID = item.projectID;
        conversation.source = item.source;
        conversation.sourceID = item.sourceID;
        conversation.documents = item.documents;
        // Registered at once, so two items with the same identifier in one batch give one
        // conversation, the second counting as a duplicate.
        if (item.sourceID)
            bySource.insert(*item.sourceID, conversation.id);
        batch.last = conversation.id;
        batch.lastSource = item.source;
        batch.added.append(std::move(conversation));
    }
    // Each one goes to the top in turn, so the last handled ends first.
    std::reverse(batch.added.begin(), batch.added.end());
    return batch;
}

// The list must be changed before the result is shown, because showImported selects by identifier
// a conversation that may just have been added.
bool AssistantStore::applyImported(ImportBatch batch, std::optional<QList<Conversation>> combined,
                                   std::optional<Touched> touched)
{
    const bool anyAdded = takeImported(batch, std::move(combined), std::move(touched));
    showImported(batch);
    return anyAdded;
}

// A given `combined` replaces the whole list and batch.added is then ignored, so it must already
// hold the current conversations as well as the new ones. Otherwise batch.added is moved out and
// left unusable, while the fields showImported reads stay intact.
bool AssistantStore::takeImported(ImportBatch &batch, std::optional<QList<Conversation>> combined,
                                  std::optional<Touched> touched)
{
    if (!batch.handled)
        return false;
    // The list changes once, however many came.
    const bool anyAdded = combined || !batch.added.isEmpty();
    if (anyAdded) {
        // New conversations go in front: items 1, 2, 3 arrive here as 3, 2, 1 and are followed by
        // the existing list.
        if (!combined) {
            combined = std::move(batch.added);
            combined->append(m_conversations);
        }
        // The conversations already there are unchanged: their folded
        // search texts stay.
        if (!touched)
            touched = touchedBetween(m_conversations, *combined);
        // Replaced after `touched` is worked out, since that comparison needs both the old list
        // and the new one.
        m_conversations = std::move(*combined);
        announce(&AssistantStore::conversationsChanged, *touched);
    }
    return anyAdded;
}

void AssistantStore::showImported(const ImportBatch &batch, bool selectLast)
{
    if (!batch.handled)
        return;
    if (selectLast)
        select(batch.last);
    // The message speaks of the last item handled, even when others in the batch had a different
    // outcome.
    setInfoMessage(batch.lastSource
                       ? L("Conversation importée dans Tavrel. L’original reste dans %@.", L(*batch.lastSource))
                       : L("Cette conversation est déjà importée."));
}

// A stored value, the same in every interface language; shown through L().
const QString fileSource = QStringLiteral("Fichier");

void AssistantStore::importFile()
{
    FilePanels::OpenRequest request;
    request.nameFilters =
        QStringList{L("Texte, Markdown ou JSON (*.txt *.text *.md *.markdown *.json)"), L("Tous les fichiers (*)")};
    const std::optional<QStringList> chosen = FilePanels::shared().chooseFiles(request);
    if (!chosen || chosen->isEmpty())
        return;
    importFile(chosen->first());
}

void AssistantStore::importFile(const QString &path)
{
    // The size is known before reading: a huge file is refused without
    // loading it into memory.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        setErrorMessage(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    // st_size is meaningful for a regular file; for a pipe or a device, or a file that grows after
    // this test, the capped read below sets the bound. A file of exactly the maximum size passes.
    if (S_ISREG(info.st_mode) && info.st_size > TavrelDocumentImport::maximumFileBytes) {
        setErrorMessage(L("Le fichier est trop volumineux."));
        return;
    }
    QByteArray bytes;
    try {
        const std::optional<QByteArray> read = AtomicFile::readCapped(path, TavrelDocumentImport::maximumFileBytes);
        // The file may have disappeared since stat(), so an empty result is reported as a missing
        // file.
        if (!read)
            throw FileError(QString::fromLocal8Bit(std::strerror(ENOENT)));
        bytes = *read;
    } catch (const FileError &error) {
        setErrorMessage(error.description());
        return;
    }

    // Tried before plain text, because a conversation in JSON is also valid UTF-8 and would
    // otherwise come in as one long user message.
    if (const std::optional<Conversation> decoded = conversationFrom(bytes)) {
        std::optional<QList<TavrelDocument>> documents;
        if (decoded->documents) {
            try {
                // Documents carried by the file go through the import's own admission, and a
                // refusal stops the whole import before anything is added.
                documents = TavrelDocumentImport::admitted(*decoded->documents);
            } catch (const BridgeError &error) {
                setErrorMessage(error.message());
                return;
            }
        }
        ImportedTexts texts;
        for (const ChatMessage &message : decoded->messages)
            texts.append({message.role, message.text});
        // Title, roles, texts, source and documents are carried over; the identifier, dates and
        // project in the file are not, as importBatch builds a new Conversation. A file that names
        // no source gets fileSource.
        importConversation(decoded->title, texts, decoded->source.value_or(fileSource), std::nullopt, documents);
        return;
    }

    const std::optional<QString> text = TextUnits::decodeUtf8(bytes);
    if (!text || text->isEmpty()) {
        setErrorMessage(L("Le fichier doit contenir du texte UTF-8 ou une "
                          "conversation Tavrel en JSON."));
        return;
    }
    // The whole text becomes a single user message, under the file's name: "notes.v2.md" is titled
    // "notes.v2".
    importConversation(titleFromFileName(QFileInfo(path).fileName()), ImportedTexts{{QStringLiteral("user"), *text}},
                       fileSource);
}

void AssistantStore::importCodex(const CodexThread &thread)
{
    // Paired with endImport() at the end of readCodexThread, which is reached after a failure as
    // well as a success.
    beginImport();
    setErrorMessage(std::nullopt);
    Async::detach(readCodexThread(QPointer<AssistantStore>(this), thread.id, thread.title));
}

QCoro::Task<void> AssistantStore::readCodexThread(QPointer<AssistantStore> store, QString threadID, QString title)
{
    // The outcome is kept in locals and applied after the try block, once the store is known to be
    // still there: the await may outlast it.
    std::optional<QString> failure;
    std::optional<CodexRead> read;
    try {
        BridgeJob job;
        QMap<QString, QString> request;
        request.insert(QStringLiteral("op"), QStringLiteral("read"));
        request.insert(QStringLiteral("id"), threadID);
        const QByteArray reply = co_await job.run(std::move(request));
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            throw DecodingError(L("La réponse de Codex est illisible."));
        read = CodexRead::fromJson(document.object());
    } catch (const std::exception &error) {
        failure = ErrorText::describe(error);
    }
    if (!store)
        co_return;
    if (read) {
        ImportedTexts texts;
        for (const CodexRead::Message &message : read->messages)
            texts.append({message.role, message.text});
        // The thread's identifier serves as the source identifier, so importing the same thread
        // again selects the conversation already there instead of adding a copy.
        store->importConversation(title, texts, QStringLiteral("Codex"), threadID);
    } else if (failure) {
        store->setErrorMessage(*failure);
    }
    store->endImport();
}
