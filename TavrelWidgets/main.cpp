// tavrel-widgets: the desktop widgets of Tavrel. Each "--widget KIND:FAMILY"
// shows one widget ("app.zefra.activity" small, medium or large;
// "app.zefra.quick" small or medium); without one, the activity widget in
// medium. It only reads the snapshot the application publishes.
#include "TavrelWidgets/ZefraWidgetWindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTextStream>

#include <memory>
#include <vector>

// Checks and opens the requested widgets one after the other, then runs the event loop. The first
// request it cannot use ends the program with code 2, even when earlier ones were already shown.
int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tavrel-widgets"));
    QGuiApplication::setDesktopFileName(QStringLiteral("app.zefra.local.widgets"));
    QApplication::setQuitOnLastWindowClosed(true);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Widgets de bureau de Tavrel"));
    parser.addHelpOption();
    const QCommandLineOption widget(QStringLiteral("widget"), QStringLiteral("Widget à afficher (KIND:FAMILY)."),
                                    QStringLiteral("KIND:FAMILY"));
    parser.addOption(widget);
    // Ends the program by itself after --help or on an unknown option.
    parser.process(application);

    QStringList requested = parser.values(widget);
    if (requested.isEmpty())
        requested << QStringLiteral("app.zefra.activity:medium");
    // The windows have no parent, so this vector owns them. It is declared after the application
    // and therefore destroyed before it, as Qt requires of widgets.
    std::vector<std::unique_ptr<ZefraWidgetWindow>> windows;
    for (const QString &value : requested) {
        const QString kindName = value.section(QLatin1Char(':'), 0, 0);
        // Takes everything after the first colon: "app.zefra.quick:small:x" gives "small:x", which
        // is no family, and a value without a colon gives an empty name, refused likewise.
        const std::optional<WidgetFamily> family = WidgetFamilies::fromName(value.section(QLatin1Char(':'), 1));
        const bool activity = kindName == QLatin1String(ZefraWidgetWindow::activityKind);
        const bool quick = kindName == QLatin1String(ZefraWidgetWindow::quickKind);
        // The test for a missing family must come before the one that dereferences it.
        if ((!activity && !quick) || !family || (quick && *family == WidgetFamily::large)) {
            QTextStream(stderr) << "tavrel-widgets: widget inconnu : " << value << '\n';
            return 2;
        }
        windows.push_back(std::make_unique<ZefraWidgetWindow>(
            activity ? ZefraWidgetWindow::Kind::activity : ZefraWidgetWindow::Kind::quick, *family));
        // Staggers the windows so that they do not cover each other fully: the first at 40,40, the
        // second at 70,70. The new window is already counted, hence the − 1.
        windows.back()->move(40 + int(windows.size() - 1) * 30, 40 + int(windows.size() - 1) * 30);
        windows.back()->show();
    }
    return QApplication::exec();
}
