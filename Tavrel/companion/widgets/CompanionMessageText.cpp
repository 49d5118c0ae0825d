#include "Tavrel/companion/widgets/CompanionMessageText.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QSet>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QWheelEvent>

#include <cmath>
#include <memory>

namespace {

// A document that never loads a resource: what it shows comes from a model.
class InertMessageDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl &) override { return {}; }
};

// A block's own format; which list it belongs to is compared apart, since
// the two documents number their lists differently.
QTextBlockFormat ownFormat(const QTextBlock &block)
{
    QTextBlockFormat format = block.blockFormat();
    format.clearProperty(QTextFormat::ObjectIndex);
    return format;
}

bool sameRuns(const QTextBlock &shown, const QTextBlock &wanted)
{
    auto a = shown.begin();
    auto b = wanted.begin();
    for (; !a.atEnd() && !b.atEnd(); ++a, ++b) {
        const QTextFragment x = a.fragment();
        const QTextFragment y = b.fragment();
        if (x.position() - shown.position() != y.position() - wanted.position() || x.length() != y.length() ||
            x.charFormat() != y.charFormat())
            return false;
    }
    return a.atEnd() && b.atEnd();
}

struct ListPairs {
    QHash<QTextList *, QTextList *> shownFor; // wanted → shown
    QSet<QTextList *> taken;                  // shown lists already paired
};

bool sameBlock(const QTextBlock &shown, const QTextBlock &wanted, ListPairs &lists)
{
    if (shown.text() != wanted.text() || ownFormat(shown) != ownFormat(wanted) ||
        shown.charFormat() != wanted.charFormat() || !sameRuns(shown, wanted))
        return false;
    QTextList *mine = shown.textList();
    QTextList *theirs = wanted.textList();
    if (!mine || !theirs)
        return !mine && !theirs;
    if (const auto paired = lists.shownFor.constFind(theirs); paired != lists.shownFor.constEnd())
        return *paired == mine;
    if (lists.taken.contains(mine) || mine->format() != theirs->format())
        return false;
    lists.shownFor.insert(theirs, mine);
    lists.taken.insert(mine);
    return true;
}

// Makes `shown` hold what `wanted` holds, keeping its blocks up to the first
// that differs: only the blocks after it are laid out again.
void follow(QTextDocument &shown, const QTextDocument &wanted)
{
    ListPairs lists;
    QTextBlock mine = shown.begin();
    QTextBlock theirs = wanted.begin();
    QTextBlock kept;
    while (mine.isValid() && theirs.isValid() && sameBlock(mine, theirs, lists)) {
        kept = mine;
        mine = mine.next();
        theirs = theirs.next();
    }
    if (!mine.isValid() && !theirs.isValid())
        return;
    QTextCursor cursor(&shown);
    cursor.beginEditBlock();
    bool first = false;
    if (!theirs.isValid()) {
        // Fewer blocks than shown: the kept ones end the text.
        cursor.setPosition(kept.position() + kept.length() - 1);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    } else if (mine.isValid()) {
        // Emptied from its start, so that the kept block before it is left
        // whole and not laid out again; the next wanted block fills it.
        cursor.setPosition(mine.position());
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        first = true;
    } else {
        cursor.movePosition(QTextCursor::End);
    }
    for (; theirs.isValid(); theirs = theirs.next()) {
        if (first) {
            // Qt counts a block's format change from the end of the block
            // before, which would lay that one out again: set only if needed.
            const QTextBlock emptied = cursor.block();
            if (emptied.textList() || theirs.textList() || ownFormat(emptied) != ownFormat(theirs))
                cursor.setBlockFormat(ownFormat(theirs));
            if (emptied.charFormat() != theirs.charFormat())
                cursor.setBlockCharFormat(theirs.charFormat());
            first = false;
        } else {
            cursor.insertBlock(ownFormat(theirs), theirs.charFormat());
        }
        if (QTextList *list = theirs.textList()) {
            if (QTextList *paired = lists.shownFor.value(list))
                paired->add(cursor.block());
            else
                lists.shownFor.insert(list, cursor.createList(list->format()));
        }
        for (auto run = theirs.begin(); !run.atEnd(); ++run)
            cursor.insertText(run.fragment().text(), run.fragment().charFormat());
    }
    cursor.endEditBlock();
}

} // namespace

CompanionMessageText::CompanionMessageText(QWidget *parent) : QTextBrowser(parent)
{
    auto *document = new InertMessageDocument(this);
    document->setUndoRedoEnabled(false);
    // As a label lays its text out: flush with the row's edges.
    document->setDocumentMargin(0);
    setDocument(document);
    applyFont();
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    viewport()->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl &url) { Q_EMIT linkActivated(url.toString()); });
    connect(document->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, [this] {
        m_heights.clear();
        updateGeometry();
    });
}

void CompanionMessageText::render(const QString &markdown, const QColor &link, QTextDocument &document)
{
    // Outside an edit block, Qt's Markdown import lays its paragraph out
    // again after every piece it inserts (to place its cursor): a long
    // paragraph full of emphasis then costs its length squared.
    QTextCursor editing(&document);
    editing.beginEditBlock();
    document.setMarkdown(markdown, QTextDocument::MarkdownNoHTML);
    QList<QTextFragment> images;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            if (fragment.fragment().charFormat().isImageFormat())
                images.append(fragment.fragment());
        }
    }
    // From the end, so that the positions still to replace stay valid.
    for (auto image = images.crbegin(); image != images.crend(); ++image) {
        const QTextImageFormat format = image->charFormat().toImageFormat();
        QTextCursor cursor(&document);
        cursor.setPosition(image->position());
        cursor.setPosition(image->position() + image->length(), QTextCursor::KeepAnchor);
        QTextCharFormat plain;
        plain.setAnchor(format.isAnchor());
        plain.setAnchorHref(format.anchorHref());
        cursor.insertText(format.property(QTextFormat::ImageAltText).toString(), plain);
    }
    // Links take the balloon's link colour, not the application's, and are
    // underlined as in rich text.
    QList<QTextFragment> anchors;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            if (fragment.fragment().charFormat().isAnchor())
                anchors.append(fragment.fragment());
        }
    }
    for (const QTextFragment &anchor : std::as_const(anchors)) {
        QTextCharFormat format = anchor.charFormat();
        format.setForeground(link);
        format.setFontUnderline(true);
        QTextCursor cursor(&document);
        cursor.setPosition(anchor.position());
        cursor.setPosition(anchor.position() + anchor.length(), QTextCursor::KeepAnchor);
        cursor.setCharFormat(format);
    }
    editing.endEditBlock();
}

void CompanionMessageText::setMarkdown(const QString &markdown, const QColor &link)
{
    if (markdown == m_markdown && link == m_link)
        return;
    m_markdown = markdown;
    m_link = link;
    // Parsing the whole text again is cheap; laying it out is not, so only
    // the blocks that changed reach the shown document.
    InertMessageDocument wanted;
    wanted.setUndoRedoEnabled(false);
    wanted.setDefaultFont(document()->defaultFont());
    render(markdown, link, wanted);
    if (!wanted.rootFrame()->childFrames().isEmpty())
        render(markdown, link, *document()); // tables and the like: made whole
    else
        follow(*document(), wanted);
}

int CompanionMessageText::heightForWidth(int width) const
{
    const QTextDocument *shown = document();
    if (width == viewport()->width() && qFuzzyCompare(shown->textWidth(), qreal(width)))
        return int(std::ceil(shown->size().height()));
    if (const auto found = m_heights.constFind(width); found != m_heights.constEnd())
        return *found;
    if (m_heights.size() >= 8)
        m_heights.clear();
    const std::unique_ptr<QTextDocument> copy(shown->clone());
    copy->setTextWidth(width);
    const int height = int(std::ceil(copy->size().height()));
    m_heights.insert(width, height);
    return height;
}

QSize CompanionMessageText::sizeHint() const
{
    const int width = this->width() > 0 ? this->width() : 300;
    return {width, heightForWidth(width)};
}

QSize CompanionMessageText::minimumSizeHint() const
{
    return {40, fontMetrics().lineSpacing()};
}

void CompanionMessageText::wheelEvent(QWheelEvent *event)
{
    // The text is never taller than itself: the list scrolls.
    event->ignore();
}

void CompanionMessageText::changeEvent(QEvent *event)
{
    QTextBrowser::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        applyFont();
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        m_heights.clear();
        updateGeometry();
    }
}

void CompanionMessageText::applyFont()
{
    document()->setDefaultFont(font());
}
