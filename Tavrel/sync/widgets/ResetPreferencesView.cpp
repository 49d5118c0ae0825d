/*
 * Offers the two reset levels, asks for confirmation and runs the chosen reset as a detached
 * coroutine. A click goes through confirm to start, which marks the section busy; when the
 * coroutine ends, it stores the failure, if there was one, and clears the mark. What the user sees
 * is derived in showState from the busy flag, the error text and the store's import and
 * disconnection states, so a change to either field must be followed by a call to it.
 */
#include "Tavrel/sync/widgets/ResetPreferencesView.h"

#include "Tavrel/host/widgets/AlertPresenter.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/FailureText.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/PaneSpinner.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/sync/FolderSync.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Red, as the platform draws a destructive action.
const QColor resetRed(0xD7, 0x26, 0x1E);

} // namespace

ResetPreferencesView::ResetPreferencesView(AssistantStore *store, QWidget *parent)
    : QGroupBox(L("Réinitialisation"), parent), m_store(store)
{
    setObjectName(QStringLiteral("ResetPreferencesView"));
    // As tall as its content wherever it is placed.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(8);

    m_settingsButton = new QPushButton(L("Réinitialiser les réglages et connexions…"));
    m_settingsButton->setObjectName(QStringLiteral("resetSettings"));
    // The widgets are made without a parent. Once their row joins the box's layout, Qt makes them
    // children of the box, which then deletes them.
    auto *settingsRow = new QHBoxLayout;
    settingsRow->addWidget(m_settingsButton);
    settingsRow->addStretch(1);
    layout->addLayout(settingsRow);
    layout->addWidget(WindowText::note(L("Rétablit les réglages par défaut et déconnecte les services. Conversations, "
                                         "projets, agents et statistiques locales conservés ; tâches programmées "
                                         "mises en pause.")));

    m_allButton = new QPushButton(L("Effacer toutes les données…"));
    m_allButton->setObjectName(QStringLiteral("resetAll"));
    WindowText::tint(m_allButton, resetRed);
    auto *allRow = new QHBoxLayout;
    allRow->addWidget(m_allButton);
    allRow->addStretch(1);
    layout->addLayout(allRow);
    layout->addWidget(WindowText::note(L("Efface les données persistantes de cet ordinateur et les données du dossier "
                                         "de synchronisation. L’application et vos fichiers personnels restent en "
                                         "place.")));

    // One container for the spinner and its caption, so showState can show or hide them together.
    m_progress = new QWidget;
    auto *progressRow = new QHBoxLayout(m_progress);
    progressRow->setContentsMargins(0, 0, 0, 0);
    m_spinner = new PaneSpinner(14);
    progressRow->addWidget(m_spinner);
    progressRow->addWidget(WindowText::label(L("Réinitialisation en cours…"), WindowText::Style::caption));
    progressRow->addStretch(1);
    layout->addWidget(m_progress);

    m_error = WindowText::label(QString(), WindowText::Style::caption);
    m_error->setObjectName(QStringLiteral("resetError"));
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    WindowText::tint(m_error, resetRed);
    layout->addWidget(m_error);

    layout->addWidget(WindowText::note(L("Tavrel se fermera après la réinitialisation. Les autorisations accordées "
                                         "dans Paramètres du système et les comptes chez vos fournisseurs ne sont "
                                         "pas supprimés.")));

    // Both buttons lead to the confirmation and never straight to start, which asks nothing
    // itself.
    connect(m_settingsButton, &QPushButton::clicked, this, [this] { confirm(ZefraResetKind::settings); });
    connect(m_allButton, &QPushButton::clicked, this, [this] { confirm(ZefraResetKind::all); });
    if (m_store) {
        // The signals carry no state into the view: showState asks the store again whether it is
        // importing or disconnecting Codex.
        connect(m_store, &AssistantStore::importingChanged, this, &ResetPreferencesView::showState);
        connect(m_store, &AssistantStore::connectionsChanged, this, &ResetPreferencesView::showState);
    }
    // Without this first call the progress row and the empty error line would be visible until
    // some signal arrived.
    showState();
}

void ResetPreferencesView::showState()
{
    // The store is held by a QPointer, so one that was destroyed reads as null and no longer
    // blocks the section.
    const bool blocked = m_busy || (m_store && (m_store->importing() || m_store->codexDisconnecting()));
    // The whole section, title included, follows, as the buttons do.
    setEnabled(!blocked);
    m_progress->setVisible(m_busy);
    m_error->setVisible(m_errorText.has_value());
    m_error->setText(m_errorText.value_or(QString()));
}

void ResetPreferencesView::confirm(ZefraResetKind kind)
{
    AlertRequest request;
    if (kind == ZefraResetKind::settings) {
        request.title = L("Réinitialiser les réglages et connexions ?");
        // Looks at the engine set in the environment, or at the shared one when none is set. With
        // no folder chosen the shorter text is enough. With a folder chosen but sync off, or on
        // and unable to publish, the longer text warns that unsynchronized changes may be
        // replaced.
        FolderSync &sync = m_environment.sync ? *m_environment.sync : FolderSync::shared();
        // The reset brings this computer's file in the sync folder up to
        // date when it can; otherwise its older versions may win later.
        if (sync.syncFolder().chosen() && !(sync.enabled() && sync.canPublishForReset()))
            request.informativeText =
                L("Les réglages, personnalisations et connexions seront réinitialisés sur cet ordinateur. "
                  "Conversations, projets, agents et statistiques locales seront conservés. La synchronisation sera "
                  "désactivée et les tâches mises en pause. Les modifications pas encore synchronisées pourront être "
                  "remplacées par les versions du dossier de synchronisation quand la synchronisation sera réactivée. "
                  "Confirmez-vous ?");
        else
            request.informativeText =
                L("Les réglages, personnalisations et connexions seront réinitialisés sur cet ordinateur. "
                  "Conversations, projets, agents et statistiques locales seront conservés. La synchronisation sera "
                  "désactivée et les tâches mises en pause. Confirmez-vous ?");
        request.buttons = {L("Réinitialiser"), L("Annuler")};
    } else {
        request.title = L("Effacer Tavrel sur cet ordinateur et dans le dossier de synchronisation ?");
        request.informativeText =
            L("Cette action est définitive : conversations, corbeille, projets, agents, statistiques, tâches, "
              "réglages et connexions seront supprimés, ainsi que les fichiers de synchronisation Tavrel dans le "
              "dossier de synchronisation. Fermez Tavrel sur vos autres ordinateurs pour empêcher le renvoi de leurs "
              "anciennes données. Votre outil de synchronisation propagera la suppression. L’application et les "
              "fichiers que vous avez créés ou exportés ailleurs seront conservés.");
        request.buttons = {L("Tout effacer"), L("Annuler")};
    }
    request.text = request.title;
    // Indices into request.buttons: both branches put the destructive button first and the
    // cancelling one second, and must keep that order. The cancelling button is also the default.
    request.destructiveButton = 0;
    request.cancelButton = 1;
    request.defaultButton = 1;
    // Only index 0, the destructive button, starts the reset; any other answer leaves everything
    // as it was.
    if (AlertPresenter::current().present(this, request) == 0)
        start(kind);
}

void ResetPreferencesView::start(ZefraResetKind kind)
{
    m_busy = true;
    // Clears the sentence of an earlier failure so that it does not stand beside the progress of
    // the new run.
    m_errorText.reset();
    showState();
    // The lambda captures nothing on purpose: the closure is gone once start returns, while the
    // coroutine may still be suspended. Its parameters are kept in the coroutine's own frame, so
    // whatever the run needs has to be passed in.
    auto run = [](QPointer<ResetPreferencesView> view, QPointer<AssistantStore> store, ZefraResetKind kind,
                  ZefraReset::Environment environment) -> QCoro::Task<void> {
        std::optional<QString> failure;
        try {
            QCoro::Task<void> reset = ZefraReset::perform(kind, store.data(), std::move(environment));
            co_await std::move(reset);
        } catch (...) {
            // Every exception becomes text here. One that escaped would skip the lines below and
            // leave the section busy and disabled.
            failure = FailureText::describe(std::current_exception());
        }
        // The view may be destroyed while the reset is suspended; there is then nowhere left to
        // show the outcome.
        if (!view)
            co_return;
        // After a run without an exception this is empty, which keeps the error line hidden.
        view->m_errorText = failure;
        view->m_busy = false;
        view->showState();
    };
    // A copy, so the default for closeWindows is filled in for this run only and m_environment
    // stays as it was set.
    ZefraReset::Environment environment = m_environment;
    if (!environment.closeWindows)
        environment.closeWindows = &ResetPreferencesView::closeOtherWindows;
    // start returns while the reset may still be running. The disabled section, not a test in
    // start, is what keeps a second click from launching another.
    Async::detach(run(QPointer<ResetPreferencesView>(this), m_store, kind, std::move(environment)));
}

void ResetPreferencesView::closeOtherWindows()
{
    // keys() returns a list of its own, so closing a window may change the map without disturbing
    // the loop.
    const QStringList open = ZefraWindows::controllers().keys();
    for (const QString &identifier : open) {
        if (identifier != QLatin1String("settings"))
            ZefraWindows::close(identifier);
    }
}
