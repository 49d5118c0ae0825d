#pragma once

#include <QHash>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>

class ZefraWindowController;

// Every secondary screen opens as its own window, one per identifier.
// Opening an identifier that is open brings its window forward and keeps its
// title and content; its close action then runs after the earlier ones.
// Identifiers are fixed strings (they key the remembered frames). Main
// thread only.
namespace ZefraWindows {

using ContentFactory = std::function<QWidget *()>;
// A title that is a sentence of the interface language: asked for again at
// every change of the language. A plain title (a document's name) stays.
using TitleSource = std::function<QString()>;

inline constexpr QSize defaultSize{720, 650};

// The open windows by identifier. The registry owns each controller.
QHash<QString, ZefraWindowController *> &controllers();
ZefraWindowController *controller(const QString &identifier);
bool isOpen(const QString &identifier);

// A size of height 0 opens the window as tall as its content asks at that
// width (a remembered frame still wins).
void open(const QString &identifier, const QString &title, QSize size, std::function<void()> onClose,
          ContentFactory content);
void open(const QString &identifier, TitleSource title, QSize size, std::function<void()> onClose,
          ContentFactory content);
inline void open(const QString &identifier, const QString &title, ContentFactory content)
{
    open(identifier, title, defaultSize, {}, std::move(content));
}
// Closes the window of the identifier (its close action runs); nothing for
// an identifier that is not open.
void close(const QString &identifier);
// The title for an identifier that names a screen's view, looked up in a
// fixed table (the first row whose name occurs in the identifier); "Tavrel"
// when none does.
QString title(const QString &identifier);
// title() of the identifier, asked for in the language of the moment.
TitleSource titleSource(const QString &identifier);

} // namespace ZefraWindows
