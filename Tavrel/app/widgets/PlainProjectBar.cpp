/*
 * Names the project of the selected conversation and gives access to its instructions. Store
 * signals lead to update(), which looks the project up again by its identifier each time, so no
 * pointer to a project is kept between calls. The button asks the main window to present the
 * editing sheet.
 */
#include "Tavrel/app/widgets/PlainProjectBar.h"

#include "Tavrel/shell/widgets/MainIcons.h"
#include "Tavrel/host/widgets/MainWindowHost.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

PlainProjectBar::PlainProjectBar(MainWindowHost &view) : m_view(view)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(28, 10, 28, 0);
    m_symbol = new QLabel;
    m_symbol->setPixmap(MainIcons::icon(QStringLiteral("folder")).pixmap(14, 14));
    m_name = new QLabel;
    m_name->setTextFormat(Qt::PlainText);
    m_name->setForegroundRole(QPalette::PlaceholderText);
    m_edit = new QToolButton;
    m_edit->setText(L("Instructions du projet…"));
    m_edit->setAutoRaise(true);
    connect(m_edit, &QToolButton::clicked, this, [this] { m_view.present(MainWindowHost::Sheet::projectEdit); });
    layout->addWidget(m_symbol);
    layout->addWidget(m_name);
    layout->addStretch(1);
    layout->addWidget(m_edit);
    AssistantStore &store = view.store();
    connect(&store, &AssistantStore::selectionChanged, this, &PlainProjectBar::update);
    // The project shown depends on the selection, on the conversation's project identifier and on
    // the project's own name, hence three signals.
    connect(&store, &AssistantStore::conversationsChanged, this, &PlainProjectBar::update);
    connect(&store, &AssistantStore::projectsChanged, this, &PlainProjectBar::update);
    update();
}

void PlainProjectBar::update()
{
    const AssistantStore &store = m_view.store();
    const Conversation *selected = store.selected();
    const Project *project = nullptr;
    if (selected && selected->projectID) {
        for (const Project &candidate : store.projects()) {
            if (candidate.id == *selected->projectID) {
                project = &candidate;
                break;
            }
        }
    }
    // The pointer is null with no selection, with a conversation outside any project, or with an
    // identifier absent from the list. All three read the same and hide the button.
    m_name->setText(project ? project->name : L("Sans projet"));
    m_edit->setVisible(project != nullptr);
}
