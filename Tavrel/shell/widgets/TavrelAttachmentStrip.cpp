/*
 * Turns a list of documents into a scrolling row of chips and reports what the user does with them
 * through signals. Any change of the list or of the remove settings rebuilds the whole row.
 * Dropped files go through attach() to the supplied reader, whose coroutine ends in documentsRead,
 * attachFailed or silence on cancellation. The strip does not add or remove documents itself: the
 * owner answers the signals by calling setDocuments().
 */
#include "Tavrel/shell/widgets/TavrelAttachmentStrip.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QUrl>

namespace {

constexpr int chipHeight = 44;
constexpr int nameMaxWidth = 240;
constexpr int removeWidth = 36;

// A capsule with a translucent fill standing in for the glass of the chips.
class Chip : public QWidget {
public:
    explicit Chip(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_StyledBackground, false); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const bool dark = TavrelAppearance::shared().dark();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset centres the one-pixel outline on whole pixels. A chip 44 high gives
        // an area 43 high and a radius of 21.5, hence fully round ends.
        const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const qreal radius = area.height() / 2;
        painter.setPen(QPen(dark ? QColor(255, 255, 255, 38) : QColor(0, 0, 0, 26), 1));
        painter.setBrush(dark ? QColor(255, 255, 255, 22) : QColor(255, 255, 255, 150));
        painter.drawRoundedRect(area, radius, radius);
    }
};

// Tool tips guess at rich text; a name is data and must show as written.
QString plainToolTip(const QString &text)
{
    // The surrounding element makes Qt read the tip as rich text every time, and the escaping then
    // makes angle brackets and ampersands appear as typed.
    return QStringLiteral("<span>%1</span>").arg(text.toHtmlEscaped());
}

// Shared look of both chip buttons, which leaves the chip's painted capsule visible behind them.
QToolButton *plainButton(QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    return button;
}

} // namespace

TavrelAttachmentStrip::TavrelAttachmentStrip(QWidget *parent) : QWidget(parent)
{
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    m_scroll->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    m_row = new QWidget;
    m_row->setAutoFillBackground(false);
    m_rowLayout = new QHBoxLayout(m_row);
    m_rowLayout->setContentsMargins(0, 3, 0, 3);
    m_rowLayout->setSpacing(8);
    m_scroll->setWidget(m_row);
    outer->addWidget(m_scroll);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The 6 covers the row's margins of 3 above and 3 below, giving 50 in all.
    setFixedHeight(chipHeight + 6);
    // A repaint is enough, since chips choose their colours while painting.
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, [this] { m_row->update(); });
    // With no documents yet, this hides the strip.
    rebuild();
}

// Judges by the name alone and ignores case, so "Report.PDF" counts as a PDF.
QString TavrelAttachmentStrip::symbolFor(const QString &name)
{
    return name.toLower().endsWith(QLatin1String(".pdf")) ? QStringLiteral("application-pdf")
                                                          : QStringLiteral("text-x-generic");
}

QString TavrelAttachmentStrip::removeLabel(const QString &name)
{
    return L("Retirer %@ de la conversation", name);
}

TavrelAttachmentStrip::~TavrelAttachmentStrip()
{
    // Readings started by attach() share this object's token, so one call cancels them all.
    m_reading.cancel();
}

void TavrelAttachmentStrip::setDocuments(const QList<TavrelDocument> &documents)
{
    // An equal list leaves the existing chips, and any press or focus on them, undisturbed.
    if (documents == m_documents)
        return;
    m_documents = documents;
    rebuild();
}

void TavrelAttachmentStrip::setRemovable(bool removable)
{
    if (removable == m_removable)
        return;
    m_removable = removable;
    rebuild();
}

void TavrelAttachmentStrip::setRemoveEnabled(bool enabled)
{
    if (enabled == m_removeEnabled)
        return;
    m_removeEnabled = enabled;
    rebuild();
}

// An empty reader turns dropping off and makes attach() do nothing.
void TavrelAttachmentStrip::setDocumentReader(TavrelDocumentReader reader)
{
    m_reader = std::move(reader);
    setAcceptDrops(bool(m_reader));
}

// Returns at once. A second call does not cancel the first, so several readings may run together
// and each reports separately.
void TavrelAttachmentStrip::attach(const QStringList &paths)
{
    if (!m_reader || paths.isEmpty())
        return;
    Async::detach(report(QPointer<TavrelAttachmentStrip>(this), m_reader(paths, m_reading.token())));
}

// Static and given a guarded pointer because the strip may be destroyed while the reading is
// awaited. Both parameters are held by value in the coroutine's frame, and the strip is tested
// after the wait before each signal.
QCoro::Task<void> TavrelAttachmentStrip::report(QPointer<TavrelAttachmentStrip> strip,
                                                QCoro::Task<QList<TavrelDocument>> reading)
{
    QList<TavrelDocument> read;
    try {
        read = co_await std::move(reading);
    } catch (const CancellationError &) {
        // Cancellation is not a failure the user needs to hear about.
        co_return;
    } catch (const BridgeError &error) {
        if (strip)
            Q_EMIT strip->attachFailed(error.message());
        co_return;
    } catch (const std::exception &error) {
        if (strip)
            Q_EMIT strip->attachFailed(QString::fromUtf8(error.what()));
        co_return;
    }
    // Reached only when the whole reading succeeded, so a partial list is never reported.
    if (strip)
        Q_EMIT strip->documentsRead(read);
}

// Discards every chip and builds new ones from m_documents and the two remove flags. Buttons do
// not survive a rebuild, so callers should look them up again by object name instead of keeping
// pointers.
void TavrelAttachmentStrip::rebuild()
{
    while (QLayoutItem *item = m_rowLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Hidden at once because deletion waits for the event loop. Deleting directly would be
            // dangerous: a rebuild can start from the click signal of a button inside this very
            // chip.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() hands over the layout item, and deleting it does not delete its widget. The
        // trailing stretch is an item without a widget.
        delete item;
    }
    // Nothing to show: no room taken.
    setVisible(!m_documents.isEmpty());
    // Measures names for eliding to 240 - 16 - 6 - 18 = 200 pixels. Ampersands are doubled only
    // after eliding, because a button takes a single one as a shortcut mark; doubling first would
    // count characters that are not drawn.
    const QFontMetrics metrics(font());
    for (const TavrelDocument &document : std::as_const(m_documents)) {
        auto *chip = new Chip(m_row);
        // The document's id makes the chip findable by name, in upper case and without braces.
        chip->setObjectName(QStringLiteral("chip-") + document.id.toString(QUuid::WithoutBraces).toUpper());
        auto *layout = new QHBoxLayout(chip);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);

        QToolButton *open = plainButton(chip);
        open->setObjectName(QStringLiteral("open"));
        open->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        open->setIcon(TavrelIcons::icon(symbolFor(document.name)));
        open->setIconSize(QSize(16, 16));
        // Plain text: a document name is data, never markup.
        open->setText(metrics.elidedText(document.name, Qt::ElideMiddle, nameMaxWidth - 16 - 6 - 18)
                          .replace(QLatin1Char('&'), QStringLiteral("&&")));
        open->setToolTip(plainToolTip(document.name));
        open->setAccessibleName(document.name);
        open->setMaximumWidth(nameMaxWidth);
        open->setMinimumHeight(chipHeight);
        open->setContentsMargins(0, 0, 0, 0);
        // Replaces the sheet from plainButton() entirely, so the border and background rules are
        // repeated. The right padding shrinks from 13 to 5 when a remove button follows.
        open->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; "
                                           "padding-left: 13px; padding-right: %1px; }")
                                .arg(m_removable ? 5 : 13));
        // The handler keeps its own copy, as the loop's reference would not outlast a later change
        // of m_documents.
        const TavrelDocument copy = document;
        connect(open, &QToolButton::clicked, this, [this, copy] { Q_EMIT openRequested(copy); });
        layout->addWidget(open);

        if (m_removable) {
            QToolButton *remove = plainButton(chip);
            remove->setObjectName(QStringLiteral("remove"));
            remove->setIcon(TavrelIcons::secondaryIcon(QStringLiteral("window-close")));
            remove->setIconSize(QSize(10, 10));
            // This width comes on top of the open button's, so a removable chip is at most 240 +
            // 36 = 276 wide.
            remove->setFixedSize(removeWidth, chipHeight);
            remove->setToolTip(plainToolTip(removeLabel(document.name)));
            remove->setAccessibleName(removeLabel(document.name));
            remove->setEnabled(m_removeEnabled);
            const QUuid id = document.id;
            connect(remove, &QToolButton::clicked, this, [this, id] { Q_EMIT removeRequested(id); });
            layout->addWidget(remove);
        }
        m_rowLayout->addWidget(chip);
        chip->show();
    }
    // Takes the spare width so that chips stay at the left; the next rebuild removes it with the
    // rest.
    m_rowLayout->addStretch(1);
}

// Accepts any drag with URLs; whether they are local files is settled at the drop.
void TavrelAttachmentStrip::dragEnterEvent(QDragEnterEvent *event)
{
    if (m_reader && event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TavrelAttachmentStrip::dropEvent(QDropEvent *event)
{
    // A drop of two local files and one web address attaches the two files in their given order.
    QStringList paths;
    for (const QUrl &url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    attach(paths);
}
