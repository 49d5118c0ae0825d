#include "Tavrel/services/widgets/TavrelQuickAccess.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/TavrelQuickConversation.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace {

const QString enabledKey = QStringLiteral("quickAccessEnabled");
const QString shortcutKey = QStringLiteral("quickAccessShortcut");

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
    connect(m_hotKey.get(), &GlobalHotKey::activated, this, [this] { show(); });
}

TavrelQuickAccess::~TavrelQuickAccess()
{
    stop();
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

QKeySequence TavrelQuickAccess::key()
{
    const QKeySequence stored(Preferences::standard().stringValue(shortcutKey), QKeySequence::PortableText);
    return stored.isEmpty() ? QKeySequence(Qt::ALT | Qt::Key_Space) : stored;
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
        parts.append(QKeySequence(chord.key()).toString(QKeySequence::PortableText));
        break;
    }
    return parts.join(QLatin1Char('+'));
}

QString TavrelQuickAccess::needsModifierText()
{
    return L("Choisissez un raccourci avec Ctrl, Alt ou Super, ou une touche de fonction : une touche seule ne "
             "pourrait plus être tapée dans les autres applications.");
}

bool TavrelQuickAccess::setKey(const QKeySequence &key)
{
    if (!GlobalHotKey::acceptable(key))
        return false;
    Preferences::standard().set(shortcutKey, key.toString(QKeySequence::PortableText));
    configure(enabled());
    return true;
}

void TavrelQuickAccess::setError(std::optional<Problem> problem)
{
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
        return L("Le raccourci %@ n’est pas activé. %@", keyText(), needsModifierText());
    case Problem::unavailable:
        return L("Le raccourci global n’a pas pu être activé.");
    case Problem::taken:
        return L("Le raccourci %@ est déjà utilisé par une autre application.", keyText());
    }
    return std::nullopt;
}

void TavrelQuickAccess::attach(AssistantStore *store)
{
    m_store = store;
    configure(enabled());
}

void TavrelQuickAccess::configure(bool on)
{
    Preferences::standard().set(enabledKey, on);
    setError(std::nullopt);
    m_hotKey->release();
    grab(on);
    Q_EMIT keyHeldChanged();
}

void TavrelQuickAccess::grab(bool on)
{
    if (!on)
        return;
    // A key stored by an earlier build may lack a modifier: never grabbed.
    if (!GlobalHotKey::acceptable(key())) {
        setError(Problem::refusedKey);
        return;
    }
    switch (m_hotKey->grab(key())) {
    case GlobalHotKey::Outcome::grabbed:
        break;
    case GlobalHotKey::Outcome::unavailable:
        setError(Problem::unavailable);
        break;
    case GlobalHotKey::Outcome::taken:
        setError(Problem::taken);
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
    panel->setWindowTitle(QStringLiteral("Tavrel"));
    panel->setMinimumSize(480, 320);
    panel->resize(640, 460);
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    QPointer<QWidget> weakPanel(panel);
    QPointer<AssistantStore> store = m_store;
    layout->addWidget(new ZefraHostedContent([store]() -> QWidget * { return new TavrelQuickConversation(store); },
                                             [weakPanel] {
                                                 if (weakPanel)
                                                     weakPanel->hide();
                                             }));
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), panel->size());
        frame.moveCenter(screen->availableGeometry().center());
        panel->move(frame.topLeft());
    }
    m_panel = panel;
}

void TavrelQuickAccess::show()
{
    const QPointer<AssistantStore> store = m_store;
    if (!store || store->resetting())
        return;
    // An expired leave delay locks before anything appears.
    TavrelPrivacy::shared().didReturn();
    if (!m_panel)
        buildPanel();
    m_panel->show();
    m_panel->raise();
    m_panel->activateWindow();
}

void TavrelQuickAccess::openConversation()
{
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
        m_panel.clear();
        panel->close();
        delete panel;
    }
}
