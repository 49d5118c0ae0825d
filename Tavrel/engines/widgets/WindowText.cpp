#include "Tavrel/engines/widgets/WindowText.h"

#include <QApplication>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QStyle>
#include <QToolButton>

#include <array>

namespace WindowText {

namespace {

// The text roles in the dimmed colour of the palette the widget has now.
void dim(QWidget *widget)
{
    QPalette palette = widget->palette();
    const QColor dimmed = palette.color(QPalette::PlaceholderText);
    if (palette.color(QPalette::WindowText) == dimmed && palette.color(QPalette::Text) == dimmed &&
        palette.color(QPalette::ButtonText) == dimmed)
        return;
    palette.setColor(QPalette::WindowText, dimmed);
    palette.setColor(QPalette::Text, dimmed);
    palette.setColor(QPalette::ButtonText, dimmed);
    widget->setPalette(palette);
}

// Dims the texts again whenever their palette changes: the roles set keep
// the colour of the moment they were set, which a change of scheme, or the
// window the widget joins, makes another. One filter for every dimmed text.
class DimmedText : public QObject {
public:
    // Made again with a new application: the old one took its own along.
    static DimmedText &shared()
    {
        static QPointer<DimmedText> filter;
        if (!filter)
            filter = new DimmedText(qApp);
        return *filter;
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::PaletteChange && watched->isWidgetType())
            dim(static_cast<QWidget *>(watched));
        return false;
    }

private:
    using QObject::QObject;
};

double scale(Style style)
{
    switch (style) {
    case Style::title2:
        return 1.55;
    case Style::title3:
        return 1.3;
    case Style::headline:
        return 1.0;
    case Style::body:
        return 1.0;
    case Style::callout:
        return 0.95;
    case Style::caption:
        return 0.85;
    }
    return 1;
}

// A label that keeps the heights it measured. Qt lays a word-wrapped
// label's text out again at every height asked, and nested layouts ask the
// same widths several times in one pass: a page of such texts shaped them
// hundreds of times as it opened. A one-line label's size hints are one
// measure of its text, where Qt makes three with the same result.
class MeasuredLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize sizeHint() const override { return unwrapped() ? lineHint() : QLabel::sizeHint(); }
    QSize minimumSizeHint() const override
    {
        // Unwrapped, the narrowest the text takes is its whole line.
        return unwrapped() ? lineHint() : QLabel::minimumSizeHint();
    }

    int heightForWidth(int width) const override
    {
        if (text().isEmpty() || textFormat() != Qt::PlainText)
            return QLabel::heightForWidth(width);
        sameKey();
        for (int i = 0; i < m_count; ++i) {
            if (m_heights[i].first == width)
                return m_heights[i].second;
        }
        const int height = QLabel::heightForWidth(width);
        // The oldest width makes room: a resize asks new widths without end.
        if (m_count == int(m_heights.size())) {
            std::move(m_heights.begin() + 1, m_heights.end(), m_heights.begin());
            --m_count;
        }
        m_heights[m_count++] = {width, height};
        return height;
    }

protected:
    bool event(QEvent *event) override
    {
        // What the key cannot see: the screen's resolution, the style.
        switch (event->type()) {
        case QEvent::ScreenChangeInternal:
        case QEvent::StyleChange:
        case QEvent::PolishRequest:
        case QEvent::Polish:
        case QEvent::FontChange:
        case QEvent::ApplicationFontChange:
            m_count = 0;
            m_hinted = false;
            break;
        default:
            break;
        }
        return QLabel::event(event);
    }

private:
    struct Key {
        QString text;
        QFont font;
        QMargins contents;
        int margin = 0;
        int indent = 0;
        Qt::Alignment alignment;
        bool wrapped = false;
        QSize minimum;
        int frame = 0;
        bool operator==(const Key &other) const
        {
            return text == other.text && font == other.font && contents == other.contents && margin == other.margin &&
                   indent == other.indent && alignment == other.alignment && wrapped == other.wrapped &&
                   minimum == other.minimum && frame == other.frame;
        }
    };

    // Plain text on lines of its own, with no mnemonic nor selection (those
    // are measured through a document or with the mnemonic's marks).
    bool unwrapped() const
    {
        return !wordWrap() && !text().isEmpty() && textFormat() == Qt::PlainText && !buddy() &&
               !(textInteractionFlags() &
                 (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable));
    }
    // The size QLabel gives such a text: its lines' bounds, the margin
    // around them, the indent on the aligned sides, the contents margins.
    QSize lineHint() const
    {
        ensurePolished();
        sameKey();
        if (m_hinted)
            return m_hint;
        const QFontMetrics metrics = fontMetrics();
        const Qt::Alignment align =
            QStyle::visualAlignment(Qt::LeftToRight, alignment() | Qt::Alignment(Qt::TextExpandTabs));
        int wide = 2 * margin();
        int high = wide;
        int shift = indent();
        // No indent with a frame: an "x" on the aligned sides.
        if (shift < 0 && frameWidth())
            shift = metrics.horizontalAdvance(QLatin1Char('x')) - margin() * 2;
        if (shift > 0) {
            if (align & (Qt::AlignLeft | Qt::AlignRight))
                wide += shift;
            if (align & (Qt::AlignTop | Qt::AlignBottom))
                high += shift;
        }
        const int flags = int(align & ~(Qt::AlignVCenter | Qt::AlignHCenter));
        const QRect bounds = metrics.boundingRect(0, 0, 2000, 2000, flags, text());
        const QMargins contents = contentsMargins();
        m_hint = QSize(bounds.width() + wide + contents.left() + contents.right(),
                       bounds.height() + high + contents.top() + contents.bottom())
                     .expandedTo(minimumSize());
        m_hinted = true;
        return m_hint;
    }

    // Forgets what was measured for another text, font, frame or minimum.
    void sameKey() const
    {
        const Key key{text(),      font(),     contentsMargins(), margin(),    indent(),
                      alignment(), wordWrap(), minimumSize(),     frameWidth()};
        if (!(key == m_key)) {
            m_key = key;
            m_count = 0;
            m_hinted = false;
        }
    }
    mutable Key m_key;
    mutable std::array<std::pair<int, int>, 8> m_heights{};
    mutable int m_count = 0;
    mutable QSize m_hint;
    mutable bool m_hinted = false;
};

} // namespace

QFont font(Style style)
{
    QFont font = QApplication::font();
    const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10;
    font.setPointSizeF(base * scale(style));
    if (style == Style::title2 || style == Style::headline)
        font.setBold(true);
    return font;
}

QFont font(Style style, QFont::Weight weight)
{
    QFont weighted = font(style);
    weighted.setWeight(weight);
    return weighted;
}

void apply(QWidget *widget, Style style)
{
    widget->setFont(font(style));
}

void secondary(QWidget *widget)
{
    dim(widget);
    widget->installEventFilter(&DimmedText::shared());
}

void failure(QWidget *widget)
{
    // A style sheet, not the palette: under the surface's style sheet a
    // palette set after polishing is not honoured.
    tint(widget, QColor(0xff, 0x95, 0x00));
}

void tint(QWidget *widget, const QColor &color)
{
    widget->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexRgb)));
}

QLabel *label(const QString &text, Style style, QWidget *parent)
{
    auto *created = new MeasuredLabel(parent);
    created->setTextFormat(Qt::PlainText);
    created->setText(text);
    apply(created, style);
    return created;
}

QLabel *note(const QString &text, QWidget *parent)
{
    QLabel *created = label(text, Style::caption, parent);
    created->setWordWrap(true);
    created->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    secondary(created);
    return created;
}

QAbstractButton *linkButton(const QString &text, Style style, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setText(text);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    apply(button, style);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0px; background: "
                                         "transparent; color: palette(link); }"));
    return button;
}

QGroupBox *untitledGroup(QWidget *parent)
{
    auto *box = new QGroupBox(parent);
    box->setStyleSheet(QStringLiteral("QGroupBox { padding: 4px; margin-top: 0px; }"));
    return box;
}

void prominent(QAbstractButton *button)
{
    button->setStyleSheet(QStringLiteral("QPushButton { background: palette(highlight); color: "
                                         "palette(highlighted-text); border: none; "
                                         "border-radius: 6px; padding: 5px 14px; }"
                                         "QPushButton:disabled { background: rgba(127, 127, 127, "
                                         "70); color: rgba(127, 127, 127, 200); }"
                                         "QPushButton:pressed { background: palette(dark); }"));
}

} // namespace WindowText
