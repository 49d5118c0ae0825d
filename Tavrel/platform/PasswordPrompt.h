#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The dialog that asks the owner for a password on behalf of the system's
// authentication. Main thread only. The widgets layer installs the real
// dialog; tests answer directly.
class PasswordPrompt {
public:
    struct Request {
        QString reason;       // why we ask, from the application
        QString prompt;       // a module's own question; empty for the password itself
        bool echo = false;    // the answer may be shown while typed
        QStringList messages; // the system's information lines so far
        // False while the system only informs (a fingerprint reader waiting
        // for a finger): the lines are shown with "Annuler" alone.
        bool question = true;
    };
    // Receives the typed text, or nothing when the user cancelled or the
    // dialog went away. Called at most once per ask().
    using Answer = std::function<void(std::optional<QByteArray> text)>;

    virtual ~PasswordPrompt() = default;
    // Shows the request (again, for a later prompt or line of the same
    // exchange); a pending answer of an earlier ask() is dropped.
    virtual void ask(const Request &request, Answer answer) = 0;
    // Closes the dialog: the exchange ended or was cancelled.
    virtual void dismiss() = 0;
};
