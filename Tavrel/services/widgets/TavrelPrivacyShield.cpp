/*
 * Covers every decorated surface with a lock page and masks window titles while the app is locked.
 * One part works for the whole application: it closes dialogs when the lock engages, keeps the
 * real titles in a shared table and puts them back on unlocking. The other is a shield widget per
 * surface, which hides the content and toolbars beneath it and offers the unlock button. Both
 * follow the privacy object's signals, and install() must run before the surfaces that need a
 * shield are made.
 */
#include "Tavrel/services/widgets/TavrelPrivacyShield.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/widgets/PlainLabel.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelPalette.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPushButton>
#include <QToolBar>
#include <QVBoxLayout>

#include <utility>

namespace {

const QString productName = QStringLiteral("Tavrel");

// The title to give back to a window; the guarded pointer turns null if that window is destroyed
// during the lock.
struct Kept {
    QPointer<QWidget> window;
    QString title;
};

QHash<const QWidget *, Kept> &keptTitles()
{
    static QHash<const QWidget *, Kept> titles;
    return titles;
}

// Returns a reference to the static pointer, so install() can assign through it. It is null until
// then, and lockedNow() answers false.
TavrelPrivacy *&watchedPrivacy()
{
    static TavrelPrivacy *privacy = nullptr;
    return privacy;
}

bool lockedNow()
{
    return watchedPrivacy() && watchedPrivacy()->locked();
}

// Keeps a masked window masked when it sets a title of its own meanwhile.
class TitleGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::WindowTitleChange && lockedNow()) {
            auto *window = static_cast<QWidget *>(watched);
            if (window->windowTitle() != productName) {
                // The title just set becomes the one to restore. A window renamed "Notes" under
                // the lock shows the product name now and "Notes" after unlocking.
                keptTitles()[window] = Kept{window, window->windowTitle()};
                // This sends another title change through the same filter; the comparison above
                // ends it there.
                window->setWindowTitle(productName);
            }
        }
        return false;
    }
};

TitleGuard &titleGuard()
{
    // Created on first use as a child of qApp, so the application object must already exist.
    static TitleGuard *guard = new TitleGuard(qApp);
    return *guard;
}

void engage()
{
    // Takes the focus from the current field, so typing no longer reaches it.
    if (QWidget *focused = QApplication::focusWidget())
        focused->clearFocus();
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (!window->isWindow() || !window->isVisible())
            continue;
        // Has an effect only if locked() is already true when lockEngaged is emitted.
        TavrelPrivacyWindows::protect(window);
    }
    // Dialogs and panels end as cancelled; the modal one first.
    while (QWidget *modal = QApplication::activeModalWidget()) {
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        else
            modal->close();
        // A window that refuses to close is still the active modal one, and without this exit the
        // loop would not end.
        if (QApplication::activeModalWidget() == modal)
            break;
    }
    // The loop above handles modal windows; this one ends the dialogs still visible, such as
    // modeless ones.
    for (QWidget *window : windows) {
        if (auto *dialog = qobject_cast<QDialog *>(window); dialog && dialog->isVisible())
            dialog->reject();
    }
}

void restoreTitles()
{
    // The table is emptied before the titles are set, so changes triggered by setWindowTitle() do
    // not touch what is being iterated.
    const QHash<const QWidget *, Kept> kept = std::exchange(keptTitles(), {});
    for (const Kept &each : kept) {
        if (each.window) {
            each.window->removeEventFilter(&titleGuard());
            each.window->setWindowTitle(each.title);
        }
    }
}

} // namespace

namespace TavrelPrivacyWindows {

void install(TavrelPrivacy &privacy)
{
    // A second call with the same object would connect the signals twice.
    if (watchedPrivacy() == &privacy)
        return;
    watchedPrivacy() = &privacy;
    QObject::connect(&privacy, &TavrelPrivacy::lockEngaged, qApp, engage);
    QObject::connect(&privacy, &TavrelPrivacy::lockedChanged, qApp, [] {
        if (!lockedNow())
            restoreTitles();
    });
}

void protect(QWidget *window)
{
    if (!window || !lockedNow())
        return;
    // Any widget may be passed; the title and the table entry belong to its top-level window.
    window = window->window();
    // Saved on the first call alone. A second call would read the masked title and lose the real
    // one.
    if (!keptTitles().contains(window)) {
        keptTitles().insert(window, Kept{window, window->windowTitle()});
        window->installEventFilter(&titleGuard());
    }
    if (window->windowTitle() != productName)
        window->setWindowTitle(productName);
}

QString keptTitle(const QWidget *window)
{
    // Looks up the pointer as given, without going to its top-level window, and falls back to the
    // current title.
    const auto it = keptTitles().constFind(window);
    return it != keptTitles().constEnd() ? it->title : window->windowTitle();
}

} // namespace TavrelPrivacyWindows

TavrelPrivacyShield::TavrelPrivacyShield(TavrelSurface &surface, TavrelPrivacy &privacy)
    : QWidget(&surface), m_surface(surface), m_privacy(privacy)
{
    setObjectName(QStringLiteral("TavrelPrivacyShield"));
    setAttribute(Qt::WA_StyledBackground, false);
    connect(&m_privacy, &TavrelPrivacy::lockedChanged, this, &TavrelPrivacyShield::follow);
    connect(&m_privacy, &TavrelPrivacy::stateChanged, this, &TavrelPrivacyShield::showState);
    // New content arrives visible and above the shield, so it is hidden if the lock is on, and the
    // shield is raised again.
    connect(&surface, &TavrelSurface::contentChanged, this, [this] {
        if (m_privacy.locked())
            hideContent(true);
        raise();
    });
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, qOverload<>(&QWidget::update));
    // The shield is not in a layout, so it follows the surface's size through its events.
    surface.installEventFilter(this);
    setGeometry(surface.rect());
    follow();
}

// Called once, by follow(); a non-null m_unlock then marks the page as built.
void TavrelPrivacyShield::buildPage()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(28, 28, 28, 28);
    outer->addStretch(1);
    auto *column = new QWidget;
    column->setMaximumWidth(420);
    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(16);

    auto *symbol = new QLabel;
    symbol->setPixmap(TavrelIcons::pixmap(QStringLiteral("tavrel-lock"), QSize(40, 40), devicePixelRatioF(),
                                          palette().color(QPalette::PlaceholderText)));
    symbol->setAlignment(Qt::AlignCenter);
    stack->addWidget(symbol);

    auto *title = new QLabel(L("Tavrel est verrouillée"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    stack->addWidget(title);

    m_unlock = new QPushButton(L("Déverrouiller"));
    m_unlock->setObjectName(QStringLiteral("unlockButton"));
    m_unlock->setDefault(true);
    m_unlock->setMinimumHeight(36);
    m_unlock->setIcon(TavrelIcons::icon(QStringLiteral("tavrel-fingerprint")));
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    buttonRow->addWidget(m_unlock);
    buttonRow->addStretch(1);
    stack->addLayout(buttonRow);

    auto *hint = new QLabel(L("Empreinte ou mot de passe de l’ordinateur"));
    hint->setTextFormat(Qt::PlainText);
    hint->setAlignment(Qt::AlignCenter);
    hint->setForegroundRole(QPalette::PlaceholderText);
    QFont caption = hint->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    hint->setFont(caption);
    stack->addWidget(hint);

    m_error = PlainLabel::caption();
    m_error->setObjectName(QStringLiteral("lockError"));
    m_error->setAlignment(Qt::AlignCenter);
    stack->addWidget(m_error);

    auto *centre = new QHBoxLayout;
    centre->addStretch(1);
    centre->addWidget(column);
    centre->addStretch(1);
    outer->addLayout(centre);
    outer->addStretch(1);

    connect(m_unlock, &QPushButton::clicked, this, [this] { Async::detach(m_privacy.unlock()); });
}

void TavrelPrivacyShield::install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    TavrelPrivacyWindows::install(TavrelPrivacy::shared());
    // The surface is the parent of the shield and therefore deletes it.
    TavrelSurface::addRootDecorator(
        [](TavrelSurface &surface) { new TavrelPrivacyShield(surface, TavrelPrivacy::shared()); });
}

TavrelPrivacyShield *TavrelPrivacyShield::of(const QWidget *widget)
{
    // Walks up from the widget itself to the nearest surface and looks no further, even if that
    // one has no shield. A null widget gives nullptr.
    for (const QWidget *each = widget; each; each = each->parentWidget()) {
        if (const auto *surface = qobject_cast<const TavrelSurface *>(each))
            return surface->findChild<TavrelPrivacyShield *>(QString(), Qt::FindDirectChildrenOnly);
    }
    return nullptr;
}

bool TavrelPrivacyShield::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == &m_surface) {
        switch (event->type()) {
        case QEvent::Resize:
            setGeometry(m_surface.rect());
            break;
        // The surface may now be in another window, or its toolbars may have just become visible,
        // so the masking is applied again.
        case QEvent::Show:
        case QEvent::ParentChange:
            probeWindow();
            break;
        default:
            break;
        }
    }
    return false;
}

void TavrelPrivacyShield::probeWindow()
{
    if (m_privacy.locked()) {
        TavrelPrivacyWindows::protect(m_surface.window());
        hideContent(true);
    }
}

void TavrelPrivacyShield::follow()
{
    const bool locked = m_privacy.locked();
    // Every window has a shield, and most never lock: the page is made at
    // the first lock, not with the window.
    if (locked && !m_unlock) {
        buildPage();
        // State changes before the page existed were ignored by showState(), so the new page is
        // filled in at once.
        showState();
    }
    hideContent(locked);
    setVisible(locked);
    if (locked) {
        setGeometry(m_surface.rect());
        raise();
        TavrelPrivacyWindows::protect(m_surface.window());
    }
}

void TavrelPrivacyShield::hideContent(bool hidden)
{
    if (hidden) {
        QWidget *content = m_surface.content();
        // Hiding is repeated on show and on content changes; content already hidden is left alone.
        if (content && content != m_hiddenContent) {
            // The window keeps its size and layout under the lock page.
            QSizePolicy policy = content->sizePolicy();
            policy.setRetainSizeWhenHidden(true);
            content->setSizePolicy(policy);
            content->hide();
            m_hiddenContent = content;
        }
        if (auto *main = qobject_cast<QMainWindow *>(m_surface.window())) {
            const QList<QToolBar *> bars = main->findChildren<QToolBar *>(QString(), Qt::FindDirectChildrenOnly);
            for (QToolBar *bar : bars) {
                // Only visible bars are hidden and remembered. If the user had closed one of two
                // bars, unlocking brings back the other alone.
                if (bar->isVisible()) {
                    bar->hide();
                    m_hiddenBars.append(bar);
                }
            }
        }
        return;
    }
    if (m_hiddenContent) {
        // Content replaced during the lock is not shown again; the current content was hidden in
        // its turn and is the one remembered.
        if (m_hiddenContent == m_surface.content())
            m_hiddenContent->show();
        m_hiddenContent.clear();
    }
    for (const QPointer<QWidget> &bar : std::as_const(m_hiddenBars)) {
        if (bar)
            bar->show();
    }
    m_hiddenBars.clear();
}

void TavrelPrivacyShield::showState()
{
    // Before the first lock there is no page to update.
    if (!m_unlock)
        return;
    m_unlock->setEnabled(!m_privacy.authenticating());
    const std::optional<QString> error = m_privacy.error();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}

void TavrelPrivacyShield::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Fills the whole rectangle with the canvas colour of the current scheme, which is why an
    // appearance change triggers an update.
    painter.fillRect(rect(), TavrelPalette::canvas(TavrelAppearance::shared().scheme()));
}
