/*
 * Lets the user store, replace or remove the administration key of one provider. A few flags and
 * an optional error hold the state, and refresh() turns them into texts, visibility and enabled
 * widgets after each change. Showing the view, saving and removing each start a detached coroutine
 * on UsageAccessVault, which holds the view through a QPointer and checks it before touching it.
 * Saving and removing also drop what ExternalUsageStore holds for the provider and read the vault
 * again to learn whether a key is there.
 */
#include "Tavrel/providers/widgets/UsageReportAccessView.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/providers/ExternalUsageStore.h"
#include "Tavrel/providers/UsageAccessVault.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

// The view starts as not configured; whether a key exists is asked in showEvent(). The toggle gets
// no text here because refresh() chooses it.
UsageReportAccessView::UsageReportAccessView(AIEngine provider, int days, QWidget *parent)
    : QWidget(parent), m_provider(provider), m_days(days), m_toggle(new QPushButton), m_remove(new QPushButton),
      m_panel(new QWidget), m_field(new QLineEdit), m_save(new QPushButton(L("Enregistrer et charger"))),
      m_errorLabel(WindowText::note(QString())), m_work(std::make_unique<Cancellation>())
{
    setObjectName(QStringLiteral("usageReportAccess"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(WindowText::note(
        L("Rapport global de l’organisation API. Les conversations du site ChatGPT ou Claude ne sont pas incluses. "
          "Un accès d’administration autorisé à lire l’usage est nécessaire.")));
    auto *buttons = new QHBoxLayout;
    m_toggle->setObjectName(QStringLiteral("accessToggle"));
    m_remove->setObjectName(QStringLiteral("accessRemove"));
    m_remove->setText(L("Retirer l’accès"));
    // The members are typed as QAbstractButton, which has no setAutoDefault(); the casts hold
    // because both are created as QPushButton above.
    static_cast<QPushButton *>(m_toggle)->setAutoDefault(false);
    static_cast<QPushButton *>(m_remove)->setAutoDefault(false);
    buttons->addWidget(m_toggle);
    buttons->addWidget(m_remove);
    buttons->addStretch();
    column->addLayout(buttons);

    auto *panel = new QVBoxLayout(m_panel);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(10);
    m_field->setObjectName(QStringLiteral("accessKey"));
    m_field->setEchoMode(QLineEdit::Password);
    m_field->setPlaceholderText(L("Clé d’administration %@", provider.name()));
    // The field has no label beside it, so the placeholder also serves as its name for assistive
    // tools.
    m_field->setAccessibleName(m_field->placeholderText());
    panel->addWidget(m_field);
    panel->addWidget(
        WindowText::note(L("Conservée dans le trousseau de clés de cet ordinateur. Tavrel utilise uniquement les "
                           "requêtes de lecture des rapports auprès de ce fournisseur.")));
    m_save->setObjectName(QStringLiteral("accessSave"));
    panel->addWidget(m_save, 0, Qt::AlignLeft);
    column->addWidget(m_panel);
    m_errorLabel->setObjectName(QStringLiteral("accessError"));
    column->addWidget(m_errorLabel);

    connect(m_toggle, &QAbstractButton::clicked, this, [this] {
        m_expanded = !m_expanded;
        refresh();
    });
    connect(m_remove, &QAbstractButton::clicked, this, &UsageReportAccessView::removeAccess);
    connect(m_save, &QAbstractButton::clicked, this, &UsageReportAccessView::save);
    // Each edit re-evaluates the save button, which needs text other than blanks. Clearing the
    // field from code comes through here too.
    connect(m_field, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(m_field, &QLineEdit::returnPressed, this, [this] {
        // Enter does not go through the button, so the button's own condition is checked here.
        if (m_save->isEnabled())
            save();
    });
    refresh();
}

// Only the read started by showEvent() uses a token of m_work. Saving and removing run on a token
// of their own, so closing the view does not cancel a keychain change under way.
UsageReportAccessView::~UsageReportAccessView()
{
    m_work->cancel();
}

void UsageReportAccessView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Learnt from the keychain each time the block is shown, off this thread.
    const QPointer<UsageReportAccessView> self(this);
    const Cancellation::Token token = m_work->token();
    const AIEngine provider = m_provider;
    // Set before the read starts, so that save() and removeAccess() return early meanwhile.
    m_busy = true;
    refresh();
    // The values are passed as parameters, not captured: parameters are copied into the
    // coroutine's frame, whereas captures would live in the temporary lambda, which is gone once
    // this statement ends.
    Async::detach(
        [](QPointer<UsageReportAccessView> view, AIEngine engine, Cancellation::Token stop) -> QCoro::Task<void> {
            const std::optional<QString> stored = co_await UsageAccessVault::loadAsync(engine, stop);
            // The view may have been destroyed during the wait, in which case the QPointer reads
            // as null.
            if (!view)
                co_return;
            view->m_configured = stored.has_value();
            view->m_busy = false;
            view->refresh();
        }(self, provider, token));
}

// The signal goes out on each call, even when nothing changed. A slot that edits the key field
// would come back here through textChanged.
void UsageReportAccessView::refresh()
{
    m_toggle->setText(m_configured ? L("Modifier l’accès aux rapports") : L("Configurer l’accès aux rapports"));
    m_remove->setVisible(m_configured);
    m_panel->setVisible(m_expanded);
    // A save and a removal in flight together would leave the keychain and
    // this view telling different stories; a removal asked while the key's
    // presence is read would be dropped.
    m_toggle->setEnabled(!m_changing);
    m_remove->setEnabled(!m_changing && !m_busy);
    m_field->setEnabled(!m_changing);
    // m_busy covers the presence read as well as a save or removal. The toggle and the field look
    // at m_changing only, so a key can be typed while the presence is still being read.
    m_save->setEnabled(!m_busy && !m_field->text().trimmed().isEmpty());
    m_errorLabel->setText(m_error.value_or(QString()));
    m_errorLabel->setVisible(m_error.has_value());
    Q_EMIT stateChanged();
}

// Callable from outside, so the button's conditions are checked again. The key and the number of
// days are copied now; a later setDays() does not affect this run.
void UsageReportAccessView::save()
{
    const QString key = m_field->text().trimmed();
    if (key.isEmpty() || m_busy)
        return;
    m_busy = true;
    m_changing = true;
    refresh();
    const QPointer<UsageReportAccessView> self(this);
    Async::detach([](QPointer<UsageReportAccessView> view, AIEngine engine, QString secret, int days,
                     Cancellation::Token stop) -> QCoro::Task<void> {
        // The keychain may wait on an unlock prompt: write off this thread.
        std::optional<QString> refused;
        // The failure is carried out in a variable because both outcomes share the steps below,
        // and a catch block may not contain co_await.
        try {
            co_await UsageAccessVault::saveAsync(secret, engine, stop);
        } catch (const BridgeError &error) {
            refused = error.description();
        }
        ExternalUsageStore &store = ExternalUsageStore::shared();
        // After a refused write the store keeps what it has.
        if (!refused)
            store.forget(engine);
        const std::optional<bool> configured = co_await storedNow(engine, stop);
        // No early return when the view is gone, because the report still has to be loaded at the
        // end.
        if (view) {
            view->m_busy = false;
            view->m_changing = false;
            // When the keychain gave no answer, the earlier value stands.
            if (configured)
                view->m_configured = *configured;
            // A refusal leaves the typed key and the open panel in place for another try; success
            // clears the field and folds the panel.
            if (refused) {
                view->m_error = refused;
            } else {
                view->m_error.reset();
                view->m_field->clear();
                view->m_expanded = false;
            }
            view->refresh();
        }
        // Runs after the view has been released, so its buttons do not wait for the report.
        if (!refused)
            co_await store.refresh(engine, days, true);
    }(self, m_provider, key, m_days, Cancellation::Token()));
}

void UsageReportAccessView::removeAccess()
{
    if (m_busy)
        return;
    m_busy = true;
    m_changing = true;
    refresh();
    const QPointer<UsageReportAccessView> self(this);
    Async::detach(
        [](QPointer<UsageReportAccessView> view, AIEngine engine, Cancellation::Token stop) -> QCoro::Task<void> {
            std::optional<QString> refused;
            try {
                co_await UsageAccessVault::removeAsync(engine, stop);
            } catch (const BridgeError &error) {
                refused = error.description();
            }
            // Done before the view is tested, so the store is cleared even if the view was closed
            // meanwhile.
            ExternalUsageStore::shared().forget(engine);
            const std::optional<bool> configured = co_await storedNow(engine, stop);
            if (!view)
                co_return;
            view->m_busy = false;
            view->m_changing = false;
            view->m_configured = configured.value_or(false);
            view->m_error = refused;
            if (!refused)
                view->m_field->clear();
            view->refresh();
        }(self, m_provider, Cancellation::Token()));
}

// Static, so it can run after the view is gone. A stored key gives true, an empty answer gives
// false, and an exception gives no value, which callers can tell apart from false.
QCoro::Task<std::optional<bool>> UsageReportAccessView::storedNow(AIEngine engine, Cancellation::Token token)
{
    // Read back rather than assumed: the keychain's answer is what the next
    // fetch will use.
    try {
        const std::optional<QString> stored = co_await UsageAccessVault::loadAsync(engine, token);
        co_return stored.has_value();
    } catch (...) {
        co_return std::nullopt;
    }
}
