/*
 * Runs one requested action at a time through the same path: perform() opens a history record,
 * execute() checks cancellation and mode and dispatches, and the outcome closes the record.
 * Consent goes through approveAction(), which tries the mode, remembered rules and earlier reads
 * before approve() shows a dialog. The authorization that was used is left in m_lastAuthorization
 * for perform() to write to the history. Mode, lock and cancellation are checked again after each
 * dialog, because they can change while it is open.
 */
#include "Tavrel/mac/MacTools.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/mac/ApprovalPrompter.h"
#include "Tavrel/mac/InterfaceActions.h"
#include "Tavrel/mac/MacPermissions.h"
#include "Tavrel/mac/RememberedPermissions.h"
#include "Tavrel/mac/TavrelActionHistory.h"
#include "Tavrel/mac/WorkspaceAccess.h"
#include "Tavrel/services/TavrelPrivacy.h"

#include "Tavrel/mac/ScreenCaptureAction.h"

#include <QHash>

#include <cmath>

namespace {

QHash<MacAction, MacTools::ActionHandler> &actionHandlers()
{
    static QHash<MacAction, MacTools::ActionHandler> handlers;
    return handlers;
}

} // namespace

// The default provider asks the shared permissions at each call, so a mode changed during a run
// applies to its next check. The journal is held as a plain pointer and must outlive this object.
MacTools::MacTools(std::optional<QString> root, Cancellation::Token cancellation, bool requireFileConsent,
                   ModeProvider permissionMode, TavrelActionHistory *journal)
    : m_root(std::move(root)), m_cancellation(std::move(cancellation)),
      m_permissionMode(permissionMode ? std::move(permissionMode)
                                      : ModeProvider([] { return MacPermissions::shared().mode(); })),
      m_requireFileConsent(requireFileConsent), m_journal(journal ? journal : &TavrelActionHistory::shared())
{}

bool MacTools::privacyLocked()
{
    return TavrelPrivacy::shared().locked();
}

// The arguments are taken by value because the coroutine can suspend after the caller's own
// objects are gone. A reply does nothing on the computer and leaves no history record.
QCoro::Task<MacToolResult> MacTools::perform(MacAction action, QJsonObject args, QString provider)
{
    if (action == MacAction::reply)
        co_return MacToolResult{};
    // Both fields describe the current action only; without this reset the history could show the
    // consent or ended processes of the previous one.
    m_lastAuthorization = QStringLiteral("none");
    m_commandEndedProcesses = 0;
    // Opened before the lock check, so an attempt made while locked still appears, as cancelled.
    const QUuid record = m_journal->begin(action, provider, TavrelActionHistory::target(action, args));
    if (privacyLocked()) {
        m_journal->finish(record, QStringLiteral("cancelled"), m_lastAuthorization);
        throw CancellationError();
    }
    std::optional<MacToolResult> result;
    try {
        // Every exception closes the record before it travels on. CancellationError is caught
        // first, which keeps a refused file consent from being recorded as a failure.
        result = co_await execute(action, args, provider);
    } catch (const CancellationError &) {
        m_journal->finish(record, QStringLiteral("cancelled"), m_lastAuthorization);
        throw;
    } catch (...) {
        m_journal->finish(record, QStringLiteral("failure"), m_lastAuthorization);
        throw;
    }
    // A command that fails returns normally, so its outcome is read from the text: "Exit: 0\n" at
    // the start is a success, "Exit: 1\n" a failure. Other actions succeed by returning. If a
    // command exits with 0 but one process had to be ended, cutShort wins below and the record
    // says interrupted.
    const bool succeeded = action != MacAction::runCommand || result->text.startsWith(QLatin1String("Exit: 0\n"));
    // A command whose background processes had to be ended did not run as
    // it meant to: the history says it was interrupted.
    const bool cutShort = action == MacAction::runCommand && m_commandEndedProcesses > 0;
    m_journal->finish(record,
                      cutShort    ? QStringLiteral("interrupted")
                      : succeeded ? QStringLiteral("success")
                                  : QStringLiteral("failure"),
                      m_lastAuthorization);
    co_return *result;
}

void MacTools::syncApprovalMemory()
{
    // A permission withdrawn in the settings also withdraws what this run
    // was granted.
    const qint64 revision = qint64(RememberedPermissions::shared().revision());
    // Comparing for any difference is enough: both kinds of run approval are dropped together and
    // the user is asked again where needed.
    if (m_approvalRevision != revision) {
        m_approvedReads.clear();
        m_fileReadsApproved = false;
        m_approvalRevision = revision;
    }
}

QCoro::Task<MacToolResult> MacTools::execute(MacAction action, QJsonObject args, QString provider)
{
    m_cancellation.throwIfCancelled();
    // Must come before dispatch, since the approvals it may clear are consulted by the action's
    // own consent step.
    syncApprovalMemory();
    if (!m_permissionMode().allows(action))
        throw BridgeError(L("Le mode Lecture seule ne permet pas cette action."));
    switch (action) {
    case MacAction::reply:
        co_return MacToolResult{};
    case MacAction::listFiles:
        co_return co_await listFiles(std::move(args), std::move(provider));
    case MacAction::readFile:
        co_return co_await readFile(std::move(args), std::move(provider));
    case MacAction::writeFile:
        co_return co_await writeFile(std::move(args), std::move(provider));
    case MacAction::runCommand:
        co_return co_await runCommand(std::move(args), std::move(provider));
    case MacAction::homeStatus:
        co_return co_await homeStatus(std::move(args), std::move(provider));
    case MacAction::homeAction:
        co_return co_await homeAction(std::move(args), std::move(provider));
    case MacAction::inspectApp:
        co_return co_await InterfaceActions::inspectApp(m_interface, std::move(args), interfaceContext(provider));
    case MacAction::click:
        co_return co_await InterfaceActions::click(m_interface, std::move(args), interfaceContext(provider));
    case MacAction::clickPoint:
        co_return co_await InterfaceActions::clickPoint(m_interface, std::move(args), interfaceContext(provider));
    case MacAction::scroll:
        co_return co_await InterfaceActions::scroll(m_interface, std::move(args), interfaceContext(provider));
    case MacAction::typeText:
        co_return co_await InterfaceActions::typeText(m_interface, std::move(args), interfaceContext(provider));
    case MacAction::key:
        co_return co_await InterfaceActions::key(m_interface, std::move(args), interfaceContext(provider));
    case MacAction::screenshot:
        co_return co_await ScreenCaptureAction::screenshot(m_interface, interfaceContext(provider));
    default:
        break;
    }
    // value() hands back a copy, so the callable stays alive in this frame even if the table entry
    // is replaced while its task is suspended.
    const ActionHandler handler = actionHandlers().value(action);
    if (!handler)
        throw BridgeError(L("Cette action n’est pas disponible sur cet ordinateur."));
    // A named task: g++ 12 loses temporaries written inside co_await.
    QCoro::Task<MacToolResult> handled = handler(*this, std::move(args), std::move(provider));
    co_return co_await std::move(handled);
}

// The table is shared by all instances, and an empty handler removes the entry. It is consulted
// only for actions without their own case in execute(), so registering one for readFile has no
// effect.
void MacTools::setActionHandler(MacAction action, ActionHandler handler)
{
    if (handler)
        actionHandlers().insert(action, std::move(handler));
    else
        actionHandlers().remove(action);
}

QString MacTools::workingRoot() const
{
    if (!m_root || m_root->isEmpty())
        throw BridgeError(L("Choisissez un dossier dans les réglages des actions sur l’ordinateur."));
    return *m_root;
}

QCoro::Task<bool> MacTools::approveAction(MacAction action, QString title, QString details,
                                          std::optional<Preview> preview,
                                          std::optional<RememberedPermission> similarRule)
{
    // The mode is copied so that the tests before the dialog agree with each other; after the
    // dialog the provider is asked again.
    const MacPermissionMode mode = m_permissionMode();
    if (!mode.allows(action) || m_cancellation.isCancelled() || privacyLocked())
        co_return false;
    // readOnly can pass without a dialog because allows() has already limited it to read actions.
    // In confirmChanges, listApps is recorded as automatic, while other actions go on to the
    // checks below.
    if (mode == MacPermissionMode::fullAccess || mode == MacPermissionMode::readOnly || action == MacAction::listApps) {
        m_lastAuthorization = action == MacAction::listApps ? QStringLiteral("automatic") : mode.rawValue();
        co_return true;
    }
    RememberedPermissions &remembered = RememberedPermissions::shared();
    if (similarRule && remembered.allows(*similarRule)) {
        m_lastAuthorization = QStringLiteral("remembered");
        co_return true;
    }
    // The details are part of the key, so approving one read does not cover the same action with
    // different details. Only reads are kept; a change is asked for each time unless a remembered
    // rule covers it.
    const QString key = action.rawValue() + QLatin1Char('|') + details;
    if (action.isReadAction() && m_approvedReads.contains(key)) {
        m_lastAuthorization = QStringLiteral("session");
        co_return true;
    }
    const bool approved =
        co_await approve(title, details, preview, std::nullopt, similarRule, m_cancellation, m_conversation);
    // The dialog left the main thread free: the mode, the lock or the run
    // may have changed meanwhile, and they win over the answer.
    if (!m_permissionMode().allows(action) || m_cancellation.isCancelled() || privacyLocked())
        co_return false;
    if (approved) {
        if (action.isReadAction())
            m_approvedReads.insert(key);
        // approve() returns only yes or no, so the rule store is asked whether the similar rule
        // now holds. On a refusal the field keeps the value it had, which is none at the start of
        // an action.
        m_lastAuthorization = similarRule && RememberedPermissions::shared().allows(*similarRule)
                                  ? QStringLiteral("remembered")
                                  : QStringLiteral("once");
    }
    co_return approved;
}

QCoro::Task<void> MacTools::authorizeFiles(QString provider)
{
    // An earlier approval in this run is recorded as session; when consent is not required and
    // none was given, the mode's raw value is recorded instead.
    if (!m_requireFileConsent || m_fileReadsApproved) {
        m_lastAuthorization = m_fileReadsApproved ? QStringLiteral("session") : m_permissionMode().rawValue();
        co_return;
    }
    // Throws when no folder is chosen, before the user is shown any dialog.
    const QString folder = workingRoot();
    const QString title = L("Autoriser la lecture de fichiers");
    const QString details =
        L("Dossier : %@\nMoteur : %@\nLes fichiers lus et les résultats des outils seront transmis à "
          "ce moteur. Chaque modification et interaction sera proposée avant exécution.",
          folder, provider);
    // The rule uses the canonical folder while the dialog shows the path as configured. It also
    // carries the provider, since consent covers sending content to that engine.
    const RememberedPermission rule =
        RememberedPermission::rule(QStringLiteral("readFiles"), WorkspaceAccess::canonical(folder), provider,
                                   L("Lire les fichiers de %@", folder));
    // Named: g++ 12 leaks a task written inside co_await in a condition.
    auto approvalTask = approveAction(MacAction::readFile, title, details, std::nullopt, rule);
    const bool approved = co_await std::move(approvalTask);
    if (!approved)
        throw CancellationError();
    // Set only after a yes; it spares later reads the dialog until syncApprovalMemory() sees a new
    // revision.
    m_fileReadsApproved = true;
}

std::optional<RememberedPermission> MacTools::appControlRule(const QString &provider) const
{
    return m_interface.controlRule(provider);
}

// Routes the consent of interface actions through approveAction(), so they follow the same mode,
// rules and session memory as the others. The callback captures this object, which must outlive
// every use of the context.
InterfaceContext MacTools::interfaceContext(const QString &provider)
{
    InterfaceContext context;
    context.provider = provider;
    // Not a coroutine itself: the task it returns must not refer to it.
    context.approve = [this](MacAction action, QString title, QString details,
                             std::optional<RememberedPermission> similarRule) {
        return approveAction(action, std::move(title), std::move(details), std::nullopt, std::move(similarRule));
    };
    context.privacyLocked = &MacTools::privacyLocked;
    context.cancellation = m_cancellation;
    return context;
}

// Uses no instance state, which lets MacPermissions ask through it as well. A lock, a missing
// prompter, a missing answer or a cancellation all come back as false, so callers need to handle
// only yes and no.
QCoro::Task<bool> MacTools::approve(QString title, QString details, std::optional<Preview> preview,
                                    std::optional<QString> approvalButton,
                                    std::optional<RememberedPermission> similarRule, Cancellation::Token cancellation,
                                    QString conversation)
{
    if (privacyLocked())
        co_return false;
    ApprovalPrompter *prompter = ApprovalPrompter::current();
    if (!prompter)
        co_return false;
    ApprovalRequest request;
    request.title = title;
    request.details = details;
    if (preview) {
        request.preview = std::pair(preview->before, preview->after);
        request.previewNote = preview->note;
    }
    request.conversation = conversation;
    request.approvalButton = approvalButton.value_or(L("Autoriser une fois"));
    if (similarRule) {
        request.scope = L("Portée : %@ · %@. Vous pourrez retirer cette autorisation dans Paramètres → Permissions.",
                          similarRule->label, similarRule->provider);
    }
    RememberedPermissions &remembered = RememberedPermissions::shared();
    // Taken before the dialog opens: if it is 7 here and 8 when the user approves similar actions,
    // the answer is refused. Approving once does not depend on it.
    const quint64 revision = remembered.revision();
    const std::optional<ApprovalResponse> response = co_await prompter->ask(request, cancellation);
    if (!response || cancellation.isCancelled() || privacyLocked())
        co_return false;
    if (response->button == ApprovalResponse::Button::approveSimilar) {
        // A withdrawal while the dialog was open must not be overridden.
        if (!similarRule || remembered.revision() != revision)
            co_return false;
        try {
            remembered.grant(*similarRule, response->rememberPermanently);
        } catch (const std::exception &) {
            // Still approved; without the stored rule it counts as once.
        }
        co_return true;
    }
    // Any remaining button counts as a refusal.
    co_return response->button == ApprovalResponse::Button::approveOnce;
}

bool MacTools::accessibilityAllowed()
{
    return InterfaceActions::accessibilityAllowed();
}

bool MacTools::screenAllowed()
{
    return InterfaceActions::screenAllowed();
}

void MacTools::requestAccessibility()
{
    InterfaceActions::requestAccessibility();
}

void MacTools::requestScreen()
{
    // Nothing to ask on this desktop: X11 lets every client capture the
    // screen and Wayland keeps capture to the compositor, whatever we ask.
}

// An absent key yields an undefined value, so it fails like a value of another type or an empty
// string, with an error naming the key.
QString MacTools::string(const QString &key, const QJsonObject &args)
{
    const QJsonValue value = args.value(key);
    if (!value.isString() || value.toString().isEmpty())
        throw BridgeError(L("Argument manquant : %@", key));
    return value.toString();
}

// Unlike string(), an empty string is returned as it is; only an absent or non-string value gives
// nullopt.
std::optional<QString> MacTools::optionalString(const QString &key, const QJsonObject &args)
{
    const QJsonValue value = args.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<qint64> MacTools::integer(const QString &key, const QJsonObject &args)
{
    const QJsonValue value = args.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // 3.0 gives 3, while 3.5 is rejected because its truncation differs. The bounds lie just
    // inside the qint64 range of about 9.22e18, as converting a double outside it is undefined.
    // Passing through double means integers beyond 2^53 may be rounded.
    if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18 || std::trunc(number) != number)
        return std::nullopt;
    return qint64(number);
}

// Keeps fractions and applies no range check, so limits are up to the caller.
std::optional<double> MacTools::number(const QString &key, const QJsonObject &args)
{
    const QJsonValue value = args.value(key);
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}
