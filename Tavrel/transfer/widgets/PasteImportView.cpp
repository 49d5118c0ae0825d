/*
 * Turns text typed or taken from the clipboard into one user message and hands it to the store
 * with a title and a source. Each edit, by hand or through paste, runs updateImport, which allows
 * the import button only when the text holds more than blanks; import makes the same test again
 * before it calls the store and closes the window.
 */
#include "Tavrel/transfer/widgets/PasteImportView.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"
#include "Tavrel/transfer/widgets/ImportWindowParts.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

PasteImportView::PasteImportView(AssistantStore *store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("pasteImport"));
    setMinimumWidth(440);
    auto *column = ImportWindowParts::column(this, 16);

    QLabel *heading = ImportWindowParts::title(L("Importer du texte"), this);
    column->addWidget(heading);

    m_title = new QLineEdit(L("Conversation importée"), this);
    m_title->setObjectName(QStringLiteral("pasteTitle"));
    m_title->setPlaceholderText(L("Titre"));
    column->addWidget(m_title);

    // The values are stored in conversations: "Siri" and "Codex" as they
    // are, the third as the interface language names it. The first is shown
    // by what it is here.
    auto *sourceRow = new QHBoxLayout;
    auto *sourceLabel = new QLabel(L("Source"), this);
    sourceRow->addWidget(sourceLabel);
    m_source = new QComboBox(this);
    m_source->setObjectName(QStringLiteral("pasteSource"));
    m_source->setAccessibleName(L("Source"));
    // The second argument is the item's data, which import reads; the first is only the wording
    // shown.
    m_source->addItem(L("Assistant vocal"), QStringLiteral("Siri"));
    m_source->addItem(QStringLiteral("Codex"), QStringLiteral("Codex"));
    m_source->addItem(L("Autre"), L("Autre"));
    sourceLabel->setBuddy(m_source);
    sourceRow->addWidget(m_source, 1);
    column->addLayout(sourceRow);

    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("pasteText"));
    // The text takes whatever height the window gives.
    m_text->setMinimumHeight(160);
    column->addWidget(m_text, 1);

    auto *buttons = new QHBoxLayout;
    m_paste = new QPushButton(L("Coller"), this);
    m_cancel = new QPushButton(L("Annuler"), this);
    // The name the window looks for to cancel on Escape.
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_import = new QPushButton(L("Importer"), this);
    m_import->setDefault(true);
    buttons->addWidget(m_paste);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_import);
    column->addLayout(buttons);

    connect(m_paste, &QPushButton::clicked, this, &PasteImportView::paste);
    connect(m_cancel, &QPushButton::clicked, this, [this] { zefraDismiss(this); });
    connect(m_import, &QPushButton::clicked, this, &PasteImportView::import);
    connect(m_text, &QPlainTextEdit::textChanged, this, &PasteImportView::updateImport);
    // No textChanged has been emitted yet, so the button is disabled for the empty editor here.
    updateImport();
}

void PasteImportView::paste()
{
    const QClipboard *clipboard = QGuiApplication::clipboard();
    // setPlainText emits textChanged, so the import button follows the pasted text without a call
    // here.
    m_text->setPlainText(clipboard ? clipboard->text() : QString());
}

void PasteImportView::import()
{
    const QString text = m_text->toPlainText();
    // import is public and can be called without the button, so blank text is refused here too,
    // leaving the window open.
    if (text.trimmed().isEmpty())
        return;
    // Trimming serves the test alone: the message keeps its leading and trailing blanks, and the
    // title is passed as it stands, even empty. Without a store nothing is imported, yet the
    // window closes.
    if (m_store)
        m_store->importConversation(m_title->text(), {{QStringLiteral("user"), text}},
                                    m_source->currentData().toString());
    zefraDismiss(this);
}

void PasteImportView::updateImport()
{
    m_import->setEnabled(!m_text->toPlainText().trimmed().isEmpty());
}
