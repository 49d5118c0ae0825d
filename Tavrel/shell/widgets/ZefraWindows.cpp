/*
 * Keeps one window per identifier in a registry of controllers, and fills, titles and shows it.
 * open() either brings a registered window forward and chains the new close action, or creates a
 * controller, registers it, hosts the content, places the window and shows it. close() only asks
 * the controller, which takes itself out of the registry as its window closes. Titles come from a
 * table and are looked up again when the language changes.
 */
#include "Tavrel/shell/widgets/ZefraWindows.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/WindowLocale.h"
#include "Tavrel/shell/ZefraWindowFrame.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"
#include "Tavrel/shell/widgets/ZefraScreenFit.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"

#include <QApplication>
#include <QPointer>
#include <QVBoxLayout>

namespace {

// The title is the key handed to L() at each lookup, so the table itself does not depend on the
// language.
struct TitleRow {
    const char *typeName;
    const char *title;
};

// Searched in order: "AgentSettingsView" must win over "SettingsView".
const TitleRow titleRows[] = {
    {"AgentSettingsView", "Agents"},
    {"HomeSettingsView", "Maison"},
    {"SettingsView", "Paramètres"},
    {"ConnectionsView", "Connexions"},
    {"ChangelogView", "Nouveautés"},
    {"LegalView", "Conditions et confidentialité"},
    {"MacActionsSettings", "Actions sur l’ordinateur"},
    {"AgentEditor", "Agent"},
    {"ScheduleEditor", "Tâche programmée"},
    {"ScheduleView", "Tâches programmées"},
    {"ProjectPromptView", "Instructions du projet"},
    {"ProjectSheet", "Nouveau projet"},
    {"ProjectImportView", "Importer un projet"},
    {"CodexImportView", "Importer depuis Codex"},
    {"PasteImportView", "Importer du texte"},
    {"ArchiveImportView", "Importer depuis ChatGPT"},
};

void bringForward(QWidget *window)
{
    // show() alone leaves a minimised window minimised.
    if (window->isMinimized())
        window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace

namespace ZefraWindows {

QHash<QString, ZefraWindowController *> &controllers()
{
    static QHash<QString, ZefraWindowController *> registry;
    return registry;
}

ZefraWindowController *controller(const QString &identifier)
{
    return controllers().value(identifier);
}

bool isOpen(const QString &identifier)
{
    return controllers().contains(identifier);
}

void open(const QString &identifier, TitleSource title, QSize size, std::function<void()> onClose,
          ContentFactory content)
{
    // Asked before opening, since afterwards the identifier is registered either way. A window
    // that was open keeps its title; connecting for it would replace that title at the next change
    // of language.
    const bool opening = !isOpen(identifier);
    open(identifier, title(), size, std::move(onClose), std::move(content));
    ZefraWindowController *opened = controller(identifier);
    if (!opening || !opened)
        return;
    // The controller is the connection's context, so the connection ends with it.
    QObject::connect(&WindowLocale::shared(), &WindowLocale::revisionChanged, opened,
                     [opened, title = std::move(title)] { opened->setTitle(title()); });
}

void open(const QString &identifier, const QString &title, QSize size, std::function<void()> onClose,
          ContentFactory content)
{
    if (ZefraWindowController *existing = controller(identifier)) {
        std::function<void()> previous = existing->onClose();
        if (onClose) {
            // Three opens of one identifier run their actions in the order 1, 2, 3 at the close.
            existing->setOnClose([previous = std::move(previous), next = std::move(onClose)] {
                if (previous)
                    previous();
                next();
            });
        }
        bringForward(existing->window());
        return;
    }

    auto *created = new ZefraWindowController(identifier, title, size, std::move(onClose));
    // Registered before the content is hosted and shown, so an open() of the same identifier
    // meanwhile finds this window.
    controllers().insert(identifier, created);

    QPointer<ZefraWindowController> weak(created);
    auto *hosted = new ZefraHostedContent(std::move(content), [weak] {
        if (weak)
            weak->close();
    });
    ZefraManagedWindow *window = created->window();
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(hosted);
    // A size of 720 by 0 with a content hint 410 high becomes 720 by 410, and the minimum given to
    // place() is worked out from that.
    if (size.height() <= 0)
        size.setHeight(hosted->sizeHint().height());

    ZefraScreenFit::place(window, ZefraWindowFrame::stored(identifier), size, ZefraWindowFrame::minimumSize(size));
    bringForward(window);
}

void close(const QString &identifier)
{
    if (ZefraWindowController *existing = controller(identifier))
        existing->close();
}

QString title(const QString &identifier)
{
    // The name may be any part of the identifier: "ScheduleEditor-42" gets the title of
    // "ScheduleEditor".
    for (const TitleRow &row : titleRows)
        if (identifier.contains(QLatin1String(row.typeName)))
            return L(row.title);
    return QStringLiteral("Tavrel");
}

TitleSource titleSource(const QString &identifier)
{
    return [identifier] { return title(identifier); };
}

} // namespace ZefraWindows
