#pragma once

#include "Tavrel/shell/TavrelColorScheme.h"

#include <QObject>
#include <QPalette>
#include <QString>

#include <functional>

class QStyle;

// Keeps the application's palette in step with the appearance. A forced
// choice, or a desktop scheme the desktop's own palette does not show
// (Qt 6.4 cannot ask the platform for a dark palette), installs the Fusion
// style with our palette of that scheme; otherwise the desktop's own style
// and palette stay.
class TavrelApplicationStyle : public QObject {
    Q_OBJECT
public:
    // Call once after the QApplication exists, before windows are shown.
    static void install();
    static bool installed();

    // Wraps the current style and every style set later (the touch layout's
    // taller metrics); the wrapper owns the base it is given.
    using StyleWrapper = std::function<QStyle *(QStyle *base)>;
    static void setStyleWrapper(StyleWrapper wrapper);

    // Whether the scheme needs our palette rather than the desktop's.
    static bool forces(bool choiceForced, TavrelColorScheme scheme, TavrelColorScheme desktopPaletteScheme);

private:
    TavrelApplicationStyle();
    void apply();

    QString m_originalStyle;
    QPalette m_originalPalette;
    TavrelColorScheme m_originalScheme = TavrelColorScheme::light;
    bool m_forced = false;
    TavrelColorScheme m_applied = TavrelColorScheme::light;
};
