#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class AssistantStore;
class CodexModelCatalog;
class ProviderModelCatalog;
class QHBoxLayout;
class QLabel;
class QScrollArea;
class QToolButton;

// The row of compact menus under the composer's field, for the selected
// conversation: in Auto mode the routing policy; otherwise the OpenAI
// service switch (Codex or GPT) and the model controls of the engine in use.
// It keeps the two model catalogues loaded for that engine. A row too wide
// for the composer scrolls sideways without a scroll bar. Disabled while the
// selected conversation answers.
class ComposerModelControls : public QWidget {
    Q_OBJECT
public:
    explicit ComposerModelControls(AssistantStore &store, QWidget *parent = nullptr);
    ~ComposerModelControls() override;

    // The controls shown now, by object name: "policyMenu", "serviceMenu",
    // "serviceLabel", "codexModelMenu", "reasoningMenu", "reasoningAuto",
    // "serviceTierMenu", "codexError", "hostedModelMenu"; nullptr when absent.
    QWidget *control(const QString &name) const;
    QStringList controlNames() const;

    // Rebuilds the row when anything it shows changed.
    void refresh();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QString signature() const;
    void rebuild();
    void followEngine();
    void followCodexConnection();
    QToolButton *policyMenu();
    QWidget *serviceSwitch();

    AssistantStore &m_store;
    CodexModelCatalog &m_catalog;
    ProviderModelCatalog &m_providers;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_row = nullptr;
    QHBoxLayout *m_layout = nullptr;
    QString m_signature;
    bool m_shown = false;
    bool m_codexConnected = false;
    QString m_loadedEngine;
    std::unique_ptr<Cancellation> m_engineLoad;
};
