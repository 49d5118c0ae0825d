#include "Tavrel/store/AssistantStore.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FilePanels.h"
#include "Tavrel/platform/Speaker.h"
#include "Tavrel/platform/TextLanguage.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>

namespace {

// The desktop's default is 0 on a scale from -1 to 1: reading goes a little
// slower than that, as 0.47 does against 0.5 on a scale from 0 to 1.
constexpr double readingRate = -0.06;

void writeExport(AssistantStore &store, const QString &path, const QString &text)
{
    try {
        // Private like every file the user keeps from us, whatever the umask.
        AtomicFile::write(path, text.toUtf8(), 0600);
    } catch (const FileError &error) {
        store.setErrorMessage(L("Export impossible : %@", error.description()));
    }
}

} // namespace

void AssistantStore::copy(const QString &text)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
}

void AssistantStore::setSpeaker(std::shared_ptr<Speaker> speaker)
{
    if (m_speaker && m_speaker != speaker)
        m_speaker->stop();
    if (!m_speaker && speaker) {
        // Preparing a reset silences the reading at once.
        connect(this, &AssistantStore::resettingChanged, this, [this] {
            if (m_resetting && m_speaker)
                m_speaker->stop();
        });
    }
    m_speaker = std::move(speaker);
}

void AssistantStore::speak(const QString &text)
{
    if (!m_speaker)
        setSpeaker(Speaker::system());
    if (m_speaker->isSpeaking()) {
        m_speaker->stop();
        return;
    }
    m_speaker->speak(text, TextLanguage::forReading(text, QLocale::system().uiLanguages()), readingRate);
}

QString AssistantStore::plainText(const Conversation &conversation)
{
    const QString you = L("Vous");
    QStringList blocks;
    blocks.reserve(conversation.messages.size());
    for (const ChatMessage &message : conversation.messages)
        blocks.append((message.isUser() ? you : QStringLiteral("Tavrel")) + QLatin1Char('\n') + message.text);
    return blocks.join(QStringLiteral("\n\n"));
}

void AssistantStore::exportConversation()
{
    const Conversation *conversation = selected();
    if (!conversation)
        return;
    // The text is the conversation as it was when the user asked.
    const QString text = plainText(*conversation);
    const std::optional<QString> path =
        FilePanels::shared().chooseSaveLocation(L("Conversation") + QStringLiteral(".txt"));
    if (!path || path->isEmpty())
        return;
    writeExport(*this, *path, text);
}

void AssistantStore::exportConversation(const QString &path)
{
    const Conversation *conversation = selected();
    if (!conversation)
        return;
    writeExport(*this, path, plainText(*conversation));
}
