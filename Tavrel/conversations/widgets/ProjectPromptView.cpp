/*
 * Builds an editor for one project's instructions and writes the text back on request. The
 * constructor only lays out empty widgets; the first show event runs capture(), which picks the
 * project and fills the heading and the editor. From then on save() works with the captured id,
 * whatever the store's current project has become. Both save() and cancel() end in dismiss().
 */
#include "Tavrel/conversations/widgets/ProjectPromptView.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

ProjectPromptView::ProjectPromptView(AssistantStore *store, std::optional<QUuid> project, std::function<void()> dismiss,
                                     QWidget *parent)
    : QWidget(parent), m_store(store), m_requested(project), m_dismiss(std::move(dismiss))
{
    setFixedWidth(520);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    m_heading = WindowText::label(L("Projet"), WindowText::Style::title2);
    m_heading->setObjectName(QStringLiteral("projectHeading"));
    column->addWidget(m_heading);

    m_editor = new QPlainTextEdit;
    m_editor->setObjectName(QStringLiteral("projectInstructions"));
    m_editor->setAccessibleName(L("Instructions du projet"));
    m_editor->setFixedHeight(230);
    m_editor->setFrameShape(QFrame::NoFrame);
    column->addWidget(m_editor);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancelButton = new QPushButton(L("Annuler"));
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    // In a dialog, Qt makes push buttons react to Return by default; this turns that off.
    cancelButton->setAutoDefault(false);
    connect(cancelButton, &QPushButton::clicked, this, &ProjectPromptView::cancel);
    buttons->addWidget(cancelButton);
    auto *saveButton = new QPushButton(L("Enregistrer"));
    saveButton->setObjectName(QStringLiteral("saveButton"));
    saveButton->setAutoDefault(false);
    WindowText::prominent(saveButton);
    connect(saveButton, &QPushButton::clicked, this, &ProjectPromptView::save);
    buttons->addWidget(saveButton);
    column->addLayout(buttons);
}

QString ProjectPromptView::searchWindowIdentifier(const QUuid &projectID)
{
    // Only the UUID is upper-cased, the prefix stays as it is: an id starting 67c8770b gives
    // "project-search-67C8770B…".
    return QStringLiteral("project-search-") + projectID.toString(QUuid::WithoutBraces).toUpper();
}

void ProjectPromptView::openForSearch(AssistantStore *store, const QUuid &projectID)
{
    // The factory captures a guarded pointer, so a store deleted before it runs arrives as null
    // and the editor stays empty.
    QPointer<AssistantStore> target(store);
    ZefraWindows::open(searchWindowIdentifier(projectID), [] { return L("Instructions du projet"); }, ZefraWindows::defaultSize, {},
                       [target, projectID] { return new ProjectPromptView(target, projectID); });
}

QString ProjectPromptView::text() const
{
    return m_editor->toPlainText();
}

void ProjectPromptView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A widget gets a show event each time it reappears; capturing again would overwrite edits not
    // yet saved.
    if (!m_captured) {
        m_captured = true;
        capture();
    }
}

void ProjectPromptView::capture()
{
    std::optional<Project> project;
    if (m_store) {
        if (m_requested) {
            for (const Project &candidate : m_store->projects()) {
                if (candidate.id == *m_requested) {
                    project = candidate;
                    break;
                }
            }
        }
        // A requested project that is not found does not fall back to the current one: the editor
        // stays empty and m_projectID unset, so save() cannot write to the wrong project.
        if (!project && !m_requested)
            project = m_store->currentProject();
    }
    m_projectID = project ? std::optional(project->id) : std::nullopt;
    m_projectName = project ? project->name : QString();
    // The name is data: shown unchanged, never translated.
    m_heading->setText(m_projectName.isEmpty() ? L("Projet") : m_projectName);
    m_editor->setPlainText(project ? project->instructions : QString());
}

void ProjectPromptView::save()
{
    // With no captured project, or once the store is gone, nothing is written, but the editor is
    // still dismissed.
    if (m_store && m_projectID)
        m_store->updateProject(*m_projectID, text());
    dismiss();
}

void ProjectPromptView::cancel()
{
    dismiss();
}

void ProjectPromptView::dismiss()
{
    if (m_dismiss)
        m_dismiss();
    else
        zefraDismiss(this);
}
