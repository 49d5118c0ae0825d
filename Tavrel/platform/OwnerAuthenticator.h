#pragma once

#include <QCoroTask>
#include <QString>

// Proves that the person at the computer is the owner of the session (the
// session user's password or fingerprint, through PAM). Main thread only;
// the exchange itself may run elsewhere and may show a dialog.
class OwnerAuthenticator {
public:
    // A result nobody set (the zero value) must never open anything: it
    // reads as refused.
    enum class Result {
        refused,     // a wrong password, an expired account, too many tries
        cancelled,   // the user closed the dialog, cancel() was called, or
                     // the exchange outlived its deadline
        unavailable, // no way to ask on this system (no PAM service, no user)
        authenticated,
    };

    virtual ~OwnerAuthenticator() = default;
    // Asks the owner; `reason` says why. Never throws.
    virtual QCoro::Task<Result> authenticate(QString reason) = 0;
    // Ends the running exchange at once: its dialog closes and it yields
    // `cancelled`. Nothing when none runs.
    virtual void cancel() = 0;
};
