// The yardstick of the start-up benchmark: the least a Qt Widgets program
// does to show a window, built like Tavrel.
#include <QApplication>
#include <QLabel>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QLabel window(QStringLiteral("Tavrel"));
    window.setWindowTitle(QStringLiteral("Bare"));
    window.resize(1100, 720);
    window.show();
    return QApplication::exec();
}
