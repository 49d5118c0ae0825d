#pragma once

#include <QObject>
#include <QString>

// The user's choice of control sizes, the preference "touchLayout":
// "automatic" (the default: large when a touch screen is attached),
// "always" or "compact". Any other stored text means compact. Every window
// follows `changed`, so a choice applies to all open windows at once. Main
// thread only.
class TavrelTouchChoice : public QObject {
    Q_OBJECT
public:
    static TavrelTouchChoice &shared();
    static const QString &preferenceKey();

    // The stored text ("automatic" when absent).
    QString preference() const;
    void setPreference(const QString &value);

    // Whether the large sizes apply under `preference` with or without a
    // touch-capable screen.
    static bool enabled(const QString &preference, bool capable);

Q_SIGNALS:
    void changed();

private:
    TavrelTouchChoice() = default;
};
