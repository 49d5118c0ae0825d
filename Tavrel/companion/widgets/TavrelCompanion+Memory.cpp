/*
 * Keeps the notes and the exchange in one file. persistMemory writes both together,
 * scheduleMemorySave delays that write and flushMemoryWrite brings it forward. m_memoryBlocked
 * stops saving while an unreadable file could not be moved away.
 */
#include "Tavrel/companion/widgets/TavrelCompanion.h"

#include "Tavrel/companion/CompanionMemoryFile.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/library/StoreTask.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/DamagedFile.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/Preferences.h"

#include <QFileInfo>

using namespace std::chrono_literals;

void TavrelCompanion::loadMemoryAtStart()
{
    loadMemory();
}

// The members are replaced once the load has succeeded; on failure they keep their values and
// m_error says what became of the file.
bool TavrelCompanion::loadMemory()
{
    try {
        const CompanionMemory memory = CompanionMemoryFile::load(m_memoryPath);
        m_memoryBlocked = false;
        m_notes = memory.notes;
        m_messages = memory.messages;
        Q_EMIT changed();
        return true;
    } catch (const std::exception &) {
    }
    // An unreadable file is the user's data: it is kept aside, never erased
    // by the next save, and while it cannot be moved nothing touches it.
    QString message = L("La mémoire du compagnon n’a pas pu être lue.");
    try {
        const QString aside = DamagedFile::moveAside(m_memoryPath);
        m_memoryBlocked = false;
        if (!aside.isEmpty())
            message +=
                QLatin1Char(' ') + L("Le fichier a été conservé sous le nom « %@ ».", QFileInfo(aside).fileName());
    } catch (const FileError &) {
        m_memoryBlocked = true;
        message += QLatin1Char(' ') + L("Il ne sera pas remplacé tant qu’il n’aura pas été déplacé.");
    }
    m_error = message;
    Q_EMIT changed();
    return false;
}

void TavrelCompanion::persistMemory()
{
    if (!m_memoryEnabled || m_memoryBlocked)
        return;
    try {
        // With nothing to keep, the file is removed instead of being written empty.
        if (m_notes.isEmpty() && m_messages.isEmpty())
            CompanionMemoryFile::erase(m_memoryPath);
        else
            CompanionMemoryFile::save(CompanionMemory{m_notes, m_messages}, m_memoryPath);
        Q_EMIT memorySaved();
    } catch (const std::exception &) {
        setError(L("La mémoire du compagnon n’a pas pu être enregistrée."));
    }
}

// Each call restarts the 700 ms wait: calls at 0, 300 and 600 ms give one write at about 1300 ms.
// With memory off, the pending write is simply dropped.
void TavrelCompanion::scheduleMemorySave()
{
    if (m_memoryWrite)
        m_memoryWrite->cancel();
    m_memoryWrite.reset();
    if (!m_memoryEnabled)
        return;
    QPointer<TavrelCompanion> self(this);
    m_memoryWrite = StoreTask::start([self](Cancellation::Token token) -> QCoro::Task<void> {
        const auto wait = 700ms;
        co_await Async::delay(wait, token);
        if (token.isCancelled() || !self)
            co_return;
        self->persistMemory();
    });
}

void TavrelCompanion::flushMemoryWrite()
{
    if (!m_memoryWrite)
        return;
    // A finished task has already saved, so only a waiting one needs a write now.
    const bool waiting = !m_memoryWrite->isFinished();
    m_memoryWrite->cancel();
    m_memoryWrite.reset();
    if (waiting)
        persistMemory();
}

// The flush and stopReply must come before the lists are cleared: both can save, and saving empty
// lists would erase the file. Switching off therefore leaves the file in place, and switching on
// reads it again.
void TavrelCompanion::setMemoryEnabled(bool on)
{
    // Notes typed just before switching are the user's: kept, not dropped.
    flushMemoryWrite();
    stopReply();
    cancelAutomatic();
    m_memoryEnabled = on;
    m_preferences.set(QStringLiteral("companionMemoryEnabled"), on);
    m_messages.clear();
    m_notes.clear();
    Q_EMIT changed();
    if (on)
        loadMemory();
}

void TavrelCompanion::eraseMemory()
{
    if (m_memoryWrite)
        m_memoryWrite->cancel();
    m_memoryWrite.reset();
    // This may still write the file, so the erase has to come after it.
    stopReply();
    cancelAutomatic();
    m_messages.clear();
    m_notes.clear();
    m_draft.clear();
    Q_EMIT changed();
    // The user's erase is explicit: it also removes the copies kept aside
    // and a file that could not be moved.
    try {
        CompanionMemoryFile::erase(m_memoryPath);
        DamagedFile::removeCopies(m_memoryPath);
        // Saving resumes only once both removals have succeeded.
        m_memoryBlocked = false;
        Q_EMIT memorySaved();
    } catch (const std::exception &) {
        setError(L("La mémoire du compagnon n’a pas pu être effacée."));
    }
}
