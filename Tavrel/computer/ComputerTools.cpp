/*
 * Takes each requested action through one path: perform opens a journal record, execute checks
 * cancellation and mode and picks the code to run, and that code calls back into approveAction or
 * authorizeFiles where it needs consent. Consent is sought in the mode, the remembered rules and
 * this run's own memory before a dialog opens. The approval steps leave their verdict in
 * m_lastAuthorization, which perform writes into the record at the end. Waiting on a dialog lets
 * other main-thread work run, so mode, lock and cancellation are tested again afterwards.
 */
#include "Tavrel/computer/ComputerTools.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/computer/ApprovalPrompter.h"
#include "Tavrel/computer/InterfaceActions.h"
#include "Tavrel/computer/ComputerPermissions.h"
#include "Tavrel/computer/RememberedPermissions.h"
#include "Tavrel/computer/TavrelActionHistory.h"
#include "Tavrel/computer/WorkspaceAccess.h"
#include "Tavrel/services/TavrelPrivacy.h"

#include "Tavrel/computer/ScreenCaptureAction.h"

#include <QHash>

#include <cmath>

namespace {

// A local static is built on first use, so handlers can be installed even during static
// initialisation. The table is shared by all ComputerTools objects of the process.
QHash<ComputerAction, ComputerTools::ActionHandler> &actionHandlers()
{
    static QHash<ComputerAction, ComputerTools::ActionHandler> handlers;
    return handlers;
}

} // namespace

// Without a provider, the default asks the shared mode at each call, so a change in the settings
// takes effect in the middle of a run. The journal is held as a plain pointer and must outlive
// this object.
ComputerTools::ComputerTools(std::optional<QString> root, Cancellation::Token cancellation, bool requireFileConsent,
                   ModeProvider permissionMode, TavrelActionHistory *journal)
    : m_root(std::move(root)), m_cancellation(std::move(cancellation)),
      m_permissionMode(permissionMode ? std::move(permissionMode)
                                      : ModeProvider([] { return ComputerPermissions::shared().mode(); })),
      m_requireFileConsent(requireFileConsent), m_journal(journal ? journal : &TavrelActionHistory::shared())
{}

// Reads the live state; a value kept across a co_await could be stale, so callers ask again.
bool ComputerTools::privacyLocked()
{
    return TavrelPrivacy::shared().locked();
}

QCoro::Task<ComputerToolResult> ComputerTools::perform(ComputerAction action, QJsonObject args, QString provider)
{
    // Returns before anything is reset or journaled, so the authorisation word of the previous
    // action stays in place.
    if (action == ComputerAction::reply)
        co_return ComputerToolResult{};
    // Reset first, so an action that fails before any approval is recorded with "none" and not
    // with the word of the action before it.
    m_lastAuthorization = QStringLiteral("none");
    m_commandEndedProcesses = 0;
    const QUuid record = m_journal->begin(action, provider, TavrelActionHistory::target(action, args));
    // Tested after begin, so an action refused by the lock still leaves a record, closed as
    // cancelled.
    if (privacyLocked()) {
        m_journal->finish(record, QStringLiteral("cancelled"), m_lastAuthorization);
        throw CancellationError();
    }
    std::optional<ComputerToolResult> result;
    try {
        result = co_await execute(action, args, provider);
    } catch (const CancellationError &) {
        // Handlers throw CancellationError when the user refuses, so a refusal and a stopped run
        // are both recorded as cancelled, not as failures.
        m_journal->finish(record, QStringLiteral("cancelled"), m_lastAuthorization);
        throw;
    } catch (...) {
        m_journal->finish(record, QStringLiteral("failure"), m_lastAuthorization);
        throw;
    }
    // Only a report whose first line is exactly "Exit: 0" counts as success. "Exit: 1" is
    // journaled as a failure, yet the report is still returned to the caller.
    const bool succeeded = action != ComputerAction::runCommand || result->text.startsWith(QLatin1String("Exit: 0\n"));
    // A command whose background processes had to be ended did not run as
    // it meant to: the history says it was interrupted, and how many ended.
    const bool cutShort = action == ComputerAction::runCommand && m_commandEndedProcesses > 0;
    // The interruption wins over the exit code: "Exit: 0" with two ended processes is recorded as
    // "interrupted" with the count 2.
    m_journal->finish(record,
                      cutShort    ? QStringLiteral("interrupted")
                      : succeeded ? QStringLiteral("success")
                                  : QStringLiteral("failure"),
                      m_lastAuthorization, cutShort ? std::optional<int>(m_commandEndedProcesses) : std::nullopt);
    // Always set here, since both catch blocks rethrow.
    co_return *result;
}

void ComputerTools::syncApprovalMemory()
{
    // A permission withdrawn in the settings also withdraws what this run
    // was granted.
    const qint64 revision = qint64(RememberedPermissions::shared().revision());
    // Compares for any difference, not for a higher number. The initial -1 makes the first call
    // normally just take over the current revision, with nothing yet to forget.
    if (m_approvalRevision != revision) {
        m_approvedReads.clear();
        m_fileReadsApproved = false;
        m_approvalRevision = revision;
    }
}

QCoro::Task<ComputerToolResult> ComputerTools::execute(ComputerAction action, QJsonObject args, QString provider)
{
    // Comes before the mode check, so a stopped run ends with CancellationError and not with the
    // message about the mode.
    m_cancellation.throwIfCancelled();
    syncApprovalMemory();
    // Throws with an explanation, whereas approveAction, which tests the mode again later, only
    // answers false.
    if (!m_permissionMode().allows(action))
        throw BridgeError(L("Le mode Lecture seule ne permet pas cette action."));
    switch (action) {
    case ComputerAction::reply:
        co_return ComputerToolResult{};
    case ComputerAction::listFiles:
        co_return co_await listFiles(std::move(args), std::move(provider));
    case ComputerAction::readFile:
        co_return co_await readFile(std::move(args), std::move(provider));
    case ComputerAction::writeFile:
        co_return co_await writeFile(std::move(args), std::move(provider));
    case ComputerAction::runCommand:
        co_return co_await runCommand(std::move(args), std::move(provider));
    case ComputerAction::homeStatus:
        co_return co_await homeStatus(std::move(args), std::move(provider));
    case ComputerAction::homeAction:
        co_return co_await homeAction(std::move(args), std::move(provider));
    case ComputerAction::inspectApp:
        // The interface actions and the screenshot all receive the same m_interface, so what one
        // of them stores there is available to the next in this run.
        co_return co_await InterfaceActions::inspectApp(m_interface, std::move(args), interfaceContext(provider));
    case ComputerAction::click:
        co_return co_await InterfaceActions::click(m_interface, std::move(args), interfaceContext(provider));
    case ComputerAction::clickPoint:
        co_return co_await InterfaceActions::clickPoint(m_interface, std::move(args), interfaceContext(provider));
    case ComputerAction::scroll:
        co_return co_await InterfaceActions::scroll(m_interface, std::move(args), interfaceContext(provider));
    case ComputerAction::typeText:
        co_return co_await InterfaceActions::typeText(m_interface, std::move(args), interfaceContext(provider));
    case ComputerAction::key:
        co_return co_await InterfaceActions::key(m_interface, std::move(args), interfaceContext(provider));
    case ComputerAction::screenshot:
        co_return co_await ScreenCaptureAction::screenshot(m_interface, interfaceContext(provider));
    default:
        break;
    }
    // Copied out of the table, so replacing or removing the entry while the action is suspended
    // does not destroy the function being run. An unknown action yields an empty function.
    const ActionHandler handler = actionHandlers().value(action);
    if (!handler)
        throw BridgeError(L("Cette action n’est pas disponible sur cet ordinateur."));
    // A named task: g++ 12 loses temporaries written inside co_await.
    QCoro::Task<ComputerToolResult> handled = handler(*this, std::move(args), std::move(provider));
    co_return co_await std::move(handled);
}

// An empty handler uninstalls the action, so the table never holds an entry that cannot be called.
void ComputerTools::setActionHandler(ComputerAction action, ActionHandler handler)
{
    if (handler)
        actionHandlers().insert(action, std::move(handler));
    else
        actionHandlers().remove(action);
}

// No folder and an empty folder name are treated alike. The returned copy stays valid across a
// co_await.
QString ComputerTools::workingRoot() const
{
    if (!m_root || m_root->isEmpty())
        throw BridgeError(L("Choisissez un dossier dans les réglages des actions sur l’ordinateur."));
    return *m_root;
}

// The order matters: refusals come first, then the mode, the remembered rules and this run's
// approved reads, and the dialog last. The authorisation word is set only when the answer is yes;
// a refusal leaves the earlier one.
QCoro::Task<bool> ComputerTools::approveAction(ComputerAction action, QString title, QString details,
                                          std::optional<Preview> preview,
                                          std::optional<RememberedPermission> similarRule)
{
    const ComputerPermissionMode mode = m_permissionMode();
    if (!mode.allows(action) || m_cancellation.isCancelled() || privacyLocked())
        co_return false;
    // Read-only mode can approve without asking because the allows() test above has already turned
    // away whatever that mode forbids.
    if (mode == ComputerPermissionMode::fullAccess || mode == ComputerPermissionMode::readOnly || action == ComputerAction::listApps) {
        m_lastAuthorization = action == ComputerAction::listApps ? QStringLiteral("automatic") : mode.rawValue();
        co_return true;
    }
    RememberedPermissions &remembered = RememberedPermissions::shared();
    if (similarRule && remembered.allows(*similarRule)) {
        m_lastAuthorization = QStringLiteral("remembered");
        co_return true;
    }
    // The full details text is part of the key, so a read approved for one wording is asked again
    // when the details change. For homeStatus the details name the provider, so another provider
    // means a new question.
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
        // Other actions are not kept, so approving one of them once does not cover its repetition.
        if (action.isReadAction())
            m_approvedReads.insert(key);
        // Looks in the store instead of relying on the button pressed: approve also answers true
        // when storing the rule failed, and the word is then "once".
        m_lastAuthorization = similarRule && RememberedPermissions::shared().allows(*similarRule)
                                  ? QStringLiteral("remembered")
                                  : QStringLiteral("once");
    }
    co_return approved;
}

// One consent per run covers both listing and reading, since both ask here under readFile. Throws
// CancellationError on refusal, so callers need no check of their own.
QCoro::Task<void> ComputerTools::authorizeFiles(QString provider)
{
    // After an approval the word is "session"; when no consent is required it is the name of the
    // current mode.
    if (!m_requireFileConsent || m_fileReadsApproved) {
        m_lastAuthorization = m_fileReadsApproved ? QStringLiteral("session") : m_permissionMode().rawValue();
        co_return;
    }
    const QString folder = workingRoot();
    const QString title = L("Autoriser la lecture de fichiers");
    const QString details =
        L("Dossier : %@\nMoteur : %@\nLes fichiers lus et les résultats des outils seront transmis à "
          "ce moteur. Chaque modification et interaction sera proposée avant exécution.",
          folder, provider);
    // The rule uses the canonical folder, while the dialog and the label show the folder as the
    // user chose it.
    const RememberedPermission rule =
        RememberedPermission::rule(QStringLiteral("readFiles"), WorkspaceAccess::canonical(folder), provider,
                                   L("Lire les fichiers de %@", folder));
    // Named: g++ 12 leaks a task written inside co_await in a condition.
    auto approvalTask = approveAction(ComputerAction::readFile, title, details, std::nullopt, rule);
    const bool approved = co_await std::move(approvalTask);
    if (!approved)
        throw CancellationError();
    // Set only after a yes, so a refusal leaves the next file action asking again.
    // syncApprovalMemory clears it when the permission revision changes.
    m_fileReadsApproved = true;
}

std::optional<RememberedPermission> ComputerTools::appControlRule(const QString &provider) const
{
    return m_interface.controlRule(provider);
}

// The approve function captures this object, so the context and any copy of it must not be used
// after the ComputerTools is gone.
InterfaceContext ComputerTools::interfaceContext(const QString &provider)
{
    InterfaceContext context;
    context.provider = provider;
    // Not a coroutine itself: the task it returns must not refer to it.
    context.approve = [this](ComputerAction action, QString title, QString details,
                             std::optional<RememberedPermission> similarRule) {
        return approveAction(action, std::move(title), std::move(details), std::nullopt, std::move(similarRule));
    };
    context.privacyLocked = &ComputerTools::privacyLocked;
    context.cancellation = m_cancellation;
    return context;
}

// Static, so it can ask without a run; it touches neither the run's memory nor its authorisation
// word, which approveAction handles.
QCoro::Task<bool> ComputerTools::approve(QString title, QString details, std::optional<Preview> preview,
                                    std::optional<QString> approvalButton,
                                    std::optional<RememberedPermission> similarRule, Cancellation::Token cancellation,
                                    QString conversation)
{
    if (privacyLocked())
        co_return false;
    // With no prompter nobody can answer, and that counts as a refusal.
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
    // The scope line appears only when there is a rule to store, and tells the user what a similar
    // approval would cover.
    if (similarRule) {
        request.scope = L("Portée : %@ · %@. Vous pourrez retirer cette autorisation dans Paramètres → Permissions.",
                          similarRule->label, similarRule->provider);
    }
    RememberedPermissions &remembered = RememberedPermissions::shared();
    // Taken before the dialog opens, to be compared once the answer is in.
    const quint64 revision = remembered.revision();
    const std::optional<ApprovalResponse> response = co_await prompter->ask(request, cancellation);
    // An answer that arrives after a cancellation or under the privacy lock is dropped, even if it
    // was a yes.
    if (!response || cancellation.isCancelled() || privacyLocked())
        co_return false;
    // Choosing similar requests without a rule is a refusal; it is not downgraded to a single
    // approval.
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
    // Whatever button remains besides a single approval counts as a refusal.
    co_return response->button == ApprovalResponse::Button::approveOnce;
}

bool ComputerTools::accessibilityAllowed()
{
    return InterfaceActions::accessibilityAllowed();
}

bool ComputerTools::screenAllowed()
{
    return InterfaceActions::screenAllowed();
}

void ComputerTools::requestAccessibility()
{
    InterfaceActions::requestAccessibility();
}

void ComputerTools::requestScreen()
{
    // Nothing to ask on this desktop: X11 lets every client capture the
    // screen and Wayland keeps capture to the compositor, whatever we ask.
}

// A missing key reads as an undefined value, so absent, wrongly typed and empty arguments all end
// in the same error, which names the key.
QString ComputerTools::string(const QString &key, const QJsonObject &args)
{
    const QJsonValue value = args.value(key);
    if (!value.isString() || value.toString().isEmpty())
        throw BridgeError(L("Argument manquant : %@", key));
    return value.toString();
}

std::optional<QString> ComputerTools::optionalString(const QString &key, const QJsonObject &args)
{
    const QJsonValue value = args.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<qint64> ComputerTools::integer(const QString &key, const QJsonObject &args)
{
    const QJsonValue value = args.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The bounds lie just inside the 64-bit range, about 9.22e18, so the cast below is always
    // defined. 3.5 is dropped because its truncation, 3, differs from it.
    if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18 || std::trunc(number) != number)
        return std::nullopt;
    return qint64(number);
}

// Keeps fractions such as 0.5, which integer() would drop; a number written as a string gives
// nothing.
std::optional<double> ComputerTools::number(const QString &key, const QJsonObject &args)
{
    const QJsonValue value = args.value(key);
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}
