/*
 * Shows a form for a new project and hands the name and instructions to the store when the user
 * confirms. Each edit of the name runs updateButtons(), which enables the create button through
 * canCreate(); create() tests the same condition again before it calls the store. Creating and
 * cancelling both finish in dismiss(), which uses the callback given at construction or else
 * closes the hosting window.
 */
#include "Tavrel/conversations/widgets/ProjectSheet.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/TextUnits.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

ProjectSheet::ProjectSheet(AssistantStore *store, std::function<void()> dismiss, QWidget *parent)
    : QWidget(parent), m_store(store), m_dismiss(std::move(dismiss))
{
    setFixedWidth(500);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    column->addWidget(WindowText::label(L("Nouveau projet"), WindowText::Style::title2));

    m_name = new QLineEdit;
    m_name->setObjectName(QStringLiteral("projectName"));
    m_name->setPlaceholderText(L("Nom du projet"));
    m_name->setAccessibleName(L("Nom du projet"));
    // The name alone decides whether a project can be created, so the instructions need no such
    // connection.
    connect(m_name, &QLineEdit::textChanged, this, &ProjectSheet::updateButtons);
    column->addWidget(m_name);

    QLabel *instructionsLabel = WindowText::label(L("Instructions et contexte du projet"));
    WindowText::secondary(instructionsLabel);
    column->addWidget(instructionsLabel);

    m_prompt = new QPlainTextEdit;
    m_prompt->setObjectName(QStringLiteral("projectInstructions"));
    m_prompt->setAccessibleName(L("Instructions et contexte du projet"));
    m_prompt->setFixedHeight(180);
    m_prompt->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid rgba(127, 127, 127, 60); }"));
    column->addWidget(m_prompt);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancelButton = new QPushButton(L("Annuler"));
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setAutoDefault(false);
    connect(cancelButton, &QPushButton::clicked, this, &ProjectSheet::cancel);
    buttons->addWidget(cancelButton);
    m_create = new QPushButton(L("Créer"));
    m_create->setObjectName(QStringLiteral("createButton"));
    m_create->setAutoDefault(false);
    WindowText::prominent(m_create);
    connect(m_create, &QPushButton::clicked, this, &ProjectSheet::create);
    buttons->addWidget(m_create);
    column->addLayout(buttons);
    // As high as its content: the window's extra height stays below.
    column->addStretch(1);

    // The name starts empty and has sent no textChanged yet, so this first call is what disables
    // the create button.
    updateButtons();
}

void ProjectSheet::open(AssistantStore *store, const QString &identifier)
{
    // Guarded, so that a form built after the store is gone gets null, and create() then does
    // nothing.
    QPointer<AssistantStore> target(store);
    ZefraWindows::open(identifier, [] { return L("Nouveau projet"); }, ZefraWindows::defaultSize, {},
                       [target] { return new ProjectSheet(target); });
}

bool ProjectSheet::canCreate() const
{
    // A name of spaces only, such as "   ", trims to nothing and counts as missing.
    return !TextUnits::trimmed(m_name->text()).isEmpty();
}

void ProjectSheet::updateButtons()
{
    m_create->setEnabled(canCreate());
}

void ProjectSheet::create()
{
    // create() is public and can be called without the button, so its enabled state is not enough.
    // On this early return the form stays open with its text.
    if (!canCreate() || !m_store)
        return;
    // The instructions are kept exactly as typed; only the name is trimmed.
    m_store->createProject(TextUnits::trimmed(m_name->text()), m_prompt->toPlainText());
    // Comes last, since dismissing may close the window that holds this form.
    dismiss();
}

void ProjectSheet::cancel()
{
    dismiss();
}

void ProjectSheet::dismiss()
{
    if (m_dismiss)
        m_dismiss();
    else
        zefraDismiss(this);
}
