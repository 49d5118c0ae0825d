/*
 * Ties a checkbox both ways to the shared appearance: toggling writes the setting, and the changed
 * signal realigns the box.
 */
#include "Tavrel/shell/widgets/PointerPreference.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/TavrelAppearance.h"

PointerPreference::PointerPreference(QWidget *parent) : QCheckBox(L("Effet du pointeur"), parent)
{
    TavrelAppearance &appearance = TavrelAppearance::shared();
    setChecked(appearance.pointerEffect());
    connect(this, &QCheckBox::toggled, this, [](bool on) { TavrelAppearance::shared().setPointerEffect(on); });
    connect(&appearance, &TavrelAppearance::changed, this, [this] {
        const bool on = TavrelAppearance::shared().pointerEffect();
        if (isChecked() != on) {
            // Unblocked, setChecked() would emit toggled and write back the value just read.
            const QSignalBlocker block(this);
            setChecked(on);
        }
    });
}
