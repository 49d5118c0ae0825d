/*
 * Shows the quick-access switch and key as one settings row and passes the user's changes to
 * TavrelQuickAccess. Each handler calls that object and then showState(), which rereads the
 * switch, the key and the error and sets the widgets from them, so a refused key gives way to the
 * stored one. showState() also runs on errorChanged() and keyHeldChanged(), and so may run several
 * times for one change. ChordEdit narrows the stock key editor to a single chord and ends the edit
 * by itself.
 */
#include "Tavrel/services/widgets/TavrelQuickAccessPreference.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/widgets/PlainLabel.h"
#include "Tavrel/services/widgets/TavrelQuickAccess.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Records one chord and ends there. The stock editor keeps recording for a
// second after each key, so the Return that confirms Ctrl+Alt+K became part
// of the key ("Ctrl+Alt+K, Return") while only Ctrl+Alt+K was stored. It
// names the key as the row's label does: the stock editor's names follow
// Qt's translations ("Méta" for Super), not the interface language.
class ChordEdit : public QKeySequenceEdit {
public:
    explicit ChordEdit(const QKeySequence &key) : QKeySequenceEdit(key)
    {
        // The stock editor writes its own text when the sequence changes; this puts our name for
        // the key over it.
        connect(this, &QKeySequenceEdit::keySequenceChanged, this, &ChordEdit::nameKey);
        nameKey();
    }

    void showKey(const QKeySequence &key)
    {
        setKeySequence(key);
        // Called directly because setting the sequence already held emits no change, which would
        // leave the stock text in the field.
        nameKey();
    }

    void nameKey()
    {
        // The inner line edit has no accessor, hence the search among the children; if it is not
        // found, the stock text stays.
        if (auto *field = findChild<QLineEdit *>())
            field->setText(TavrelQuickAccess::keyText(keySequence()));
    }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        const int key = event->key();
        // Shift and the keypad flag are ignored, so the keypad's Enter confirms too. With Ctrl,
        // Alt or Super held, as in Ctrl+Return, the press is recorded as a chord.
        const bool confirming = (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) &&
                                !(event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier));
        if (confirming) {
            // Not a key anyone would choose alone: it ends the editing.
            event->accept();
            clearFocus();
            return;
        }
        QKeySequenceEdit::keyPressEvent(event);
        const bool modifierOnly = key == Qt::Key_Control || key == Qt::Key_Shift || key == Qt::Key_Alt ||
                                  key == Qt::Key_Meta || key == Qt::Key_AltGr || key == Qt::Key_unknown;
        // Ctrl pressed on the way to Ctrl+Alt+K is not a chord yet: wait for the key that
        // completes it.
        if (modifierOnly || keySequence().isEmpty())
            return;
        // Only the first chord is kept, and editingFinished() is emitted here so that keyChosen()
        // runs at once instead of after the stock editor's pause.
        showKey(QKeySequence(keySequence()[0]));
        Q_EMIT editingFinished();
    }
};

} // namespace

TavrelQuickAccessPreference::TavrelQuickAccessPreference(TavrelQuickAccess *quick, QWidget *parent)
    : QWidget(parent), m_quick(quick)
{
    setObjectName(QStringLiteral("TavrelQuickAccessPreference"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *row = new QHBoxLayout;
    m_toggle = new QCheckBox;
    m_toggle->setObjectName(QStringLiteral("quickAccessToggle"));
    row->addWidget(m_toggle);
    row->addStretch(1);
    m_key = new ChordEdit(TavrelQuickAccess::key());
    m_key->setObjectName(QStringLiteral("quickAccessKey"));
    m_key->setMaximumWidth(160);
    row->addWidget(m_key);
    layout->addLayout(row);
    m_error = PlainLabel::caption();
    m_error->setObjectName(QStringLiteral("quickAccessError"));
    layout->addWidget(m_error);
    // Offered where the desktop keeps keys and Tavrel can add its shortcut;
    // added only on this click.
    m_addShortcut = new QPushButton;
    m_addShortcut->setObjectName(QStringLiteral("quickAccessAddShortcut"));
    m_addShortcut->hide();
    auto *offer = new QHBoxLayout;
    offer->addWidget(m_addShortcut);
    offer->addStretch(1);
    layout->addLayout(offer);
    connect(m_addShortcut, &QPushButton::clicked, this, [this] {
        if (m_quick)
            m_quick->addDesktopShortcut();
        showState();
    });

    connect(m_toggle, &QCheckBox::toggled, this, [this](bool on) {
        if (m_quick)
            m_quick->configure(on);
        showState();
    });
    connect(m_key, &QKeySequenceEdit::editingFinished, this, &TavrelQuickAccessPreference::keyChosen);
    // Without a quick-access object the row still shows the stored switch and key, but changes go
    // nowhere and showState() puts the old values back.
    if (m_quick) {
        connect(m_quick, &TavrelQuickAccess::errorChanged, this, &TavrelQuickAccessPreference::showState);
        connect(m_quick, &TavrelQuickAccess::keyHeldChanged, this, &TavrelQuickAccessPreference::showState);
    }
    showState();
}

void TavrelQuickAccessPreference::keyChosen()
{
    const QKeySequence chosen = m_key->keySequence();
    // Cleared before setKey(), whose signals already run showState(): an earlier refusal must not
    // show beside the new key.
    m_refused.reset();
    // An empty choice stores nothing and is not an error; showState() brings the stored key back.
    if (!chosen.isEmpty() && m_quick && !m_quick->setKey(QKeySequence(chosen[0])))
        m_refused = QKeySequence(chosen[0]);
    showState();
}

void TavrelQuickAccessPreference::showState()
{
    {
        // Without the blocker, setChecked() would emit toggled() and call configure() again from
        // inside a refresh.
        const QSignalBlocker blocker(m_toggle);
        m_toggle->setChecked(TavrelQuickAccess::enabled());
    }
    m_toggle->setText(L("Accès rapide avec %@", TavrelQuickAccess::keyText()));
    // The cast holds because the constructor always puts a ChordEdit here; the header knows only
    // the base class, since ChordEdit is local to this file.
    static_cast<ChordEdit *>(m_key)->showKey(TavrelQuickAccess::key());
    m_key->setEnabled(TavrelQuickAccess::enabled());
    std::optional<QString> error = m_quick ? m_quick->error() : std::nullopt;
    // A key just refused was never stored, so error() knows nothing of it; its reason takes the
    // place of any error about the stored key.
    if (m_refused && m_quick) {
        if (const std::optional<TavrelQuickAccess::Refusal> why = m_quick->refusal(*m_refused))
            error = m_quick->refusalText(*m_refused, *why);
    }
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
    const DesktopKeyBindings::Desktop desktop = m_quick ? m_quick->desktop() : DesktopKeyBindings::Desktop::other;
    m_addShortcut->setText(L("Ajouter le raccourci à %@", DesktopKeyBindings::name(desktop)));
    // The same conditions as in addDesktopShortcut(), so a click is not silently ignored, plus
    // one: a key already held needs no offer.
    const bool offered = m_quick && TavrelQuickAccess::enabled() && !m_quick->hotKey().isGrabbed() &&
                         m_quick->hotKey().addsDesktopShortcut() && !m_quick->refusal(TavrelQuickAccess::key());
    m_addShortcut->setVisible(offered);
}
