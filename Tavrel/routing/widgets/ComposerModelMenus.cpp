/*
 * Builds the buttons and the label through which the user picks a model, a reasoning effort and a
 * service tier. Each builder reads the store and a catalogue once, fills a widget from that
 * snapshot and connects its items to lambdas that call back into one of the two. Nothing here
 * updates a widget afterwards, so a changed setting shows only when the row is built again. The
 * Codex controls share one helper that resolves the stored settings against the catalogue, which
 * keeps their labels and ticks consistent with each other.
 */
#include "Tavrel/routing/widgets/ComposerModelMenus.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/routing/CodexModelCatalog.h"
#include "Tavrel/routing/ProviderModelCatalog.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QToolButton>

namespace ComposerModelMenus {

namespace {

const QString checkmark = QStringLiteral("checkmark");
const QString sparkles = QStringLiteral("sparkles");

QString automaticHelp()
{
    return L("Choisit le modèle selon la demande dans ce service. Le coût peut varier.");
}

// What the Codex controls act on: the resolved option and the settings it
// turns the stored ones into.
struct CodexChoice {
    // Empty when the catalogue finds no option for the stored settings; readers must test it
    // before use.
    std::optional<CodexModelOption> option;
    CodexRunSettings effective;
};

// Without an option the stored settings pass through unchanged, so the controls can still be built
// and still show what the user had stored.
CodexChoice codexChoice(const AssistantStore &store, const CodexModelCatalog &catalog)
{
    CodexChoice choice;
    const CodexRunSettings stored = store.codexSettings();
    choice.option = catalog.option(stored);
    choice.effective = choice.option ? choice.option->settings(stored) : stored;
    return choice;
}

// The item is ticked only while the engine's model is automatic. The engine name is captured by
// value because the reference ends with this call, long before a click.
void addAutomaticItem(QMenu *menu, AssistantStore &store, const QString &engine)
{
    const bool automatic = store.automaticModel(engine);
    QAction *item = addItem(menu, QStringLiteral("Auto"), automatic ? checkmark : sparkles);
    item->setToolTip(automaticHelp());
    // The connection's context is the menu, so it does not end with the store. The QPointer turns
    // null when the store is destroyed, and a late click then does nothing.
    QPointer<AssistantStore> target(&store);
    QObject::connect(item, &QAction::triggered, menu, [target, engine] {
        if (target)
            target->setAutomaticModel(true, engine);
    });
}

} // namespace

// Qt reads a single "&" in button and action text as a shortcut marker: "R&D" becomes "R&&D" here
// and is drawn as "R&D". Apply it once only, as a second pass would show a doubled sign.
QString menuText(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return escaped;
}

// The button comes with an empty menu that callers fill through button->menu(). An empty symbol
// gives a text-only button with no mark.
QToolButton *menuButton(const QString &text, const QString &symbol, const QString &toolTip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setText(menuText(text));
    button->setAutoRaise(true);
    // The button has no action of its own: pressing it opens the menu at once.
    button->setPopupMode(QToolButton::InstantPopup);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (!symbol.isEmpty()) {
        button->setIcon(PaneSymbols::icon(symbol));
        button->setIconSize(QSize(13, 13));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        PaneSymbols::mark(button, symbol);
    } else {
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    }
    if (!toolTip.isEmpty())
        button->setToolTip(toolTip);
    // setMenu does not take ownership, so the menu is made a child of the button and is deleted
    // with it.
    button->setMenu(new QMenu(button));
    return button;
}

QAction *addItem(QMenu *menu, const QString &text, const QString &symbol)
{
    QAction *item = menu->addAction(menuText(text));
    // Keeps the text as passed in, since the action's own text has its ampersands doubled.
    item->setData(text);
    if (!symbol.isEmpty()) {
        item->setIcon(PaneSymbols::icon(symbol));
        PaneSymbols::mark(item, symbol);
    }
    return item;
}

// The label is "Auto" in automatic mode, else the resolved option's name, else the default-model
// text when the catalogue resolves nothing.
QToolButton *codexModelMenu(AssistantStore &store, CodexModelCatalog &catalog, QWidget *parent)
{
    const bool automatic = store.automaticModel(QStringLiteral("codex"));
    const CodexChoice choice = codexChoice(store, catalog);
    QString label = L("Modèle par défaut");
    if (automatic)
        label = QStringLiteral("Auto");
    else if (choice.option)
        label = choice.option->name();
    QToolButton *button = menuButton(label, {}, {}, parent);
    button->setObjectName(QStringLiteral("codexModelMenu"));
    QMenu *menu = button->menu();
    addAutomaticItem(menu, store, QStringLiteral("codex"));
    menu->addSeparator();
    QPointer<AssistantStore> target(&store);
    for (const CodexModelOption &option : catalog.models()) {
        // An option can be resolved in automatic mode too, so that mode is ruled out first;
        // otherwise both "Auto" and a model would be ticked.
        const bool current = !automatic && choice.option && option.id == choice.option->id;
        QAction *item = addItem(menu, option.name(), current ? checkmark : QString());
        // The option is captured as a copy, so a click still has its data after the catalogue has
        // replaced its list.
        QObject::connect(item, &QAction::triggered, menu, [target, option] {
            if (target)
                target->chooseCodexModel(option);
        });
    }
    // A disabled line takes the place of an empty list and tells a load in progress from a list
    // that could not be had.
    if (catalog.models().isEmpty()) {
        QAction *state = addItem(menu, catalog.loading() ? L("Chargement…") : L("Modèles indisponibles"));
        state->setEnabled(false);
    }
    menu->addSeparator();
    QAction *refresh = addItem(menu, L("Actualiser"));
    QPointer<CodexModelCatalog> models(&catalog);
    QObject::connect(refresh, &QAction::triggered, menu, [models] {
        if (models)
            models->refresh();
    });
    return button;
}

// Returns a plain label in automatic mode, where there is no effort to pick, and a button
// otherwise; hence the QWidget return type.
QWidget *reasoningControl(AssistantStore &store, CodexModelCatalog &catalog, QWidget *parent)
{
    if (store.automaticModel(QStringLiteral("codex"))) {
        auto *label = new QLabel(parent);
        label->setObjectName(QStringLiteral("reasoningAuto"));
        label->setTextFormat(Qt::PlainText);
        label->setText(L("Raisonnement Auto"));
        label->setForegroundRole(QPalette::PlaceholderText);
        PaneSymbols::mark(label, QStringLiteral("brain"));
        return label;
    }
    const CodexChoice choice = codexChoice(store, catalog);
    // An unset effort becomes an empty string, which effortName turns into the label and which
    // ticks an entry only if that entry's id is empty too.
    const QString effort = choice.effective.effort.value_or(QString());
    QToolButton *button =
        menuButton(CodexModelCatalog::effortName(effort), QStringLiteral("brain"), L("Raisonnement"), parent);
    button->setObjectName(QStringLiteral("reasoningMenu"));
    QPointer<AssistantStore> target(&store);
    // With no option there are no known efforts, and the menu stays empty.
    if (choice.option) {
        for (const CodexModelOption::Effort &entry : choice.option->supportedReasoningEfforts) {
            QAction *item = addItem(button->menu(), CodexModelCatalog::effortName(entry.id()),
                                    entry.id() == effort ? checkmark : QString());
            // Each item carries the full settings with just the effort replaced. The other fields
            // are those read when the menu was built, so a click on an outdated menu would write
            // back old values; the row has to be rebuilt after a settings change.
            CodexRunSettings settings = choice.effective;
            settings.effort = entry.id();
            QObject::connect(item, &QAction::triggered, button->menu(), [target, settings] {
                if (target)
                    target->setCodexSettings(settings);
            });
        }
    }
    return button;
}

QToolButton *serviceTierMenu(AssistantStore &store, CodexModelCatalog &catalog, QWidget *parent)
{
    const CodexChoice choice = codexChoice(store, catalog);
    // No value means the standard tier, which is why the first item below clears the field instead
    // of storing a name.
    const std::optional<QString> tier = choice.effective.serviceTier;
    QToolButton *button = menuButton(tier ? CodexModelCatalog::tierName(*tier) : L("Standard"), QStringLiteral("bolt"),
                                     L("Les modes rapides consomment davantage de quota."), parent);
    button->setObjectName(QStringLiteral("serviceTierMenu"));
    QPointer<AssistantStore> target(&store);
    QAction *standard = addItem(button->menu(), L("Standard"), tier ? QString() : checkmark);
    CodexRunSettings plain = choice.effective;
    plain.serviceTier.reset();
    QObject::connect(standard, &QAction::triggered, button->menu(), [target, plain] {
        if (target)
            target->setCodexSettings(plain);
    });
    // The option may carry no tier list at all; "Standard" is then the only entry.
    if (choice.option && choice.option->serviceTiers) {
        for (const CodexModelOption::Tier &entry : *choice.option->serviceTiers) {
            // An empty optional equals no id, so a tier is never ticked together with "Standard".
            QAction *item = addItem(button->menu(), CodexModelCatalog::tierName(entry.id),
                                    tier == entry.id ? checkmark : QString());
            CodexRunSettings settings = choice.effective;
            settings.serviceTier = entry.id;
            QObject::connect(item, &QAction::triggered, button->menu(), [target, settings] {
                if (target)
                    target->setCodexSettings(settings);
            });
        }
    }
    return button;
}

QToolButton *hostedModelMenu(AssistantStore &store, ProviderModelCatalog &providers, AIEngine engine, QWidget *parent)
{
    const QString id = engine.rawValue();
    const bool automatic = store.automaticModel(id);
    QToolButton *button =
        menuButton(automatic ? QStringLiteral("Auto") : AIEngine::modelName(store.model(engine)), {}, {}, parent);
    button->setObjectName(QStringLiteral("hostedModelMenu"));
    QMenu *menu = button->menu();
    addAutomaticItem(menu, store, id);
    menu->addSeparator();
    // The built-in list is used only when the catalogue has no entry for this engine. An entry
    // that is present but empty is taken as it is and gives a menu without models.
    const QStringList models = providers.models().contains(id) ? providers.models().value(id) : engine.models();
    QPointer<AssistantStore> target(&store);
    for (const QString &model : models) {
        QAction *item = addItem(menu, AIEngine::modelName(model));
        // Replaces the display name stored by addItem with the raw model identifier, the same
        // value the click passes to the store.
        item->setData(model);
        QObject::connect(item, &QAction::triggered, menu, [target, model] {
            if (target)
                target->chooseConversationModel(model);
        });
    }
    menu->addSeparator();
    QAction *refresh = addItem(menu, L("Actualiser"));
    QPointer<ProviderModelCatalog> catalog(&providers);
    // The load is a coroutine and a slot cannot await it, so it is detached to run on its own.
    QObject::connect(refresh, &QAction::triggered, menu, [catalog, engine] {
        if (catalog)
            Async::detach(catalog->ensure(engine, true));
    });
    return button;
}

} // namespace ComposerModelMenus
