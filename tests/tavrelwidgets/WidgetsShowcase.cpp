// Not a test: saves pictures of both widgets in every size, with a week of
// generated activity and without a snapshot, in light and dark.
// Usage: tavrel_widgets_showcase <output folder>
#include "TavrelWidgets/ZefraWidgetWindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>

namespace {

QPalette darkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x1e, 0x1f, 0x22));
    palette.setColor(QPalette::WindowText, QColor(0xf2, 0xf2, 0xf2));
    palette.setColor(QPalette::Base, QColor(0x2a, 0x2b, 0x2e));
    palette.setColor(QPalette::Text, QColor(0xf2, 0xf2, 0xf2));
    palette.setColor(QPalette::Button, QColor(0x2a, 0x2b, 0x2e));
    palette.setColor(QPalette::ButtonText, QColor(0xf2, 0xf2, 0xf2));
    return palette;
}

// Writes seven days ending today: i = 0 is six days ago and i = 6 is today. Each is dated at its
// local start of day.
void writeWeek()
{
    QList<ZefraWidgetDay> days;
    // The zero in fourth place gives a day without activity, whose second figure is nullopt
    // instead of 0. The first day, for example, gets 14 calls and 14 * 1873 = 26222.
    const qint64 calls[] = {14, 32, 9, 0, 41, 27, 18};
    const QDate today = QDate::currentDate();
    for (int i = 0; i < 7; ++i)
        days.append(ZefraWidgetDay(RecordDate::fromDateTime(today.addDays(i - 6).startOfDay()), calls[i],
                                   calls[i] ? std::optional<qint64>(calls[i] * 1873) : std::nullopt));
    QDir().mkpath(*ZefraWidgetSnapshot::folder());
    QFile file(*ZefraWidgetSnapshot::file());
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(ZefraWidgetSnapshot(days, QStringLiteral("fr")).encoded());
}

void save(ZefraWidgetWindow::Kind kind, WidgetFamily family, const QString &path)
{
    ZefraWidgetWindow window(kind, family);
    window.show();
    // Lets the events queued by show() be handled before the picture is taken.
    QApplication::processEvents();
    window.grab().save(path);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    // Fusion ships with Qt and draws from the palette, so the pictures do not depend on the
    // desktop's own style.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QTemporaryDir data;
    // data is captured by reference and outlives the loop below, where the resolver is used.
    ZefraWidgetSnapshot::setFolderResolverForTesting([&data] { return std::optional<QString>(data.path()); });
    for (const bool dark : {false, true}) {
        // The palette is set before save() creates its windows, so each window is built with the
        // colours of its theme.
        QApplication::setPalette(dark ? darkPalette() : QApplication::style()->standardPalette());
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        // The light round leaves its week behind. Without this removal the dark "none" picture
        // would show that activity. In the first round there is no file yet and the call does
        // nothing.
        QFile::remove(*ZefraWidgetSnapshot::file());
        save(ZefraWidgetWindow::Kind::activity, WidgetFamily::medium,
             out + QStringLiteral("/widget-activity-none-%1.png").arg(theme));
        writeWeek();
        for (WidgetFamily family : {WidgetFamily::small, WidgetFamily::medium, WidgetFamily::large})
            save(ZefraWidgetWindow::Kind::activity, family,
                 out + QStringLiteral("/widget-activity-%1-%2.png").arg(WidgetFamilies::name(family), theme));
        for (WidgetFamily family : {WidgetFamily::small, WidgetFamily::medium})
            save(ZefraWidgetWindow::Kind::quick, family,
                 out + QStringLiteral("/widget-quick-%1-%2.png").arg(WidgetFamilies::name(family), theme));
    }
    return 0;
}
