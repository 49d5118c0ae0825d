/*
 * Holds one global key while quick access is on and shows a floating question panel when the key,
 * a link or a caller asks for it. A change of the key or of the switch ends in configure(), which
 * saves the switch, clears the last problem, releases the old key and grabs again. What went wrong
 * is kept as a Problem, and error() turns it into a sentence when read. The key, show() and
 * showFromLink() meet in present(), which does nothing until attach() has given a store. The
 * switch and the key live in the preferences, not in members, so the static readers and the object
 * agree.
 */
#include "Tavrel/services/widgets/TavrelQuickAccess.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/WindowActivation.h"
#include "Tavrel/platform/widgets/TaskbarPresence.h"
#include "Tavrel/services/QuickAccessLink.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/TavrelQuickConversation.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace {

const QString enabledKey = QStringLiteral("quickAccessEnabled");
const QString shortcutKey = QStringLiteral("quickAccessShortcut");

// Hands out a reference to the slot itself, so the constructor and the destructor can assign
// through it.
TavrelQuickAccess *&installed()
{
    static TavrelQuickAccess *instance = nullptr;
    return instance;
}

} // namespace

TavrelQuickAccess::TavrelQuickAccess(std::unique_ptr<GlobalHotKey> hotKey, QObject *parent)
    : QObject(parent), m_hotKey(std::move(hotKey))
{
    installed() = this;
    // The press's own time lets the window manager give the panel the focus.
    connect(m_hotKey.get(), &GlobalHotKey::activated, this,
            [this](quint32 time) { present(time ? WindowActivation::tokenForTime(time) : QString()); });
}

TavrelQuickAccess::~TavrelQuickAccess()
{
    // Must come first: stop() emits keyHeldChanged(), and listeners then read current() and
    // hotKey(), which are both still valid here.
    stop();
    // A later instance may have taken the slot; it must stay installed when this older one goes.
    if (installed() == this)
        installed() = nullptr;
}

TavrelQuickAccess *TavrelQuickAccess::current()
{
    return installed();
}

bool TavrelQuickAccess::enabled()
{
    return Preferences::standard().boolValue(enabledKey, true);
}

QKeySequence TavrelQuickAccess::defaultKey()
{
    // Alt+Space, the counterpart of the original key, opens the window menu
    // on GNOME and Xfce and KRunner on KDE Plasma; none of them binds this.
    return QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space);
}

QKeySequence TavrelQuickAccess::key()
{
    // An empty stored value falls back to the default key. PortableText is also what setKey()
    // writes, so the text reads back the same in any interface language.
    const QKeySequence stored(Preferences::standard().stringValue(shortcutKey), QKeySequence::PortableText);
    return stored.isEmpty() ? defaultKey() : stored;
}

QString TavrelQuickAccess::keyText()
{
    return keyText(key());
}

QString TavrelQuickAccess::keyText(const QKeySequence &key)
{
    if (key.isEmpty())
        return {};
    // Our own names: Qt's would follow its own translations, not the
    // interface language.
    const QKeyCombination chord = key[0];
    const Qt::KeyboardModifiers modifiers = chord.keyboardModifiers();
    // The order is fixed: Ctrl, Alt, Maj, Super, then the key. Ctrl+Alt+Space gives "Ctrl", "Alt",
    // "Espace", joined as "Ctrl+Alt+Espace" where L() leaves the French text as it is.
    QStringList parts;
    if (modifiers & Qt::ControlModifier)
        parts.append(L("Ctrl"));
    if (modifiers & Qt::AltModifier)
        parts.append(QStringLiteral("Alt"));
    if (modifiers & Qt::ShiftModifier)
        parts.append(L("Maj"));
    if (modifiers & Qt::MetaModifier)
        parts.append(QStringLiteral("Super"));
    switch (chord.key()) {
    case Qt::Key_Space:
        parts.append(L("Espace"));
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        parts.append(L("Entrée"));
        break;
    case Qt::Key_Escape:
        parts.append(L("Échap"));
        break;
    default:
        // Built from the key without its modifiers, which are already in the list and would
        // otherwise be named twice.
        parts.append(QKeySequence(chord.key()).toString(QKeySequence::PortableText));
        break;
    }
    return parts.join(QLatin1Char('+'));
}

std::optional<TavrelQuickAccess::Refusal> TavrelQuickAccess::refusal(const QKeySequence &key) const
{
    // Refuses an empty sequence as well as one of several chords; key[0] below relies on there
    // being exactly one.
    if (key.count() != 1)
        return Refusal::needsModifier;
    const QKeyCombination chord = key[0];
    const bool functionKey = chord.key() >= Qt::Key_F1 && chord.key() <= Qt::Key_F35;
    // Shift does not count as a modifier here: Shift+A is refused like A alone, while Ctrl+Shift+A
    // goes on to the next checks. F5 alone also goes on, as a function key.
    const bool modified = chord.keyboardModifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // A key alone says so first, even one with a standard use (Return).
    if (!functionKey && !modified)
        return Refusal::needsModifier;
    if (GlobalHotKey::isStandardBinding(chord))
        return Refusal::standardKey;
    if (!GlobalHotKey::acceptable(key))
        return Refusal::needsModifier;
    // Depends on setDesktop(): until it is called the desktop is `other`, so the same key may be
    // accepted before the call and refused after it.
    if (DesktopKeyBindings::owns(m_desktop, chord))
        return Refusal::desktopKey;
    return std::nullopt;
}

QString TavrelQuickAccess::refusalText(const QKeySequence &key, Refusal why) const
{
    // Each reason is a clause in lower case, because the final sentence puts it after a colon.
    QString reason;
    switch (why) {
    case Refusal::needsModifier:
        reason = L("une touche seule ne pourrait plus être tapée dans les autres applications. Choisissez un "
                   "raccourci avec Ctrl, Alt ou Super, ou une touche de fonction.");
        break;
    case Refusal::standardKey:
        reason = L("c’est une touche standard d’édition ou d’application, dont les autres applications ont besoin. "
                   "Choisissez-en un autre.");
        break;
    case Refusal::desktopKey:
        reason = L("c’est un raccourci du bureau %@, qui le garde pour lui. Choisissez-en un autre.",
                   DesktopKeyBindings::name(m_desktop));
        break;
    }
    return L("Le raccourci %@ n’est pas activé : %@", keyText(key), reason);
}

bool TavrelQuickAccess::setKey(const QKeySequence &key)
{
    // Tested before anything is written, so a refused key leaves both the stored key and the held
    // one as they were.
    if (refusal(key))
        return false;
    // Stored before configure(), because grab() reads the key back from the preferences through
    // key().
    Preferences::standard().set(shortcutKey, key.toString(QKeySequence::PortableText));
    configure(enabled());
    return true;
}

void TavrelQuickAccess::setError(std::optional<Problem> problem)
{
    // No signal for an unchanged problem. configure() clears the problem before grabbing, though,
    // so a failure that persists is still announced twice: once cleared, once set again.
    if (m_problem == problem)
        return;
    m_problem = problem;
    Q_EMIT errorChanged();
}

std::optional<QString> TavrelQuickAccess::error() const
{
    if (!m_problem)
        return std::nullopt;
    switch (*m_problem) {
    case Problem::refusedKey:
        // The reason is worked out again at each reading, from the key and desktop of the moment;
        // if nothing refuses the key any more, there is no error to show.
        if (const std::optional<Refusal> why = refusal(key()))
            return refusalText(key(), *why);
        return std::nullopt;
    case Problem::unavailable:
        return L("Le raccourci global n’a pas pu être activé.");
    case Problem::taken:
        return L("Le raccourci %@ est déjà utilisé par une autre application.", keyText());
    case Problem::needsDesktopShortcut:
        // Where the hot key can add the desktop shortcut, the sentence offers that. Elsewhere it
        // gives the command to bind by hand, built from the path of the running executable.
        if (m_hotKey->addsDesktopShortcut())
            return L("Sous Wayland, %@ ne laisse aucune application prendre un raccourci global : Tavrel peut "
                     "ajouter %@ à ses raccourcis personnalisés, qui ouvrira l’accès rapide.",
                     DesktopKeyBindings::name(m_desktop), keyText());
        return L("Sous Wayland, ce bureau ne laisse aucune application prendre un raccourci global : associez %@ à "
                 "la commande « %@ » dans ses réglages de clavier.",
                 keyText(), QuickAccessLink::command(QCoreApplication::applicationFilePath()));
    }
    return std::nullopt;
}

void TavrelQuickAccess::attach(AssistantStore *store)
{
    // Kept in a QPointer: if the store is destroyed, present() finds null and opens nothing. The
    // constructor grabs no key; the configure() below makes the first grab.
    m_store = store;
    configure(enabled());
}

void TavrelQuickAccess::configure(bool on)
{
    Preferences::standard().set(enabledKey, on);
    setError(std::nullopt);
    // Released before the new grab, so when grab() refuses or fails, the former key is not held
    // either.
    m_hotKey->release();
    // Off means off everywhere: the desktop would still run the command.
    if (!on)
        m_hotKey->removeDesktopShortcut();
    grab(on);
    // Emitted even when the outcome is the same as before; listeners reread the state instead of
    // relying on a change.
    Q_EMIT keyHeldChanged();
}

void TavrelQuickAccess::addDesktopShortcut()
{
    if (!enabled() || !m_hotKey->addsDesktopShortcut() || refusal(key()))
        return;
    // Added first, then configure(true) asks for the key again with the shortcut in place. The
    // guard above ensures that `true` does not switch on a feature that was off.
    m_hotKey->addDesktopShortcut(key());
    configure(true);
}

QCoro::Task<void> TavrelQuickAccess::removeDesktopShortcut()
{
    // A QCoro task starts running when called, so the removal is requested even before the caller
    // awaits; awaiting tells when the write is over. The switch in the preferences is not touched.
    m_hotKey->removeDesktopShortcut();
    QCoro::Task<void> written = m_hotKey->desktopShortcutWritten();
    co_await std::move(written);
}

void TavrelQuickAccess::grab(bool on)
{
    if (!on)
        return;
    // A key stored by an earlier build, or on another desktop, may be one
    // that must not be taken: never grabbed.
    if (refusal(key())) {
        setError(Problem::refusedKey);
        return;
    }
    // `grabbed` sets nothing: configure() has just cleared the problem, and an empty problem is
    // how success reads.
    switch (m_hotKey->grab(key())) {
    case GlobalHotKey::Outcome::grabbed:
        break;
    case GlobalHotKey::Outcome::unavailable:
        setError(Problem::unavailable);
        break;
    case GlobalHotKey::Outcome::taken:
        setError(Problem::taken);
        break;
    case GlobalHotKey::Outcome::needsDesktopShortcut:
        setError(Problem::needsDesktopShortcut);
        break;
    }
}

void TavrelQuickAccess::buildPanel()
{
    // A utility window: titled, closable and resizable, out of the taskbar,
    // without minimise or maximise buttons.
    auto *panel = new QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                                           Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    panel->setObjectName(QStringLiteral("quickAccessPanel"));
    // A tool window without a parent is still listed by most taskbars.
    TaskbarPresence::keepOut(panel);
    panel->setWindowTitle(QStringLiteral("Tavrel"));
    panel->setMinimumSize(480, 320);
    panel->resize(640, 460);
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    // Weak pointers, because the two callbacks may run after the panel or the store is gone.
    // TavrelQuickConversation accepts a null store.
    QPointer<QWidget> weakPanel(panel);
    QPointer<AssistantStore> store = m_store;
    layout->addWidget(new ZefraHostedContent([store]() -> QWidget * { return new TavrelQuickConversation(store); },
                                             [weakPanel] {
                                                 if (weakPanel)
                                                     weakPanel->hide();
                                             }));
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), panel->size());
        // Centres the panel in the area left free by docks and bars. In an area of 1920 × 1040 at
        // the origin, a panel of 640 × 460 lands at (640, 290).
        frame.moveCenter(screen->availableGeometry().center());
        panel->move(frame.topLeft());
    }
    // The panel has no parent to delete it; stop() does.
    m_panel = panel;
}

void TavrelQuickAccess::show()
{
    present(QString());
}

void TavrelQuickAccess::showFromLink(const QString &activationToken)
{
    // The link stands for the key: it does nothing while the key would not.
    if (!enabled())
        return;
    present(activationToken);
}

void TavrelQuickAccess::present(const QString &activationToken)
{
    const QPointer<AssistantStore> store = m_store;
    if (!store || store->resetting())
        return;
    // An expired leave delay locks before anything appears.
    TavrelPrivacy::shared().didReturn();
    if (!m_panel)
        buildPanel();
    // Shown before it is activated: windowHandle() is null until the native window exists, and
    // show() creates it.
    m_panel->show();
    m_panel->raise();
    WindowActivation::shared().activate(m_panel->windowHandle(), activationToken);
}

void TavrelQuickAccess::openConversation()
{
    // Hidden before the main window comes forward, as the panel stays on top and could cover it.
    if (m_panel)
        m_panel->hide();
    if (openMain)
        openMain();
}

void TavrelQuickAccess::stop()
{
    m_hotKey->release();
    Q_EMIT keyHeldChanged();
    if (m_panel) {
        QWidget *panel = m_panel;
        // Cleared before close() and delete, so code that runs during either sees no panel and
        // cannot reach a half-destroyed one.
        m_panel.clear();
        panel->close();
        delete panel;
    }
}
