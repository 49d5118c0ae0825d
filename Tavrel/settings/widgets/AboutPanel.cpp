#include "Tavrel/settings/widgets/AboutPanel.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/settings/widgets/ZefraAboutView.h"
#include "Tavrel/shell/WindowLocale.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

namespace {

QPointer<QWidget> &aboutWindow()
{
    static QPointer<QWidget> window;
    return window;
}

QPointer<ZefraAboutView> &aboutPage()
{
    static QPointer<ZefraAboutView> page;
    return page;
}

QPointer<TavrelSurface> &aboutSurface()
{
    static QPointer<TavrelSurface> surface;
    return surface;
}

// A new page, on the surface every window's content has (the canvas of the
// scheme, the privacy shield), in place of the one shown.
void buildPage(QWidget *window)
{
    delete aboutSurface();
    aboutPage() = new ZefraAboutView;
    aboutSurface() = tavrelSurface(aboutPage(), window);
    window->layout()->addWidget(aboutSurface());
}

// The window keeps its title until the interface language changes: then
// the title and the page are made again in the new language, the page
// only while it shows (a hidden window gets a new one when shown).
void followLanguage(QWidget *window)
{
    QObject::connect(&WindowLocale::shared(), &WindowLocale::revisionChanged, window, [window] {
        window->setWindowTitle(L("À propos de Tavrel"));
        if (window->isVisible())
            buildPage(window);
    });
}

} // namespace

namespace AboutPanel {

void show()
{
    QPointer<QWidget> &window = aboutWindow();
    if (!window) {
        window = new QWidget(nullptr, Qt::Window);
        window->setObjectName(QStringLiteral("AboutWindow"));
        // Closing hides it; the same window comes back with its title.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setWindowTitle(L("À propos de Tavrel"));
        window->resize(420, 460);
        auto *layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        followLanguage(window);
    }
    buildPage(window);
    window->show();
    // Centred once shown, when the frame the window manager adds is known.
    if (QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->raise();
    window->activateWindow();
}

QWidget *window()
{
    return aboutWindow();
}

ZefraAboutView *page()
{
    return aboutPage();
}

void destroyForTesting()
{
    delete aboutWindow();
}

} // namespace AboutPanel
