/*
 * Opens one window, 860 by 700 with a centred label, and hands control to the Qt event loop until
 * the application quits.
 */
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavrel"));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Tavrel"));
    auto *label = new QLabel(QStringLiteral("Tavrel"));
    label->setAlignment(Qt::AlignCenter);
    // The window takes ownership of the label, so nothing here deletes it.
    window.setCentralWidget(label);
    window.resize(860, 700);
    window.show();
    return app.exec();
}
