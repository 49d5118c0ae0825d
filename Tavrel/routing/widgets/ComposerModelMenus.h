#pragma once

#include "Tavrel/library/AIEngine.h"

#include <QString>

class AssistantStore;
class CodexModelCatalog;
class ProviderModelCatalog;
class QAction;
class QLabel;
class QMenu;
class QToolButton;
class QWidget;

// The engine-specific controls of the composer's model row, built afresh
// from the store and the catalogues each time the row changes. Every item
// only calls a model-choice operation of the store or a catalogue load.
// Current choices carry the "checkmark" symbol; the "Auto" item shows
// "sparkles" when it is not the current choice.
namespace ComposerModelMenus {

// A compact borderless menu button that keeps its natural size.
QToolButton *menuButton(const QString &text, const QString &symbol, const QString &toolTip, QWidget *parent);
// A menu item whose mark (or none) is kept in its "symbol" property.
QAction *addItem(QMenu *menu, const QString &text, const QString &symbol = {});
// "&" doubled, so a name from data shows as written.
QString menuText(const QString &text);

QToolButton *codexModelMenu(AssistantStore &store, CodexModelCatalog &catalog, QWidget *parent);
// A label "Raisonnement Auto" while the Codex model is automatic, else a menu.
QWidget *reasoningControl(AssistantStore &store, CodexModelCatalog &catalog, QWidget *parent);
QToolButton *serviceTierMenu(AssistantStore &store, CodexModelCatalog &catalog, QWidget *parent);
QToolButton *hostedModelMenu(AssistantStore &store, ProviderModelCatalog &providers, AIEngine engine, QWidget *parent);

} // namespace ComposerModelMenus
