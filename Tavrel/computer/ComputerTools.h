#pragma once

#include "Tavrel/computer/InterfaceContext.h"
#include "Tavrel/computer/InterfaceState.h"
#include "Tavrel/computer/ComputerAction.h"
#include "Tavrel/computer/ComputerPermissionMode.h"
#include "Tavrel/computer/ComputerToolResult.h"
#include "Tavrel/computer/RememberedPermission.h"
#include "Tavrel/platform/Cancellation.h"

#include <QJsonObject>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <utility>

class TavrelActionHistory;

// The executor of one action run on the user's computer: every action but
// "reply" is journaled when it starts and ends, refused while the privacy
// lock is on, checked against the permission mode, and approved by the user
// where the gate says so. One object per run, main thread only.
class ComputerTools {
public:
    using ModeProvider = std::function<ComputerPermissionMode()>;
    // A file change as the approval shows it.
    struct Preview {
        QString before;
        QString after;
        // Said whole in place of `before` when it cannot be shown.
        std::optional<QString> note;
    };
    // Carries out one action of a family that is installed from outside
    // (the application and web actions).
    using ActionHandler =
        std::function<QCoro::Task<ComputerToolResult>(ComputerTools &tools, QJsonObject args, QString provider)>;

    // `root`: the working folder, none when the user chose none.
    // `cancellation`: the run's; a refusal or the lock also ends the run.
    // `permissionMode`: asked afresh at every decision (default: the
    // shared mode). `journal`: default the shared one.
    explicit ComputerTools(std::optional<QString> root, Cancellation::Token cancellation = {},
                      bool requireFileConsent = true, ModeProvider permissionMode = {},
                      TavrelActionHistory *journal = nullptr);

    // Returns the action's result (a failed command is a result, not an
    // error); throws the action's error or CancellationError.
    QCoro::Task<ComputerToolResult> perform(ComputerAction action, QJsonObject args, QString provider);

    // The approval dialog. False at once while the privacy lock is on, when
    // no prompter (no window) is there, when cancelled, or when the user
    // refuses. "Autoriser les demandes similaires" stores `similarRule`
    // unless a permission was withdrawn while the dialog was open.
    // `conversation` names the conversation the dialog asks for.
    static QCoro::Task<bool> approve(QString title, QString details, std::optional<Preview> preview,
                                     std::optional<QString> approvalButton,
                                     std::optional<RememberedPermission> similarRule,
                                     Cancellation::Token cancellation = {}, QString conversation = {});

    // What the desktop session lets actions do to other applications.
    static bool accessibilityAllowed();
    static bool screenAllowed();
    static void requestAccessibility();
    static void requestScreen();

    // Installs the executor of an action family; an action without one
    // fails with "Cette action n’est pas disponible sur cet ordinateur.".
    static void setActionHandler(ComputerAction action, ActionHandler handler);

    // Used by the actions.
    QString workingRoot() const;
    QCoro::Task<void> authorizeFiles(QString provider);
    QCoro::Task<bool> approveAction(ComputerAction action, QString title, QString details, std::optional<Preview> preview,
                                    std::optional<RememberedPermission> similarRule);
    // The conversation this run acts for, named in its approval dialogs.
    void setConversation(QString title) { m_conversation = std::move(title); }
    std::optional<RememberedPermission> appControlRule(const QString &provider) const;
    Cancellation::Token cancellation() const { return m_cancellation; }
    static bool privacyLocked();

    // The application the interface actions address, its numbered elements
    // and the times of the last inspection and screenshot.
    InterfaceState &interfaceState() { return m_interface; }

    const std::optional<QString> &root() const { return m_root; }
    bool fileReadsApproved() const { return m_fileReadsApproved; }
    const QString &lastAuthorization() const { return m_lastAuthorization; }
    void setLastAuthorization(const QString &word) { m_lastAuthorization = word; }

    // Argument readers shared by every action.
    // A non-empty JSON string, else BridgeError "Argument manquant : %@".
    static QString string(const QString &key, const QJsonObject &args);
    // Any JSON string (the empty one included); nothing for other types.
    static std::optional<QString> optionalString(const QString &key, const QJsonObject &args);
    // A JSON number that is exactly a 64-bit integer (3 and 3.0, not 3.5).
    static std::optional<qint64> integer(const QString &key, const QJsonObject &args);
    static std::optional<double> number(const QString &key, const QJsonObject &args);

private:
    QCoro::Task<ComputerToolResult> execute(ComputerAction action, QJsonObject args, QString provider);
    void syncApprovalMemory();

    // Defined in ComputerTools+Files.cpp and ComputerTools+Home.cpp.
    QCoro::Task<ComputerToolResult> listFiles(QJsonObject args, QString provider);
    QCoro::Task<ComputerToolResult> readFile(QJsonObject args, QString provider);
    QCoro::Task<ComputerToolResult> writeFile(QJsonObject args, QString provider);
    QCoro::Task<ComputerToolResult> runCommand(QJsonObject args, QString provider);
    QCoro::Task<ComputerToolResult> homeStatus(QJsonObject args, QString provider);
    QCoro::Task<ComputerToolResult> homeAction(QJsonObject args, QString provider);
    InterfaceContext interfaceContext(const QString &provider);

    std::optional<QString> m_root;
    QString m_conversation;
    Cancellation::Token m_cancellation;
    ModeProvider m_permissionMode;
    bool m_requireFileConsent;
    bool m_fileReadsApproved = false;
    QSet<QString> m_approvedReads;
    qint64 m_approvalRevision = -1;
    QString m_lastAuthorization = QStringLiteral("none");
    // Processes the last command left running, ended with its run.
    int m_commandEndedProcesses = 0;
    TavrelActionHistory *m_journal;
    InterfaceState m_interface;
};
