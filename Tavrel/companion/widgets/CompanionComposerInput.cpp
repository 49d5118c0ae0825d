/*
 * Wraps a plain-text input and keeps it equal to a text held elsewhere, reached through the
 * binding's getter and setter. Typing goes out through textChanged(); outside changes come in when
 * the owner calls update(), and m_updating keeps the second path from setting off the first.
 * Either way the widget asks its layout for a new height, which heightFor() computes from the
 * text.
 */
#include "Tavrel/companion/widgets/CompanionComposerInput.h"

#include "Tavrel/companion/widgets/CompanionTextInput.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/TextUnits.h"

#include <QTextLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

CompanionComposerInput::CompanionComposerInput(Binding text, Action submit, Action close, QWidget *parent)
    : QWidget(parent), m_text(std::move(text))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_input = new CompanionTextInput(this);
    QFont font = m_input->font();
    font.setPixelSize(13);
    m_input->setFont(font);
    m_input->setPlaceholderText(L("Écrire au compagnon…"));
    m_input->setAccessibleName(L("Écrire au compagnon…"));
    m_input->document()->setDocumentMargin(0);
    m_input->setContentsMargins(0, 4, 0, 4);
    m_input->setBackgroundVisible(false);
    m_input->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    m_input->submit = std::move(submit);
    m_input->escape = std::move(close);
    // The first text is set before textChanged is connected, so filling the field does not write
    // back to the binding.
    m_input->setPlainText(m_text.get ? m_text.get() : QString());
    m_input->moveCursor(QTextCursor::End);
    layout->addWidget(m_input);
    connect(m_input, &QPlainTextEdit::textChanged, this, &CompanionComposerInput::textChanged);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CompanionComposerInput::textChanged()
{
    if (m_updating)
        return;
    // The cut applies to what is stored, not to the field; the field takes the stored text at the
    // next update().
    if (m_text.set)
        m_text.set(TextUnits::graphemePrefix(m_input->toPlainText(), textLimit));
    updateGeometry();
}

// Hides QWidget::update(): called on this class, it syncs the text and does not ask for a repaint.
void CompanionComposerInput::update()
{
    const QString bound = m_text.get ? m_text.get() : QString();
    if (m_input->toPlainText() != bound) {
        // setPlainText() resets the cursor, so its place is kept and limited to the new length: 10
        // becomes 4 in a text of 4.
        const int location = m_input->textCursor().position();
        m_updating = true;
        m_input->setPlainText(bound);
        m_updating = false;
        QTextCursor cursor = m_input->textCursor();
        cursor.setPosition(std::min<int>(location, int(bound.size())));
        m_input->setTextCursor(cursor);
        updateGeometry();
    }
}

void CompanionComposerInput::setDark(bool dark)
{
    QPalette palette = m_input->palette();
    palette.setColor(QPalette::Text, dark ? QColor(235, 235, 235) : QColor(30, 30, 30));
    palette.setColor(QPalette::PlaceholderText, dark ? QColor(235, 235, 235, 120) : QColor(30, 30, 30, 110));
    palette.setColor(QPalette::Base, Qt::transparent);
    m_input->setPalette(palette);
}

int CompanionComposerInput::heightFor(int width) const
{
    // The height of the text laid out at this width, plus 8.
    const int textWidth = std::max(minimumWidth, width);
    const QFontMetricsF metrics(m_input->font());
    qreal used = 0;
    for (QTextBlock block = m_input->document()->begin(); block.isValid(); block = block.next()) {
        QTextLayout probe(block.text(), m_input->font());
        probe.beginLayout();
        int lines = 0;
        for (QTextLine line = probe.createLine(); line.isValid(); line = probe.createLine()) {
            line.setLineWidth(textWidth);
            ++lines;
        }
        probe.endLayout();
        // An empty paragraph still counts as one line.
        used += std::max(1, lines) * metrics.lineSpacing();
    }
    // With a line spacing of 15, one line asks for 23 and gets 32; five ask for 83 and get 80.
    return std::clamp(int(std::ceil(used)) + 8, minimumHeight, maximumHeight);
}

QSize CompanionComposerInput::sizeHint() const
{
    const int width = std::max(minimumWidth, this->width() > 0 ? this->width() : 240);
    return {width, heightFor(width)};
}

QSize CompanionComposerInput::minimumSizeHint() const
{
    return {minimumWidth, minimumHeight};
}
