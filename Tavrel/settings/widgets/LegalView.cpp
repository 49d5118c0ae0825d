/*
 * Shows one legal page at a time under a row of exclusive buttons. A click goes through setPage,
 * which records the page name, matches the buttons to it and has fillPage build the page's widgets
 * anew and swap them into the scroll area. The helpers at the top make the text sections and the
 * link buttons. Links and licence buttons act without the view, which is why openLicence can be
 * static. The constructor has to create the scroll area before its closing fillPage call.
 */
#include "Tavrel/settings/widgets/LegalView.h"

#include "Tavrel/engines/widgets/ExternalLinks.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/settings/AboutResources.h"
#include "Tavrel/settings/LegalTexts.h"

#include <QButtonGroup>
#include <QDesktopServices>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// The key does two jobs: it looks up the text in LegalTexts and it ends the label's object name,
// so "maison" gives "legal-maison". Both labels are forced to plain text, so a "<" in the wording
// is shown and not read as markup. The box has no parent yet; the layout it is added to gives it
// one.
QWidget *legalSection(const QString &heading, const QString &key)
{
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *title = new QLabel(heading);
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    auto *text = new QLabel(LegalTexts::text(key));
    text->setObjectName(QStringLiteral("legal-") + key);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont body = text->font();
    body.setPixelSize(13);
    text->setFont(body);
    layout->addWidget(text);
    return box;
}

// The Maximum policy keeps the button no wider than its title needs, so the blank space beside it
// takes no clicks.
QPushButton *linkButton(const QString &title)
{
    auto *button = new QPushButton(title);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    QFont caption = button->font();
    // Relative to the inherited font: 10 points become 8.5.
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    button->setFont(caption);
    button->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); text-align: left; border: none; "
                                         "padding: 0; }"));
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

QPushButton *webLink(const QString &title, const QUrl &url)
{
    QPushButton *button = linkButton(title);
    // The property only exposes the address to other code. The click uses the copy held by the
    // lambda, so changing the property does not change what opens.
    button->setProperty("url", url);
    QObject::connect(button, &QPushButton::clicked, button, [url] { ExternalLinks::open(url); });
    return button;
}

} // namespace

LegalView::LegalView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("LegalView"));
    setMinimumSize(520, 480);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(16);
    auto *title = new QLabel(L("Conditions et confidentialité"));
    title->setTextFormat(Qt::PlainText);
    QFont large = title->font();
    large.setBold(true);
    large.setPointSizeF(large.pointSizeF() * 1.6);
    title->setFont(large);
    stack->addWidget(title);

    auto *segments = new QHBoxLayout;
    segments->setSpacing(0);
    // Exclusive, so a click on the button already checked leaves it checked and one page always
    // stays marked.
    m_pages = new QButtonGroup(this);
    m_pages->setExclusive(true);
    const std::pair<const char *, QString> pages[] = {{"privacy", L("Confidentialité")},
                                                      {"terms", L("Conditions d’utilisation")},
                                                      {"publisher", L("Mentions légales")}};
    for (const auto &[tag, label] : pages) {
        auto *segment = new QPushButton(label);
        segment->setObjectName(QStringLiteral("page-") + QLatin1String(tag));
        segment->setCheckable(true);
        // m_page starts as "privacy", so the first button begins checked, in step with the page
        // filled at the end of the constructor.
        segment->setChecked(m_page == QLatin1String(tag));
        const QString page = QString::fromLatin1(tag);
        connect(segment, &QPushButton::clicked, this, [this, page] { setPage(page); });
        m_pages->addButton(segment);
        segments->addWidget(segment);
    }
    segments->addStretch(1);
    stack->addLayout(segments);

    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("legalScroll"));
    // The content takes the width of the viewport, so the wrapped texts reflow when the window is
    // resized and need no horizontal bar.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    stack->addWidget(m_scroll, 1);
    fillPage();
}

// After a click the button has already checked itself; the loop is there for calls from code,
// which must move the mark as well. The page is rebuilt even when it is the one already shown.
void LegalView::setPage(const QString &page)
{
    m_page = page;
    // An exclusive group ignores the unchecking of its checked button. Going from "privacy" to
    // "terms", the first call therefore changes nothing, and checking "terms" is what releases
    // "privacy".
    for (QAbstractButton *button : m_pages->buttons())
        button->setChecked(button->objectName() == QStringLiteral("page-") + page);
    fillPage();
}

// Builds the whole page before touching the old one, then replaces it. The last branch takes every
// name other than "privacy" and "terms", so a new page needs a branch of its own here as well as a
// button in the constructor.
void LegalView::fillPage()
{
    auto *content = new QWidget;
    auto *items = new QVBoxLayout(content);
    items->setContentsMargins(0, 0, 8, 0);
    items->setSpacing(20);
    if (m_page == QLatin1String("privacy")) {
        items->addWidget(legalSection(L("Conversations et fournisseurs"), QStringLiteral("données")));
        items->addWidget(legalSection(L("Maison"), QStringLiteral("maison")));
        items->addWidget(legalSection(L("Statistiques personnelles"), QStringLiteral("statistiques")));
        items->addWidget(legalSection(L("Conservation"), QStringLiteral("conservation")));
        items->addWidget(legalSection(L("Assistance facultative"), QStringLiteral("assistance")));
        items->addWidget(
            webLink(QString::fromLatin1(AboutResources::publisherName) + QStringLiteral(" · ") + L("Confidentialité"),
                    AboutResources::publisherPrivacyUrl()));
        items->addWidget(legalSection(L("Vos droits"), QStringLiteral("droits")));
        // One link for each engine the library lists, so an engine added there appears here
        // without a change.
        for (const AIEngine &engine : AIEngine::allCases())
            items->addWidget(webLink(engine.name(), engine.privacyURL()));
        items->addWidget(webLink(L("Information sur les droits · CNIL"), AboutResources::rightsInformationUrl()));
    } else if (m_page == QLatin1String("terms")) {
        items->addWidget(legalSection(L("Réponses et responsabilités"), QStringLiteral("responsabilité")));
        items->addWidget(legalSection(L("Conditions d’utilisation"), QStringLiteral("conditions")));
        items->addWidget(legalSection(L("Gratuité et services externes"), QStringLiteral("gratuité")));
        items->addWidget(legalSection(L("Utilisation"), QStringLiteral("utilisation")));
        items->addWidget(legalSection(L("Composants tiers"), QStringLiteral("composants")));
        for (const QString &name : AboutResources::licenceDocuments()) {
            // A document that is not shipped gets no button. openLicence still checks for itself,
            // since it can be called with any name.
            if (!QFile::exists(AboutResources::path(name + QStringLiteral(".txt"))))
                continue;
            QPushButton *button = linkButton(name);
            button->setObjectName(QStringLiteral("licence-") + name);
            connect(button, &QPushButton::clicked, button, [name] { openLicence(name); });
            items->addWidget(button);
        }
    } else {
        items->addWidget(legalSection(L("Éditeur"), QStringLiteral("éditeur")));
        items->addWidget(legalSection(L("Non-affiliation"), QStringLiteral("nonAffiliation")));
    }
    // Takes the height left over, so a short page stays at the top and its sections are not spread
    // out.
    items->addStretch(1);
    // takeWidget gives the old page back to the caller, and returns nullptr on the first fill,
    // which delete accepts. Deleting at once works because the buttons that lead here sit outside
    // the page being deleted.
    delete m_scroll->takeWidget();
    m_scroll->setWidget(content);
}

bool LegalView::openLicence(const QString &name)
{
    // Opened before anything is written, so a missing document leaves neither a folder nor an
    // empty copy behind.
    QFile source(AboutResources::path(name + QStringLiteral(".txt")));
    if (!source.open(QIODevice::ReadOnly))
        return false;
    // A bundled resource has no path another application can open: a
    // private copy in the cache folder does (the full reset removes it).
    const QString folder = DataPaths::cacheFolder() + QStringLiteral("/Licences");
    const QString copy = folder + QLatin1Char('/') + name + QStringLiteral(".txt");
    try {
        // Folder and file are open to their owner only. A failure of either step arrives as an
        // exception and becomes a plain false, so nothing is thrown into the click handler.
        AtomicFile::ensureFolder(folder, 0700, true);
        AtomicFile::write(copy, source.readAll(), 0600);
    } catch (...) {
        return false;
    }
    // The result of openUrl is not passed on: true means that the copy was written, not that an
    // application showed it.
    QDesktopServices::openUrl(QUrl::fromLocalFile(copy));
    return true;
}
