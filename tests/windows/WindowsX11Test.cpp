// Top-level windows on a real X server: an Xvfb of the test's own, 1024 by
// 540 as small laptops have, with openbox as the window manager (in its
// own theme, or in one of ours whose borders are thick), Qt on xcb. What
// is checked is read back from the server on a connection of the test's
// own, as a taskbar or the user's eye would find it.
#include "Tavrel/platform/ScriptedGlobalHotKey.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/TavrelQuickAccess.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "tests/support/PrivateXServer.h"
#include "tests/windows/WindowsFixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <cstdio>
#include <optional>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's event names clash with Qt's.
#undef Expose

namespace {

const QRect screenArea(0, 0, 1024, 540);
PrivateXServer *xServer = nullptr;
QString missingTools;

// A second X client reading what the window manager and the server hold.
class XReader {
public:
    XReader() : m_display(XOpenDisplay(nullptr)) {}
    ~XReader()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    XReader(const XReader &) = delete;
    XReader &operator=(const XReader &) = delete;

    Window root() const { return DefaultRootWindow(m_display); }
    Atom atom(const char *name) const { return XInternAtom(m_display, name, False); }

    QList<unsigned long> property(Window window, const char *name, Atom type) const
    {
        QList<unsigned long> values;
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(m_display, window, atom(name), 0, 1024, False, type, &actual, &format, &count,
                               &remaining, &data) == Success &&
            data && format == 32) {
            const auto *items = reinterpret_cast<const unsigned long *>(data);
            for (unsigned long index = 0; index < count; ++index)
                values.append(items[index] & 0xFFFFFFFFul);
        }
        if (data)
            XFree(data);
        return values;
    }

    // The manager's check window, once it has set the workspaces up; 0
    // before.
    Window manager() const
    {
        const QList<unsigned long> check = property(root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
        if (check.isEmpty() || property(Window(check.first()), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW) != check ||
            property(root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL).isEmpty())
            return 0;
        return Window(check.first());
    }

    Window probe() const { return XCreateSimpleWindow(m_display, root(), 0, 0, 40, 40, 0, 0, 0); }
    void map(Window window) const
    {
        XMapWindow(m_display, window);
        XSync(m_display, False);
    }
    void destroy(Window window) const
    {
        XDestroyWindow(m_display, window);
        XSync(m_display, False);
    }

    void forgetManager() const
    {
        XDeleteProperty(m_display, root(), atom("_NET_SUPPORTING_WM_CHECK"));
        XSync(m_display, False);
    }

    // The states the window carries, by name.
    QStringList states(Window window) const
    {
        QStringList names;
        for (unsigned long state : property(window, "_NET_WM_STATE", XA_ATOM)) {
            char *name = XGetAtomName(m_display, Atom(state));
            names << QString::fromLatin1(name);
            XFree(name);
        }
        return names;
    }

    // The window with the frame the manager drew around it, on the screen;
    // nothing while the manager has not framed it.
    std::optional<QRect> framed(Window window) const
    {
        const QList<unsigned long> extents = property(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
        XWindowAttributes attributes{};
        if (extents.size() != 4 || !XGetWindowAttributes(m_display, window, &attributes) ||
            attributes.map_state != IsViewable)
            return std::nullopt;
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(m_display, window, root(), 0, 0, &x, &y, &child);
        return QRect(x, y, attributes.width, attributes.height)
            .marginsAdded(QMargins(int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3])));
    }

private:
    Display *m_display;
};

QString said(const std::optional<QRect> &frame)
{
    if (!frame)
        return QStringLiteral("not framed");
    return QStringLiteral("frame %1,%2 %3x%4").arg(frame->x()).arg(frame->y()).arg(frame->width()).arg(frame->height());
}

// Runs openbox in the theme asked for, ending the one running in another:
// "" is openbox's own, "thick" one of ours with wide borders and a tall
// grip, which no guess made before the frame is known would match.
class Manager {
public:
    bool use(const QString &theme)
    {
        if (m_pid && theme == m_theme)
            return true;
        XReader reader;
        if (m_pid)
            xServer->end(m_pid);
        m_pid = 0;
        // The next manager's check window may well take the same number.
        reader.forgetManager();
        const QString config =
            m_folder.filePath(QStringLiteral("rc-%1.xml").arg(theme.isEmpty() ? QStringLiteral("own") : theme));
        QFile rc(QStringLiteral("/etc/xdg/openbox/rc.xml"));
        if (!rc.open(QIODevice::ReadOnly))
            return false;
        QByteArray settings = rc.readAll();
        if (!theme.isEmpty()) {
            settings.replace("<name>Clearlooks</name>", "<name>Thick</name>");
            QDir(m_folder.path()).mkpath(QStringLiteral("themes/Thick/openbox-3"));
            QFile themerc(m_folder.filePath(QStringLiteral("themes/Thick/openbox-3/themerc")));
            if (!themerc.open(QIODevice::WriteOnly) || themerc.write("border.width: 6\nwindow.handle.width: 12\n") < 0)
                return false;
        }
        QFile written(config);
        if (!written.open(QIODevice::WriteOnly) || written.write(settings) != settings.size())
            return false;
        written.close();
        m_pid = xServer->launch(QStringLiteral("env"),
                                {QStringLiteral("XDG_DATA_HOME=") + m_folder.path(), QStringLiteral("openbox"),
                                 QStringLiteral("--sm-disable"), QStringLiteral("--config-file"), config});
        m_theme = theme;
        // Ready once it takes a new window in. While it starts, openbox may
        // drop a window mapped then, so the probe is mapped again until it
        // is taken in; a window of the tests' is never mapped that early.
        if (!m_pid || !QTest::qWaitFor([&] { return reader.manager() != 0; }, TAVREL_TEST_WAIT_MS))
            return false;
        const Window probe = reader.probe();
        const bool taken = QTest::qWaitFor(
            [&] {
                if (reader.property(reader.root(), "_NET_CLIENT_LIST", XA_WINDOW).contains(probe))
                    return true;
                reader.map(probe);
                return false;
            },
            TAVREL_TEST_WAIT_MS);
        reader.destroy(probe);
        return taken;
    }

private:
    QTemporaryDir m_folder;
    QString m_theme;
    pid_t m_pid = 0;
};

// A window opened as every secondary window opens, with a label for
// content.
QWidget *openProbe(const QString &identifier, QSize size)
{
    ZefraWindows::open(identifier, QStringLiteral("Sonde"), size, {},
                       [] { return new QLabel(QStringLiteral("Sonde")); });
    return ZefraWindows::controller(identifier)->window();
}

// Notes the window's frame, as the server has it, when its window is first
// exposed: what the user sees first, before any correction.
class FirstExposure : public QObject {
public:
    FirstExposure(QWidget *window, const XReader &reader) : m_window(window), m_reader(reader)
    {
        window->winId();
        window->windowHandle()->installEventFilter(this);
    }
    const std::optional<QRect> &frame() const { return m_frame; }
    bool seen() const { return m_seen; }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && !m_seen && m_window && m_window->windowHandle()->isExposed()) {
            m_seen = true;
            m_frame = m_reader.framed(Window(m_window->winId()));
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QWidget> m_window;
    const XReader &m_reader;
    bool m_seen = false;
    std::optional<QRect> m_frame;
};

} // namespace

class WindowsX11Test : public QObject {
    Q_OBJECT
    Manager m_manager;
    std::unique_ptr<WindowsFixture> m_world;

private Q_SLOTS:
    void init()
    {
        if (!missingTools.isEmpty())
            QSKIP(qPrintable(missingTools + QStringLiteral("windows are not tried under a window manager")));
        m_world = std::make_unique<WindowsFixture>();
    }
    void cleanup()
    {
        for (const QString &identifier : ZefraWindows::controllers().keys())
            ZefraWindows::close(identifier);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_world.reset();
    }

    // The quick panel is reached by its key: no task of its own in the
    // taskbar or the pager, however often it comes and goes.
    void quickPanelIsNoTask()
    {
        QVERIFY(m_manager.use(QString()));
        XReader reader;
        TavrelQuickAccess quick(std::make_unique<ScriptedGlobalHotKey>());
        quick.attach(m_world->store.get());
        for (int showing = 0; showing < 3; ++showing) {
            quick.show();
            QWidget *panel = quick.panel();
            QVERIFY(QTest::qWaitForWindowExposed(panel, TAVREL_TEST_WAIT_MS));
            const Window window = Window(panel->winId());
            QTRY_VERIFY2(reader.states(window).contains(QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR")) &&
                             reader.states(window).contains(QStringLiteral("_NET_WM_STATE_SKIP_PAGER")),
                         qPrintable(reader.states(window).join(QLatin1Char(' '))));
            QTRY_VERIFY2(screenArea.contains(reader.framed(window).value_or(QRect())),
                         qPrintable(said(reader.framed(window))));
            // Closed as the user closes it: hidden, and shown again by the key.
            panel->close();
            QTRY_VERIFY(!panel->isVisible());
        }
        quick.stop();
    }

    void openingKeepsTheFrameOnScreen_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QSize>("size");
        QTest::newRow("openbox's own borders, too tall") << QString() << QSize(720, 650);
        QTest::newRow("openbox's own borders, too wide and tall") << QString() << QSize(1100, 600);
        QTest::newRow("thick borders, too tall") << QStringLiteral("thick") << QSize(720, 650);
        QTest::newRow("thick borders, fits") << QStringLiteral("thick") << QSize(600, 400);
    }

    // A window opened on a screen shorter than it asks for ends with its
    // frame, title bar and grip included, on the screen; where the
    // manager's frame is one a guess can know, it is there from the first.
    void openingKeepsTheFrameOnScreen()
    {
        QFETCH(QString, theme);
        QFETCH(QSize, size);
        QVERIFY(m_manager.use(theme));
        XReader reader;
        QWidget *window = openProbe(QStringLiteral("probe"), size);
        FirstExposure first(window, reader);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window, TAVREL_TEST_WAIT_MS));
        QTRY_VERIFY(first.seen());
        const Window id = Window(window->winId());
        QTRY_VERIFY2(screenArea.contains(reader.framed(id).value_or(QRect())), qPrintable(said(reader.framed(id))));
        if (theme.isEmpty())
            QVERIFY2(screenArea.contains(first.frame().value_or(QRect())), qPrintable(said(first.frame())));
    }
};

int main(int argc, char **argv)
{
    PrivateXServer server;
    const std::optional<QByteArray> display = PrivateXServer::start(server, "1024x540x24");
    if (!display) {
        std::printf("SKIP: Xvfb is not installed; windows are not tried under a window manager\n");
        return 0;
    }
    xServer = &server;
    qputenv("DISPLAY", *display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    for (const char *tool : {"openbox"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            missingTools += QStringLiteral("%1 is not installed; ").arg(QLatin1String(tool));
    if (!QFile::exists(QStringLiteral("/etc/xdg/openbox/rc.xml")))
        missingTools += QStringLiteral("openbox has no settings; ");
    int status = 0;
    {
        QApplication application(argc, argv);
        WindowsX11Test test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "WindowsX11Test.moc"
