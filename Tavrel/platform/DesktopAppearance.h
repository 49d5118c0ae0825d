#pragma once

#include <QObject>

#include <optional>

// The desktop's own wish for light or dark windows.
enum class DesktopColorScheme { noPreference, dark, light };

// What the desktop says about the look of applications: its colour-scheme
// preference and whether it wants animations. Both may change while the
// application runs; `changed` is emitted on the main thread when they do.
class DesktopAppearance : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual DesktopColorScheme colorScheme() const = 0;
    // Nothing when the desktop does not say.
    virtual std::optional<bool> animationsEnabled() const = 0;

    // The desktop portal of this session (created on first use; needs a
    // running QCoreApplication).
    static DesktopAppearance &system();

Q_SIGNALS:
    void changed();
};
