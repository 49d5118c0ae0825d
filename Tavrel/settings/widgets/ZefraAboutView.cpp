/*
 * Lays out a centred column of labels and buttons and drives two separate windows, each through
 * one boolean. setLegal and setChangelog hand their flag, identifier and widget maker to
 * setWindowWanted, which opens or closes the window by its identifier. A callback given to the
 * window clears the flag again, so the button can open it another time.
 */
#include "Tavrel/shell/widgets/ScrollingPage.h"
#include "Tavrel/settings/widgets/ZefraAboutView.h"

#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/settings/AboutResources.h"
#include "Tavrel/settings/widgets/ChangelogView.h"
#include "Tavrel/settings/widgets/LegalView.h"
#include "Tavrel/shell/widgets/PlainLabel.h"
#include "Tavrel/shell/widgets/TavrelMark.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Bold is set on the font the label already has, so the size that came from the scale is kept.
QLabel *aboutLabel(const QString &text, double scale, bool bold = false, bool secondary = false)
{
    QLabel *label = PlainLabel::make(text, secondary ? QPalette::PlaceholderText : QPalette::WindowText, scale);
    label->setAlignment(Qt::AlignHCenter);
    QFont font = label->font();
    font.setBold(bold);
    label->setFont(font);
    return label;
}

} // namespace

ZefraAboutView::ZefraAboutView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("ZefraAboutView"));
    // Everything below goes into the layout returned here, not into a layout set on the view
    // directly.
    auto *stack = ScrollingPage::install(this);
    stack->setContentsMargins(30, 30, 30, 30);
    stack->setSpacing(14);

    auto *tile = new TavrelBrandTile;
    tile->setFixedSize(100, 100);
    stack->addWidget(tile, 0, Qt::AlignHCenter);
    stack->addWidget(aboutLabel(QString::fromLatin1(AboutResources::productName), 1.8, true));
    auto *version = aboutLabel(BundleInfo::version(), 0.85, false, true);
    version->setObjectName(QStringLiteral("version"));
    stack->addWidget(version);
    stack->addWidget(aboutLabel(QString::fromLatin1(AboutResources::publisherName), 1.1, true));
    stack->addWidget(aboutLabel(L("Votre hub IA"), 1.0, false, true));
    stack->addWidget(
        aboutLabel(L("Les réponses sont générées par le moteur IA choisi, sans validation individuelle par Rublane."),
                   0.85, false, true));

    auto *changelog = new QPushButton(L("Nouveautés"));
    changelog->setObjectName(QStringLiteral("openChangelog"));
    connect(changelog, &QPushButton::clicked, this, [this] { setChangelog(true); });
    stack->addWidget(changelog, 0, Qt::AlignHCenter);
    auto *legal = new QPushButton(L("Conditions et confidentialité"));
    legal->setObjectName(QStringLiteral("openLegal"));
    connect(legal, &QPushButton::clicked, this, [this] { setLegal(true); });
    stack->addWidget(legal, 0, Qt::AlignHCenter);

    auto *mail = new QPushButton(AboutResources::publisherMail());
    mail->setObjectName(QStringLiteral("mail"));
    mail->setFlat(true);
    mail->setCursor(Qt::PointingHandCursor);
    QFont caption = mail->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    mail->setFont(caption);
    mail->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); border: none; padding: 0; }"));
    // The address is read again at the click and handed to the desktop as a mailto link, so the
    // user's own mail program opens.
    connect(mail, &QPushButton::clicked, mail,
            [] { QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + AboutResources::publisherMail())); });
    stack->addWidget(mail, 0, Qt::AlignHCenter);
    stack->addStretch(1);

    // A new page starts with both windows unwanted.
    ZefraWindows::close(QString::fromLatin1(legalIdentifier));
    // Closed directly: both flags are already false here, so setLegal(false) and
    // setChangelog(false) would return at once and leave the windows open.
    ZefraWindows::close(QString::fromLatin1(changelogIdentifier));
}

void ZefraAboutView::setLegal(bool wanted)
{
    // The maker runs only if a window is to be built; when closing it is dropped unused.
    setWindowWanted(&ZefraAboutView::m_legal, wanted, legalIdentifier, [] { return new LegalView; });
}

void ZefraAboutView::setChangelog(bool wanted)
{
    setWindowWanted(&ZefraAboutView::m_changelog, wanted, changelogIdentifier, [] { return new ChangelogView; });
}

// The window follows the flag, and the flag follows the window when the
// user closes it.
void ZefraAboutView::setWindowWanted(bool ZefraAboutView::*flag, bool wanted, const char *identifierName,
                                     std::function<QWidget *()> make)
{
    // Only a change of the flag does anything: while it is true, another click on the button stops
    // here.
    if (wanted == this->*flag)
        return;
    // Set before the window is touched, so a callback that runs during the closing finds the flag
    // already false and changes nothing.
    this->*flag = wanted;
    const QString identifier = QString::fromLatin1(identifierName);
    if (!wanted) {
        ZefraWindows::close(identifier);
        return;
    }
    // The window can outlive this page, so the callback holds a guarded pointer, which turns null
    // when the page is deleted.
    QPointer<ZefraAboutView> self(this);
    ZefraWindows::open(
        identifier, ZefraWindows::titleSource(identifier), ZefraWindows::defaultSize,
        [self, flag] {
            // Without this, a window closed by the user would leave the flag true, and the next
            // setLegal(true) would be taken for a repeat and open nothing.
            if (self)
                (*self).*flag = false;
        },
        std::move(make));
}
