// A small application for the desktop interface test: a button, a text
// field and a password field, with accessibility on. It reports on its
// standard output what reached it, one line per event, so that the test can
// tell whether an action took effect.

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

namespace {

void report(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

class EventReporter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Seen once at the window, before the widgets pass it around.
        if (watched->isWindowType()) {
            if (event->type() == QEvent::KeyPress)
                report(QStringLiteral("key:%1").arg(static_cast<QKeyEvent *>(event)->key()));
            else if (event->type() == QEvent::Wheel)
                report(QStringLiteral("wheel"));
        }
        return false;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tavrel-interface-probe"));

    QWidget window;
    window.setWindowTitle(QStringLiteral("Tavrel interface probe"));
    auto *layout = new QVBoxLayout(&window);
    auto *button = new QPushButton(QStringLiteral("Valider"), &window);
    auto *field = new QLineEdit(&window);
    field->setAccessibleName(QStringLiteral("Nom"));
    auto *password = new QLineEdit(&window);
    password->setAccessibleName(QStringLiteral("Mot de passe"));
    password->setEchoMode(QLineEdit::Password);
    password->setText(QStringLiteral("secret-probe"));
    layout->addWidget(button);
    layout->addWidget(field);
    layout->addWidget(password);

    QObject::connect(button, &QPushButton::clicked, [] { report(QStringLiteral("clicked")); });
    QObject::connect(field, &QLineEdit::textChanged,
                     [](const QString &text) { report(QStringLiteral("text:") + text); });
    EventReporter reporter;
    application.installEventFilter(&reporter);

    window.resize(360, 200);
    window.move(40, 40);
    window.show();
    // The button's centre in screen coordinates, once the window is placed.
    QTimer::singleShot(200, [button] {
        const QPoint centre = button->mapToGlobal(button->rect().center());
        report(QStringLiteral("ready %1 %2").arg(centre.x()).arg(centre.y()));
    });
    return application.exec();
}
