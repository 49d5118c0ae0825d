#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QAbstractButton;
class QGroupBox;
class QLabel;
class QWidget;

// The text styles the secondary windows share, mapped onto the widget
// palette and the application font: titles, headline, callout and caption
// sizes, the secondary colour and the orange of failures.
namespace WindowText {

enum class Style { title2, title3, headline, body, callout, caption };

void apply(QWidget *widget, Style style);
// The font apply() gives, in the style's own weight or in another.
QFont font(Style style);
QFont font(Style style, QFont::Weight weight);
// Dimmed text (QPalette::PlaceholderText), following the appearance.
void secondary(QWidget *widget);
// Orange text, for the failure shown inside a block.
void failure(QWidget *widget);
// Text in a colour of its own (a state shown in green, for instance).
void tint(QWidget *widget, const QColor &color);

// A plain-text label (never rich text: texts may come from data).
QLabel *label(const QString &text, Style style = Style::body, QWidget *parent = nullptr);
// A word-wrapped plain-text caption in the secondary colour.
QLabel *note(const QString &text, QWidget *parent = nullptr);

// A button that looks like a link: text in the link colour, no frame, a
// pointing hand.
QAbstractButton *linkButton(const QString &text, Style style = Style::body, QWidget *parent = nullptr);

// A framed group without a title (the window surface draws group boxes as
// cards); no room is kept for a title.
QGroupBox *untitledGroup(QWidget *parent = nullptr);

// The prominent look of a form's main button: filled with the accent colour.
void prominent(QAbstractButton *button);

} // namespace WindowText
