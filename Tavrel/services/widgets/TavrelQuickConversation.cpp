/*
 * Builds the quick panel's content and drives one conversation of the store from it. Messages,
 * running state and engines stay in the store; the widget remembers the conversation's id and the
 * picked engine, and refresh() brings the rest to the screen when the store or the typed text
 * changes. send() first selects or creates the conversation, then sets the engine and the draft,
 * then sends. That order matters because setDraft() and send() name no conversation. While an
 * answer is running, the send button stops it instead.
 */
#include "Tavrel/services/widgets/TavrelQuickConversation.h"

#include "Tavrel/conversations/TavrelSearchHit.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/QuickMessageDelegate.h"
#include "Tavrel/services/widgets/QuickMessageModel.h"
#include "Tavrel/services/widgets/TavrelQuickAccess.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/shell/widgets/TavrelMark.h"
#include "Tavrel/shell/widgets/PlainLabel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

TavrelSearchHit hitFor(const Conversation &conversation)
{
    // navigate() takes a search hit, so one is made up from the conversation; the fields not set
    // here keep their defaults.
    TavrelSearchHit hit;
    hit.id = conversation.id.toString(QUuid::WithoutBraces).toUpper();
    hit.title = conversation.title;
    hit.conversationID = conversation.id;
    return hit;
}

} // namespace

TavrelQuickConversation::TavrelQuickConversation(AssistantStore *store, QWidget *parent)
    : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("TavrelQuickConversation"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(16);

    auto *header = new QHBoxLayout;
    auto *mark = new TavrelMark;
    mark->setFixedSize(26, 26);
    header->addWidget(mark);
    auto *name = new QLabel(QStringLiteral("Tavrel"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    header->addWidget(name);
    header->addStretch(1);
    m_open = new QToolButton;
    m_open->setObjectName(QStringLiteral("openConversation"));
    m_open->setAutoRaise(true);
    m_open->setIcon(TavrelIcons::icon(QStringLiteral("go-up")));
    m_open->setToolTip(L("Ouvrir la conversation"));
    m_open->setAccessibleName(L("Ouvrir la conversation"));
    header->addWidget(m_open);
    layout->addLayout(header);

    m_body = new QStackedWidget;
    m_emptyPrompt = new QLabel(L("Que souhaitez-vous faire ?"));
    m_emptyPrompt->setObjectName(QStringLiteral("emptyPrompt"));
    m_emptyPrompt->setAlignment(Qt::AlignCenter);
    m_emptyPrompt->setForegroundRole(QPalette::PlaceholderText);
    QFont large = m_emptyPrompt->font();
    large.setPointSizeF(large.pointSizeF() * 1.4);
    m_emptyPrompt->setFont(large);
    m_model = new QuickMessageModel(this);
    m_messages = new QListView;
    m_messages->setObjectName(QStringLiteral("quickMessages"));
    m_messages->setModel(m_model);
    m_messages->setItemDelegate(new QuickMessageDelegate(m_model, m_messages));
    m_messages->setWordWrap(true);
    m_messages->setUniformItemSizes(false);
    m_messages->setResizeMode(QListView::Adjust);
    m_messages->setSpacing(6);
    m_messages->setSelectionMode(QAbstractItemView::NoSelection);
    m_messages->setFrameShape(QFrame::NoFrame);
    m_messages->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Both this and the style sheet below are there to let the panel's own background show behind
    // the messages.
    m_messages->viewport()->setAutoFillBackground(false);
    m_messages->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    m_body->addWidget(m_emptyPrompt);
    m_body->addWidget(m_messages);
    layout->addWidget(m_body, 1);
    m_failure = PlainLabel::caption();
    m_failure->setObjectName(QStringLiteral("quickFailure"));
    layout->addWidget(m_failure);
    m_progress = new QProgressBar;
    // An empty range makes the bar a busy indicator, as the length of an answer is not known
    // beforehand.
    m_progress->setRange(0, 0);
    m_progress->setMaximumHeight(6);
    m_progress->setTextVisible(false);
    layout->addWidget(m_progress);

    auto *composer = new QHBoxLayout;
    m_question = new QPlainTextEdit;
    m_question->setObjectName(QStringLiteral("quickQuestion"));
    m_question->setPlaceholderText(L("Votre message…"));
    m_question->setTabChangesFocus(true);
    const int line = m_question->fontMetrics().lineSpacing();
    // Room for one line up to five: with a line spacing of 16 the box is between 34 and 98 pixels
    // high, and longer text scrolls.
    m_question->setMinimumHeight(line + 18);
    m_question->setMaximumHeight(5 * line + 18);
    // The filter sees Return before the text box does, which would otherwise insert a line break.
    m_question->installEventFilter(this);
    composer->addWidget(m_question, 1);
    m_send = new QPushButton;
    m_send->setObjectName(QStringLiteral("quickSend"));
    m_send->setFixedSize(36, 36);
    composer->addWidget(m_send, 0, Qt::AlignBottom);
    layout->addLayout(composer);

    auto *footer = new QHBoxLayout;
    m_keyLine = PlainLabel::caption();
    m_keyLine->setObjectName(QStringLiteral("quickKeyLine"));
    m_keyLine->setWordWrap(false);
    if (TavrelQuickAccess *quick = TavrelQuickAccess::current())
        connect(quick, &TavrelQuickAccess::keyHeldChanged, this, &TavrelQuickConversation::showKeyLine);
    showKeyLine();
    footer->addWidget(m_keyLine);
    footer->addStretch(1);
    m_engineName = PlainLabel::caption();
    m_engineName->setObjectName(QStringLiteral("quickEngineName"));
    m_engineName->setWordWrap(false);
    footer->addWidget(m_engineName);
    m_engine = new QComboBox;
    m_engine->setObjectName(QStringLiteral("quickEngine"));
    m_engine->setMaximumWidth(180);
    m_engine->setAccessibleName(L("Moteur"));
    connect(m_engine, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The index is -1 when no row is current, which is not a choice by the user: the last one
        // is kept.
        if (index >= 0)
            m_chosen = m_engine->itemData(index).toString();
    });
    footer->addWidget(m_engine);
    layout->addLayout(footer);

    connect(m_open, &QToolButton::clicked, this, &TavrelQuickConversation::openInMain);
    connect(m_send, &QPushButton::clicked, this, &TavrelQuickConversation::buttonPressed);
    connect(m_question, &QPlainTextEdit::textChanged, this, &TavrelQuickConversation::refresh);
    if (m_store) {
        // One loop can connect them all because these signals share one signature; each simply
        // leads to a full refresh().
        for (auto signal : {&AssistantStore::conversationsChanged, &AssistantStore::runningChanged,
                            &AssistantStore::connectionsChanged, &AssistantStore::availabilityChanged,
                            &AssistantStore::composerChanged})
            connect(m_store, signal, this, &TavrelQuickConversation::refresh);
    }
    refresh();
}

// The pointer leads into the store's own list and is good only until that list changes. Use it at
// once, or take the copy from conversation() before calling anything that modifies the store.
const Conversation *TavrelQuickConversation::bound() const
{
    if (!m_store || !m_conversationID)
        return nullptr;
    for (const Conversation &each : m_store->conversations()) {
        // A conversation in the trash counts as none: the panel goes back to its empty prompt, and
        // the next question gets another conversation.
        if (each.id == *m_conversationID)
            return each.isTrashed() ? nullptr : &each;
    }
    return nullptr;
}

std::optional<Conversation> TavrelQuickConversation::conversation() const
{
    const Conversation *found = bound();
    return found ? std::optional<Conversation>(*found) : std::nullopt;
}

bool TavrelQuickConversation::busy() const
{
    // Goes by the id alone, not by bound(), so a conversation trashed while its answer is running
    // still counts as busy and can be stopped.
    return m_store && m_conversationID && m_store->runningIDs().contains(*m_conversationID);
}

QString TavrelQuickConversation::chosenEngine() const
{
    // Empty until the user picks an engine, which means the automatic choice.
    return m_chosen.isEmpty() ? QStringLiteral("auto") : m_chosen;
}

void TavrelQuickConversation::showKeyLine()
{
    // A key another client holds, or one refused, would not open the panel.
    const TavrelQuickAccess *quick = TavrelQuickAccess::current();
    const bool held = quick && quick->hotKey().isGrabbed();
    m_keyLine->setText(held ? L("%@ · Accès rapide", TavrelQuickAccess::keyText()) : L("Accès rapide"));
}

void TavrelQuickConversation::refresh()
{
    if (!m_store)
        return;
    // Read in place: this runs for every streamed piece of an answer.
    const Conversation *current = bound();
    const bool running = busy();
    m_open->setVisible(current != nullptr);
    if (current) {
        m_model->setMessages(current->messages);
        m_body->setCurrentWidget(m_messages);
    } else {
        m_model->setMessages({});
        m_body->setCurrentWidget(m_emptyPrompt);
    }
    m_failure->setText(current && current->failure ? *current->failure : QString());
    m_failure->setVisible(current && current->failure);
    m_progress->setVisible(running);

    const QList<AIEngine> engines = m_store->availableEngines();
    m_send->setIcon(PaneSymbols::icon(running ? QStringLiteral("stop.fill") : QStringLiteral("arrow.up")));
    m_send->setAccessibleName(running ? L("Arrêter") : L("Envoyer"));
    // While an answer runs the button must stay usable, since it is the way to stop. Otherwise it
    // needs some text other than spaces and at least one engine.
    m_send->setEnabled(running || (!m_question->toPlainText().trimmed().isEmpty() && !engines.isEmpty()));

    // The picker offers "Auto" and each engine that can answer; with fewer
    // than two, the current engine's name stands in its place.
    const QString chosen = chosenEngine();
    QStringList wanted{QStringLiteral("auto")};
    for (const AIEngine &engine : engines)
        wanted << engine.rawValue();
    QStringList shown;
    for (int i = 0; i < m_engine->count(); ++i)
        shown << m_engine->itemData(i).toString();
    // Rebuilt only when the offered engines differ, so that the refresh for each piece of an
    // answer does not disturb a picker in use.
    if (shown != wanted) {
        // The first row added to an empty box becomes current. Unblocked, that would store "auto"
        // as the choice and lose the engine the user had picked.
        const QSignalBlocker blocker(m_engine);
        m_engine->clear();
        m_engine->addItem(QStringLiteral("Auto"), QStringLiteral("auto"));
        for (const AIEngine &engine : engines)
            m_engine->addItem(engine.name(), engine.rawValue());
        // An engine picked and then disconnected stays the choice (ignored
        // at sending time) and comes back with its connection.
        m_engine->setCurrentIndex(m_engine->findData(chosen));
    }
    m_engine->setVisible(engines.size() >= 2);
    m_engine->setEnabled(!running);
    // This is the store's engine, not the one picked here. A value that matches no engine gives an
    // empty name.
    const std::optional<AIEngine> engine = AIEngine::fromRawValue(m_store->engine());
    m_engineName->setText(engine ? engine->name() : QString());
    m_engineName->setVisible(engines.size() < 2);
}

void TavrelQuickConversation::buttonPressed()
{
    // Only the button stops an answer. Return goes straight to send(), which does nothing while
    // busy.
    if (busy()) {
        if (m_store && m_conversationID)
            m_store->stopConversation(*m_conversationID);
        return;
    }
    send();
}

void TavrelQuickConversation::send()
{
    // The lock is checked here as well as in the interface, so no question leaves while it is on,
    // whichever way send() was reached.
    if (!m_store || busy() || TavrelPrivacy::shared().locked())
        return;
    // Trimming serves only the test for emptiness; the question is sent as typed, with its spaces
    // and line breaks.
    const QString question = m_question->toPlainText();
    if (question.trimmed().isEmpty() || m_store->resetting())
        return;
    AssistantStore &store = *m_store;
    // A copy, not bound()'s pointer, since navigate() is called on the very store that pointer
    // would lead into.
    if (const std::optional<Conversation> current = conversation()) {
        store.navigate(hitFor(*current));
    } else {
        // When nothing was visible, opening all projects already made a new
        // conversation: the question goes there, not to a second one.
        const qsizetype before = store.conversations().size();
        store.openProject(std::nullopt);
        // If the list held 3 conversations and now holds 4, openProject() has made the new one. If
        // it still holds 3, or nothing is selected, one is made here.
        if (store.conversations().size() == before || !store.selectedID())
            store.newConversation();
        // Remembered so that the next questions continue this conversation, even if another is
        // selected in the main window meanwhile.
        m_conversationID = store.selectedID();
    }
    const QString engine = chosenEngine();
    // An engine picked earlier but no longer connected matches neither branch, and the store keeps
    // the engine it had.
    if (engine == QLatin1String("auto"))
        store.chooseAutomaticEngine();
    else if (store.isConnected(engine))
        store.chooseEngine(engine);
    store.setDraft(question);
    // Asked only once the conversation, engine and draft are set. On refusal the text stays in the
    // box, so the user loses nothing.
    if (!store.canSend()) {
        refresh();
        return;
    }
    // Clearing triggers textChanged() and so a refresh(); the question is already in the store's
    // draft by then.
    m_question->clear();
    store.send(false);
    refresh();
}

void TavrelQuickConversation::openInMain()
{
    const std::optional<Conversation> current = conversation();
    if (!current || !m_store)
        return;
    // Selected in the store first, so the main window comes forward already on this conversation.
    m_store->navigate(hitFor(*current));
    if (TavrelQuickAccess *quick = TavrelQuickAccess::current())
        quick->openConversation();
}

bool TavrelQuickConversation::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_question && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Shift+Return is left to the text box, which breaks the line. A plain Return is swallowed
        // even when send() declines, so an empty box does not gain a blank line.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            send();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TavrelQuickConversation::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The panel is hidden and shown again rather than rebuilt, so the focus is set at each show to
    // let typing start at once.
    m_question->setFocus();
}
