/*
 * Edits the assistant instructions and the global context, with the store as the single source of
 * both texts. Typing goes through edited(), which updates the store at once and delays the save
 * with a timer; saveNow() carries out that save if one is pending. Changes from elsewhere come
 * back through settingsChanged and showStoreTexts(). Restoring the default and importing write to
 * the store and save immediately, without touching the editors themselves.
 */
#include "Tavrel/shell/widgets/ScrollingPage.h"
#include "Tavrel/settings/widgets/BehaviorPreferencesView.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/BehaviorPreset.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/FilePanels.h"
#include "Tavrel/settings/ContextFile.h"
#include "Tavrel/shell/widgets/PlainLabel.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

QPlainTextEdit *editor(const QString &name, int minimumHeight)
{
    auto *edit = new QPlainTextEdit;
    edit->setObjectName(name);
    edit->setMinimumHeight(minimumHeight);
    QFont font = edit->font();
    font.setPixelSize(13);
    edit->setFont(font);
    edit->setFrameShape(QFrame::NoFrame);
    // Mid grey at alpha 26 of 255, about 10 percent, tints light and dark backgrounds alike.
    edit->setStyleSheet(QStringLiteral("QPlainTextEdit { background: rgba(127, 127, 127, 26); "
                                       "border-radius: 8px; padding: 6px; }"));
    return edit;
}

} // namespace

BehaviorPreferencesView::BehaviorPreferencesView(AssistantStore *store, QWidget *parent)
    : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("BehaviorPreferencesView"));
    auto *stack = ScrollingPage::install(this);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(24);

    auto *title = new QLabel(L("Comportement"));
    title->setTextFormat(Qt::PlainText);
    QFont large = title->font();
    large.setBold(true);
    large.setPointSizeF(large.pointSizeF() * 2);
    title->setFont(large);
    stack->addWidget(title);

    // The boxes carry the headlines: the light style keeps room for a title.
    auto *instructionsBox = new QGroupBox(L("Instructions"));
    auto *instructionsLayout = new QVBoxLayout(instructionsBox);
    instructionsLayout->setSpacing(12);
    m_instructions = editor(QStringLiteral("instructionsEditor"), 220);
    instructionsLayout->addWidget(m_instructions);
    auto *restore = new QPushButton(L("Rétablir le comportement par défaut"));
    restore->setObjectName(QStringLiteral("restoreDefault"));
    auto *restoreRow = new QHBoxLayout;
    restoreRow->addWidget(restore);
    restoreRow->addStretch(1);
    instructionsLayout->addLayout(restoreRow);
    stack->addWidget(instructionsBox);

    auto *contextBox = new QGroupBox(L("Contexte global"));
    auto *contextLayout = new QVBoxLayout(contextBox);
    contextLayout->setSpacing(12);
    m_context = editor(QStringLiteral("contextEditor"), 170);
    contextLayout->addWidget(m_context);
    auto *fileRow = new QHBoxLayout;
    auto *importButton = new QPushButton(L("Importer…"));
    importButton->setObjectName(QStringLiteral("importContext"));
    auto *exportButton = new QPushButton(L("Exporter…"));
    exportButton->setObjectName(QStringLiteral("exportContext"));
    fileRow->addWidget(importButton);
    fileRow->addWidget(exportButton);
    fileRow->addStretch(1);
    contextLayout->addLayout(fileRow);
    stack->addWidget(contextBox);

    m_error = PlainLabel::caption();
    m_error->setObjectName(QStringLiteral("contextError"));
    m_error->hide();
    stack->addWidget(m_error);
    stack->addStretch(1);

    // Single shot, so a pause in typing leads to one save, not a repeating one.
    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(saveDelayMs);
    connect(&m_saveTimer, &QTimer::timeout, this, &BehaviorPreferencesView::saveNow);
    // The timer cannot fire once the event loop has ended, so a waiting save is made on quitting.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &BehaviorPreferencesView::flush);

    showStoreTexts();
    connect(m_instructions, &QPlainTextEdit::textChanged, this, &BehaviorPreferencesView::edited);
    connect(m_context, &QPlainTextEdit::textChanged, this, &BehaviorPreferencesView::edited);
    connect(restore, &QPushButton::clicked, this, &BehaviorPreferencesView::restoreDefault);
    connect(importButton, &QPushButton::clicked, this, &BehaviorPreferencesView::importContext);
    connect(exportButton, &QPushButton::clicked, this, &BehaviorPreferencesView::exportContext);
    if (m_store)
        connect(m_store, &AssistantStore::settingsChanged, this, &BehaviorPreferencesView::showStoreTexts);
}

BehaviorPreferencesView::~BehaviorPreferencesView()
{
    // Covers a page closed before the delay has run out. After a flush on quitting this does
    // nothing, since no change is pending any more.
    flush();
}

void BehaviorPreferencesView::showStoreTexts()
{
    // edited() writes the two texts one after the other. If the store signalled in between, it
    // would still hold the old context, and a refresh would put that over what the user just
    // typed; m_applying prevents this.
    if (!m_store || m_applying)
        return;
    // Only a change made elsewhere (a language switch, an import) reaches the
    // editors; the cursor stays where it is otherwise.
    const QSignalBlocker instructionsBlocker(m_instructions);
    // Both editors are silenced before either is filled. Otherwise setting the instructions would
    // run edited(), which would write the context editor's outdated text back over the store's new
    // one.
    const QSignalBlocker contextBlocker(m_context);
    if (m_instructions->toPlainText() != m_store->instructions())
        m_instructions->setPlainText(m_store->instructions());
    if (m_context->toPlainText() != m_store->globalContext())
        m_context->setPlainText(m_store->globalContext());
}

void BehaviorPreferencesView::edited()
{
    if (!m_store)
        return;
    // Both texts are sent whichever editor changed, which is why the editors must be kept equal to
    // the store.
    m_applying = true;
    m_store->setInstructions(m_instructions->toPlainText());
    m_store->setGlobalContext(m_context->toPlainText());
    m_applying = false;
    m_pending = true;
    // Starting a running timer restarts it, so the delay counts from the last change.
    m_saveTimer.start();
}

void BehaviorPreferencesView::saveNow()
{
    // Stopped first because a direct call makes the waiting timeout redundant.
    m_saveTimer.stop();
    if (!m_pending || !m_store)
        return;
    // Cleared before the store call, so a change recorded while that call runs stays pending for
    // the next save.
    m_pending = false;
    m_store->applySettings(true);
}

void BehaviorPreferencesView::flush()
{
    saveNow();
}

void BehaviorPreferencesView::restoreDefault()
{
    if (!m_store)
        return;
    // Replaces the instructions in the store's interface language and leaves the context alone.
    // The editor receives the text through showStoreTexts() when the store emits settingsChanged.
    m_store->setInstructions(BehaviorPreset::instructions(m_store->interfaceLanguage()));
    // Without this flag saveNow() would return before saving, as these setters bypass edited().
    m_pending = true;
    saveNow();
}

void BehaviorPreferencesView::importContext()
{
    if (!m_store)
        return;
    FilePanels::OpenRequest request;
    request.nameFilters =
        QStringList{L("Texte, JSON ou Markdown (*.txt *.text *.json *.md *.markdown)"), L("Tous les fichiers (*)")};
    const std::optional<QStringList> chosen = FilePanels::shared().chooseFiles(request);
    // A cancelled dialog changes nothing.
    if (!chosen || chosen->isEmpty())
        return;
    ContextFile::Contents contents;
    try {
        // The file is read and parsed in full before the store is touched, so a failure leaves
        // both texts as they were.
        contents = ContextFile::read(chosen->first());
    } catch (const BridgeError &error) {
        setContextError(error.message());
        return;
    } catch (const FileError &error) {
        setContextError(error.description());
        return;
    }
    // Absent and empty differ: {"instructions": "X"} replaces the instructions and keeps the
    // context, while an empty string in the file clears the text it belongs to.
    if (contents.instructions)
        m_store->setInstructions(*contents.instructions);
    if (contents.context)
        m_store->setGlobalContext(*contents.context);
    m_pending = true;
    saveNow();
}

void BehaviorPreferencesView::exportContext()
{
    if (!m_store)
        return;
    const std::optional<QString> path = FilePanels::shared().chooseSaveLocation(ContextFile::defaultFileName());
    if (!path || path->isEmpty())
        return;
    try {
        // Takes the store's texts, which edited() updates at every change, so typing still waiting
        // for its save is exported as well.
        ContextFile::write(*path, m_store->instructions(), m_store->globalContext());
    } catch (const FileError &error) {
        setContextError(error.description());
    }
}

void BehaviorPreferencesView::setContextError(const QString &text)
{
    m_contextError = text;
    m_error->setText(text);
    // The label is hidden at construction to take no room until there is an error to show.
    m_error->show();
}
