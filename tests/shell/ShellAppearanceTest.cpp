/*
 * Checks how the chosen appearance turns into colours, styles, icons and drawn pixels. The path
 * runs from a stored choice and a fake desktop into the shared TavrelAppearance, whose scheme
 * picks the palette; surfaces, marks and icons are then asked for their colours, or rendered into
 * images and compared with a reference. TavrelAppearance, Preferences and the application's
 * palette and style are shared by the whole process, so init() sets a neutral desktop for each
 * run, and several tests put back what they change with a scope guard.
 */
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/FakeDesktopAppearance.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelAppearanceChoice.h"
#include "Tavrel/shell/TavrelPalette.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/shell/widgets/TavrelMark.h"
#include "Tavrel/shell/widgets/TavrelStyle.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"
#include "Tavrel/usage/widgets/UsageSummaryTiles.h"
#include "tests/support/TempXdg.h"

#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QToolButton>
#include <QDir>
#include <QFile>
#include <QSvgRenderer>
#include <QGroupBox>
#include <QLabel>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <functional>
#include <memory>
#include <utility>

// Lets the enum travel through a QVariant, which is how addColumn() and QFETCH carry a row's
// values.
Q_DECLARE_METATYPE(TavrelColorScheme)
Q_DECLARE_METATYPE(DesktopColorScheme)

namespace {

// One drawing of a bundled icon: made anew, as a view makes its icons, with
// the palette's ink at that moment.
struct IconDrawing {
    QString name;
    // Asks for secondaryIcon(), which is passed no colour, so given stays unset in such rows.
    bool secondary = false;
    // Invalid unless a row sets it; an invalid colour leaves the choice to the palette.
    QColor given;
    // Put into the application's palette just before the icon is drawn. It decides the expected
    // colour only when given is invalid.
    QColor ink;
    QIcon::Mode mode = QIcon::Normal;
    int size = 16;
};

} // namespace

// Stands outside the unnamed namespace because the macro specialises a Qt template, which has to
// happen at global scope.
Q_DECLARE_METATYPE(IconDrawing)

class ShellAppearanceTest : public QObject {
    Q_OBJECT

private:
    // Held by pointer so that init() can build a new one for each run and cleanup() can drop it.
    std::unique_ptr<TempXdg> m_xdg;
    // init() hands its address to the shared TavrelAppearance, so it has to be a member that
    // outlasts the single test function.
    FakeDesktopAppearance m_desktop;

    // Follows the chain of proxy styles down to the first one that is no proxy: a TavrelStyle over
    // Fusion gives fusion. The name is lowered so that a comparison does not hang on its case.
    static QString baseName(const QStyle *style)
    {
        while (const auto *proxy = qobject_cast<const QProxyStyle *>(style))
            style = proxy->baseStyle();
        return style->name().toLower();
    }

    // Lays a translucent colour over another, channel by channel, and returns an opaque colour.
    // White at alpha 0.25 over black gives 0.25 in each channel. The alpha of bottom is ignored,
    // so bottom has to be opaque for the result to match what a painter draws.
    static QColor over(const QColor &top, const QColor &bottom)
    {
        const double a = top.alphaF();
        return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                                float(top.greenF() * a + bottom.greenF() * (1 - a)),
                                float(top.blueF() * a + bottom.blueF() * (1 - a)));
    }

    // Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted. The
    // weights add up to 1, so black gives 0 and white 1.
    static double luminance(const QColor &color)
    {
        const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
    }

    // The WCAG contrast ratio, the same whichever colour comes first. It runs from 1 for equal
    // colours to 1.05 / 0.05 = 21 for black and white.
    static double contrast(const QColor &a, const QColor &b)
    {
        const double la = luminance(a);
        const double lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    }

    // True as soon as one pixel has some alpha: it tells a drawing from a blank, not a filled
    // image from a translucent one. A null pixmap has no pixels and gives false.
    static bool opaque(const QPixmap &pixmap)
    {
        const QImage image = pixmap.toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) > 0)
                    return true;
        return false;
    }

private Q_SLOTS:
    // Qt Test calls this before each function and each data row. TempXdg is made first, ahead of
    // the first write to Preferences. The desktop is set back to no preference before it is handed
    // over; together with the light fallback, the system choice then means light until a test says
    // otherwise.
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        m_desktop.setColorScheme(DesktopColorScheme::noPreference);
        m_desktop.setAnimationsEnabled(std::nullopt);
        TavrelAppearance::shared().setDesktop(&m_desktop);
        TavrelAppearance::shared().setFallbackScheme(TavrelColorScheme::light);
    }

    // Dropped here because the assignment in init() would otherwise build the new TempXdg while
    // the old one still stands.
    void cleanup() { m_xdg.reset(); }

    void choiceTable_data()
    {
        // The enums travel as int, which leaves room for -1 in the scheme column: the system
        // choice names no scheme of its own.
        QTest::addColumn<int>("choice");
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("englishTitle");
        QTest::addColumn<int>("scheme"); // -1 none
        QTest::newRow("system") << int(TavrelAppearanceChoice::system) << "system"
                                << "Suivre le système"
                                << "Follow the system" << -1;
        QTest::newRow("light") << int(TavrelAppearanceChoice::light) << "light"
                               << "Clair"
                               << "Light" << int(TavrelColorScheme::light);
        QTest::newRow("dark") << int(TavrelAppearanceChoice::dark) << "dark"
                              << "Sombre"
                              << "Dark" << int(TavrelColorScheme::dark);
    }

    void choiceTable()
    {
        QFETCH(int, choice);
        QFETCH(QString, raw);
        QFETCH(QString, title);
        QFETCH(QString, englishTitle);
        QFETCH(int, scheme);
        const TavrelAppearanceChoice value(static_cast<TavrelAppearanceChoice::Case>(choice));
        QCOMPARE(value.rawValue(), raw);
        QCOMPARE(value.id(), raw);
        // French, since init() stored fr as the interface language.
        QCOMPARE(value.title(), title);
        QCOMPARE(value.scheme().has_value(), scheme >= 0);
        if (scheme >= 0)
            QCOMPARE(int(*value.scheme()), scheme);
        // A raw value that is not recognised would come back as system here, which the light and
        // dark rows would catch.
        QCOMPARE(TavrelAppearanceChoice::fromRawValue(raw).value_or(TavrelAppearanceChoice::system).rawValue(), raw);
        Preferences::standard().set(QStringLiteral("appearance"), raw);
        QCOMPARE(TavrelAppearanceChoice::stored().rawValue(), raw);
        // The same object answers in English after the switch, so the title has to be looked up at
        // each call and not stored when the choice is made.
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
        QCOMPARE(value.title(), englishTitle);
    }

    // The order counts as much as the content: the list comparison fails when two choices change
    // places.
    void allCasesInSettingsOrder()
    {
        QStringList raws;
        for (const TavrelAppearanceChoice choice : TavrelAppearanceChoice::allCases())
            raws << choice.rawValue();
        QCOMPARE(raws, (QStringList{"system", "light", "dark"}));
    }

    void unknownStoredValuesReadAsSystem_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        // Matching is exact: another case, a space in front or a French word makes the value
        // unknown.
        QTest::newRow("capitalised") << QJsonValue(QStringLiteral("Dark"));
        QTest::newRow("unknown word") << QJsonValue(QStringLiteral("sombre"));
        QTest::newRow("empty") << QJsonValue(QString());
        QTest::newRow("padded") << QJsonValue(QStringLiteral(" light"));
        QTest::newRow("not a string") << QJsonValue(true);
        // Undefined is not a value to store; the test takes it as the sign to remove the key.
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined);
    }

    void unknownStoredValuesReadAsSystem()
    {
        QFETCH(QJsonValue, stored);
        if (stored.isUndefined())
            Preferences::standard().remove(QStringLiteral("appearance"));
        else
            Preferences::standard().set(QStringLiteral("appearance"), stored);
        QCOMPARE(TavrelAppearanceChoice::stored().rawValue(), QStringLiteral("system"));
        // For the texts, the parser itself must refuse the value too. The bool and the missing key
        // are let through, since toString() gives an empty text for both and says nothing about
        // what was stored.
        QVERIFY(!TavrelAppearanceChoice::fromRawValue(stored.toString()).has_value() || stored.isUndefined() ||
                !stored.isString());
    }

    void effectiveScheme_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<DesktopColorScheme>("desktop");
        QTest::addColumn<TavrelColorScheme>("fallback");
        QTest::addColumn<TavrelColorScheme>("expected");
        using D = DesktopColorScheme;
        using S = TavrelColorScheme;
        // In the first two rows the fallback is the opposite of the desktop, so the expected
        // scheme can come from the desktop alone. In the forced rows both desktop and fallback
        // speak against the choice.
        QTest::newRow("system follows a dark desktop") << "system" << D::dark << S::light << S::dark;
        QTest::newRow("system follows a light desktop") << "system" << D::light << S::dark << S::light;
        QTest::newRow("no preference: palette lightness") << "system" << D::noPreference << S::dark << S::dark;
        QTest::newRow("light forced on a dark desktop") << "light" << D::dark << S::dark << S::light;
        QTest::newRow("dark forced on a light desktop") << "dark" << D::light << S::light << S::dark;
    }

    void effectiveScheme()
    {
        QFETCH(QString, choice);
        QFETCH(DesktopColorScheme, desktop);
        QFETCH(TavrelColorScheme, fallback);
        QFETCH(TavrelColorScheme, expected);
        TavrelAppearance &appearance = TavrelAppearance::shared();
        // Desktop and fallback are in place before the choice is made. The scheme is then read
        // without waiting, so it must be up to date when setChoice() returns.
        appearance.setFallbackScheme(fallback);
        m_desktop.setColorScheme(desktop);
        appearance.setChoice(*TavrelAppearanceChoice::fromRawValue(choice));
        QCOMPARE(appearance.scheme(), expected);
    }

    void changesAreAnnouncedWhoeverMakesThem()
    {
        TavrelAppearance &appearance = TavrelAppearance::shared();
        // The spy starts after init() has set the desktop and the fallback, so their signals do
        // not enter the counts below.
        QSignalSpy spy(&appearance, &TavrelAppearance::changed);
        appearance.setChoice(TavrelAppearanceChoice::dark);
        QCOMPARE(spy.count(), 1);
        // The same choice again changes nothing and is not announced.
        appearance.setChoice(TavrelAppearanceChoice::dark);
        QCOMPARE(spy.count(), 1);
        // Second signal: from dark back to system, which is light here through the fallback. The
        // desktop turning dark is the third.
        appearance.setChoice(TavrelAppearanceChoice::system);
        m_desktop.setColorScheme(DesktopColorScheme::dark);
        QCOMPARE(spy.count(), 3);
        QVERIFY(appearance.dark());
        // Animations off reads as reduced motion, and goes out through the same signal although
        // the scheme stays dark.
        m_desktop.setAnimationsEnabled(false);
        QVERIFY(appearance.reduceMotion());
        QCOMPARE(spy.count(), 4);

        // Another process (the settings of a second instance, a sync) rewrites the file.
        Preferences other(Preferences::standard().filePath());
        other.set(QStringLiteral("appearance"), QStringLiteral("light"));
        // Waits, because this change comes by way of the file and not from a call on the shared
        // object. The choice is now light, which wins over the dark desktop.
        QTRY_COMPARE(spy.count(), 5);
        QCOMPARE(appearance.scheme(), TavrelColorScheme::light);
    }

    void paletteValues()
    {
        using S = TavrelColorScheme;
        QCOMPARE(TavrelPalette::color(0xE6E7E4), QColor(0xE6, 0xE7, 0xE4));
        // The top byte is ignored: the colour is read as RRGGBB and is opaque either way.
        QCOMPARE(TavrelPalette::color(0xFF123456), TavrelPalette::color(0x123456));
        QCOMPARE(TavrelPalette::canvas(S::light), QColor(0xE6, 0xE7, 0xE4));
        // rgb() leaves the alpha out of this comparison. 230, 231, 228 is the canvas's E6 E7 E4 in
        // decimal.
        QCOMPARE(TavrelPalette::window(S::light).rgb(), QColor(230, 231, 228).rgb());
        QCOMPARE(TavrelPalette::sidebar(S::light), QColor(0xDA, 0xDC, 0xDA));
        // Fully transparent in dark, so what lies behind the sidebar shows through.
        QCOMPARE(TavrelPalette::sidebar(S::dark).alpha(), 0);
        QCOMPARE(TavrelPalette::card(S::light), QColor(0xEF, 0xF0, 0xEC));
        // The second argument has no effect on the light card, while 0.5 makes the dark one less
        // transparent than its default.
        QCOMPARE(TavrelPalette::card(S::light, 0.9), TavrelPalette::card(S::light));
        QCOMPARE(TavrelPalette::canvas(S::dark), TavrelPalette::window(S::dark));
        QCOMPARE(TavrelPalette::qtPalette(S::dark).color(QPalette::Window), TavrelPalette::window(S::dark));
        QVERIFY(TavrelPalette::card(S::dark, 0.5).alphaF() > TavrelPalette::card(S::dark).alphaF());
        // schemeOf() must read back the scheme a palette was made for; the test of installed
        // palettes relies on it to classify the palette it starts with.
        QCOMPARE(TavrelPalette::schemeOf(TavrelPalette::qtPalette(S::dark)), S::dark);
        QCOMPARE(TavrelPalette::schemeOf(TavrelPalette::qtPalette(S::light)), S::light);
        // One accent, the application's, whatever the scheme.
        QCOMPARE(TavrelPalette::accent(), QColor(0x58, 0x56, 0xD6));
        for (S scheme : {S::light, S::dark}) {
            QCOMPARE(TavrelPalette::qtPalette(scheme).color(QPalette::Active, QPalette::Highlight),
                     TavrelPalette::accent());
            // Inactive as well: a selection keeps the accent when its window loses the focus.
            QCOMPARE(TavrelPalette::qtPalette(scheme).color(QPalette::Inactive, QPalette::Highlight),
                     TavrelPalette::accent());
        }
    }

    // Takes one surface from light to dark without letting the event loop run in between. The
    // checks come right after setChoice(), so palettes and style sheet have to change inside that
    // call.
    void surfaceFollowsTheChoiceAtOnce()
    {
        TavrelAppearance &appearance = TavrelAppearance::shared();
        appearance.setChoice(TavrelAppearanceChoice::light);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *box = new QGroupBox(QStringLiteral("Groupe"));
        // Made before it is in a window: the backdrop reaches the window when it joins.
        TavrelSurface *surface = tavrelSurface(box);
        layout->addWidget(surface);
        window.show();
        QCOMPARE(surface->palette().color(QPalette::Window), QColor(0xE6, 0xE7, 0xE4));
        QCOMPARE(window.palette().color(QPalette::Window), TavrelPalette::window(TavrelColorScheme::light));
        // The light card colour, EF F0 EC, written the way a style sheet takes it.
        QVERIFY(surface->styleSheet().contains(QStringLiteral("#eff0ec")));

        appearance.setChoice(TavrelAppearanceChoice::dark);
        QCOMPARE(surface->scheme(), TavrelColorScheme::dark);
        QCOMPARE(surface->palette().color(QPalette::Window), TavrelPalette::canvas(TavrelColorScheme::dark));
        QCOMPARE(window.palette().color(QPalette::Window), TavrelPalette::window(TavrelColorScheme::dark));
        // Dark uses no rules at all, so the light sheet has to be taken off again and not just
        // left unused.
        QVERIFY(surface->styleSheet().isEmpty());
    }

    void surfaceTakesItsCardRulesWithTheFirstGroupBox_data()
    {
        // Tells at which moment the group box appears; an empty value means that none does.
        QTest::addColumn<QString>("when");
        QTest::addColumn<bool>("darkFirst");
        QTest::newRow("none") << QString() << false;
        QTest::newRow("in the content it is given") << QStringLiteral("content") << false;
        QTest::newRow("joining the shown window") << QStringLiteral("shown") << false;
        QTest::newRow("in a window of its own under the surface") << QStringLiteral("dialog") << false;
        QTest::newRow("joining in dark, then light") << QStringLiteral("shown") << true;
    }

    // A surface made with withTheFirst has no style sheet until a group box turns up below it. The
    // row decides when that happens: in the content before setContent(), in the layout once the
    // window is on screen, or in a dialog that is a window of its own.
    void surfaceTakesItsCardRulesWithTheFirstGroupBox()
    {
        QFETCH(QString, when);
        QFETCH(bool, darkFirst);
        TavrelApplicationStyle::install();
        TavrelAppearance &appearance = TavrelAppearance::shared();
        appearance.setChoice(darkFirst ? TavrelAppearanceChoice::dark : TavrelAppearanceChoice::light);
        // Runs on each way out, among them the early return of the row without a box and a failed
        // check.
        auto restore = qScopeGuard([&appearance] { appearance.setChoice(TavrelAppearanceChoice::light); });
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *surface = new TavrelSurface(nullptr, TavrelSurface::Cards::withTheFirst);
        layout->addWidget(surface);
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        column->addWidget(new QToolButton);
        QGroupBox *box = nullptr;
        if (when == QLatin1String("content")) {
            box = new QGroupBox(QStringLiteral("Groupe"));
            column->addWidget(box);
        }
        surface->setContent(content);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Up to here just the content row has a box, so it alone has rules.
        QCOMPARE(surface->styleSheet().isEmpty(), box == nullptr);
        std::unique_ptr<QWidget> dialog;
        if (when == QLatin1String("shown")) {
            box = new QGroupBox(QStringLiteral("Groupe"));
            column->addWidget(box);
            // The window is already on screen, so the box is shown by hand and the checks need not
            // wait for it.
            box->show();
        } else if (when == QLatin1String("dialog")) {
            // Qt::Dialog makes it a window of its own, yet content stays its parent, so the box is
            // still a descendant of the surface.
            dialog = std::make_unique<QWidget>(content, Qt::Dialog);
            box = new QGroupBox(QStringLiteral("Groupe"), dialog.get());
            dialog->show();
            QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        }
        // In dark the box alone brings no rules; they come with the switch to light.
        if (darkFirst) {
            QVERIFY(surface->styleSheet().isEmpty());
            appearance.setChoice(TavrelAppearanceChoice::light);
        }
        if (!box) {
            QVERIFY(surface->styleSheet().isEmpty());
            return;
        }
        QCOMPARE(surface->styleSheet(), TavrelSurface::groupBoxStyleSheet(TavrelColorScheme::light));
        // Drawn as a card: the rules' style, their weight and their room above
        // the title, as in a surface that had them from the start.
        TavrelSurface reference;
        auto *referenceBox = new QGroupBox(QStringLiteral("Groupe"));
        reference.setContent(referenceBox);
        reference.resize(box->size());
        reference.show();
        QVERIFY(QTest::qWaitForWindowExposed(&reference));
        // A style sheet puts a wrapping style of Qt's own on the widgets it reaches, so a style
        // other than the application's shows that the rules took hold.
        QVERIFY(box->style() != QApplication::style());
        QCOMPARE(box->style()->metaObject()->className(), referenceBox->style()->metaObject()->className());
        QCOMPARE(box->font().weight(), referenceBox->font().weight());
        QCOMPARE(box->font().weight(), QFont::DemiBold);
        QCOMPARE(box->contentsRect().top(), referenceBox->contentsRect().top());
        // The two layouts may have given the boxes different sizes, and the images can be equal
        // only at the same one.
        box->resize(referenceBox->size());
        QCOMPARE(box->grab().toImage(), referenceBox->grab().toImage());
    }

    void applicationStyleForcesOnlyWhatItMust_data()
    {
        QTest::addColumn<bool>("forced");
        QTest::addColumn<TavrelColorScheme>("scheme");
        QTest::addColumn<TavrelColorScheme>("desktopPalette");
        QTest::addColumn<bool>("expected");
        using S = TavrelColorScheme;
        QTest::newRow("system light on a light palette keeps the desktop's") << false << S::light << S::light << false;
        QTest::newRow("system dark on a light palette needs ours") << false << S::dark << S::light << true;
        QTest::newRow("forced light always ours") << true << S::light << S::light << true;
        QTest::newRow("forced dark always ours") << true << S::dark << S::dark << true;
    }

    // forces() is asked with plain values, so no palette is installed here. The rows bear out one
    // rule: our palette goes in when the scheme is forced, or when the scheme wanted is not that
    // of the desktop's palette.
    void applicationStyleForcesOnlyWhatItMust()
    {
        QFETCH(bool, forced);
        QFETCH(TavrelColorScheme, scheme);
        QFETCH(TavrelColorScheme, desktopPalette);
        QFETCH(bool, expected);
        QCOMPARE(TavrelApplicationStyle::forces(forced, scheme, desktopPalette), expected);
    }

    // Goes from the system choice to dark, to light and back to system, and reads the
    // application's palette after each step. The last step has to undo the other two.
    void applicationStyleInstallsAndRestoresPalettes()
    {
        TavrelAppearance &appearance = TavrelAppearance::shared();
        appearance.setChoice(TavrelAppearanceChoice::system);
        // Taken before install(), which may change the highlight, so this is what the return to
        // system is measured against.
        const QPalette original = QApplication::palette();
        const bool originalLight = TavrelPalette::schemeOf(original) == TavrelColorScheme::light;
        TavrelApplicationStyle::install();
        // The desktop's colours keep the application's one accent.
        QCOMPARE(QApplication::palette().color(QPalette::Highlight), TavrelPalette::accent());
        // The fake desktop is made to agree with the palette the test started with, whichever it
        // is. Otherwise system could ask for the opposite scheme at the end, and the original
        // window colour would not come back.
        m_desktop.setColorScheme(originalLight ? DesktopColorScheme::light : DesktopColorScheme::dark);
        appearance.setChoice(TavrelAppearanceChoice::dark);
        QCOMPARE(QApplication::palette().color(QPalette::Window), TavrelPalette::window(TavrelColorScheme::dark));
        QCOMPARE(QApplication::palette().color(QPalette::Highlight), TavrelPalette::accent());
        // Looks through the proxy: on the outside the style is a TavrelStyle, with Fusion below
        // it.
        QCOMPARE(baseName(QApplication::style()), QStringLiteral("fusion"));
        QVERIFY(qobject_cast<TavrelStyle *>(QApplication::style()));
        appearance.setChoice(TavrelAppearanceChoice::light);
        QCOMPARE(QApplication::palette().color(QPalette::Window), TavrelPalette::window(TavrelColorScheme::light));
        appearance.setChoice(TavrelAppearanceChoice::system);
        QCOMPARE(QApplication::palette().color(QPalette::Window), original.color(QPalette::Window));
        QCOMPARE(QApplication::palette().color(QPalette::Highlight), TavrelPalette::accent());
        // The desktop's style keeps the application's touches.
        QVERIFY(qobject_cast<TavrelStyle *>(QApplication::style()));
    }

    // The check box's outline stands out from the cards it sits on and from
    // its own fill, in both palettes.
    void checkBoxOutlineIsVisible_data()
    {
        QTest::addColumn<TavrelColorScheme>("scheme");
        QTest::newRow("light") << TavrelColorScheme::light;
        QTest::newRow("dark") << TavrelColorScheme::dark;
    }

    // Draws an unchecked box on a card twice, with plain Fusion and with TavrelStyle, and takes
    // the outline's contrast against both the card outside it and the fill inside it. A ratio of
    // at least 2 on both sides counts as visible.
    void checkBoxOutlineIsVisible()
    {
        QFETCH(TavrelColorScheme, scheme);
        const QPalette palette = TavrelPalette::qtPalette(scheme);
        // The dark card is translucent, so it is laid over the window colour first; contrast()
        // needs the opaque colour that ends up on screen.
        const QColor card = over(TavrelPalette::card(scheme), TavrelPalette::window(scheme));
        for (bool ours : {false, true}) {
            QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"));
            // A proxy style takes over the style it is given, so one owner is enough either way.
            // It is declared before the box and therefore outlives it, which matters because
            // setStyle() takes no ownership.
            std::unique_ptr<QStyle> style(ours ? new TavrelStyle(fusion) : fusion);
            QCheckBox box(QStringLiteral("Option"));
            box.setStyle(style.get());
            box.setPalette(palette);
            box.resize(box.sizeHint());
            QStyleOptionButton option;
            option.initFrom(&box);
            const QRect indicator = style->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
            QImage image(box.size(), QImage::Format_ARGB32);
            image.fill(card);
            // DrawChildren without DrawWindowBackground leaves the card colour standing where the
            // box paints nothing.
            box.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            // The outline is read in the middle of the left border, away from the corners; the
            // fill is read three pixels above the bottom edge, inside the border.
            const QColor edge = image.pixelColor(indicator.left(), indicator.center().y());
            const QColor fill = image.pixelColor(indicator.center().x(), indicator.bottom() - 3);
            const bool visible = contrast(edge, card) >= 2 && contrast(edge, fill) >= 2;
            // Fusion's own outline vanishes on the dark cards: the measure sees it.
            if (ours || scheme == TavrelColorScheme::dark)
                QVERIFY2(visible == ours, qPrintable(QStringLiteral("%1 edge %2 card %3 fill %4")
                                                          .arg(ours ? "ours" : "fusion", edge.name(), card.name(),
                                                               fill.name())));
        }
    }

    // The overflow buttons' icons, read only when first used, are the base
    // style's own, in size and in every pixel, for either direction.
    void overflowIconsAreTheBaseStyles_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<int>("direction");
        const int horizontal = QStyle::SP_ToolBarHorizontalExtensionButton;
        const int vertical = QStyle::SP_ToolBarVerticalExtensionButton;
        QTest::newRow("horizontal, left to right") << horizontal << int(Qt::LeftToRight);
        QTest::newRow("horizontal, right to left") << horizontal << int(Qt::RightToLeft);
        // Here -1 stands for no option at all, so the style has to take the direction from the
        // application.
        QTest::newRow("horizontal, the application's direction") << horizontal << -1;
        QTest::newRow("vertical, left to right") << vertical << int(Qt::LeftToRight);
        QTest::newRow("vertical, the application's direction") << vertical << -1;
    }

    void overflowIconsAreTheBaseStyles()
    {
        QFETCH(int, which);
        QFETCH(int, direction);
        const auto pixmap = QStyle::StandardPixmap(which);
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        // Gets a Fusion of its own, since the proxy takes ownership and the other instance belongs
        // to the unique_ptr.
        TavrelStyle ours(QStyleFactory::create(QStringLiteral("Fusion")));
        QStyleOption option;
        // With -1 this value is not used: given is then null.
        option.direction = Qt::LayoutDirection(direction);
        const QStyleOption *given = direction < 0 ? nullptr : &option;
        const QIcon expected = fusion->standardIcon(pixmap, given);
        QVERIFY(!expected.isNull());
        // Kept by its button while the style goes on.
        const QIcon icon = ours.standardIcon(pixmap, given);
        QVERIFY(!icon.isNull());
        // Copied before anything is drawn, so copy and original must both yield the right pixmaps
        // although the drawing is read late.
        const QIcon copy = icon;
        for (const QSize &size : {QSize(16, 16), QSize(24, 24), QSize(12, 12)}) {
            QCOMPARE(icon.actualSize(size), expected.actualSize(size));
            QCOMPARE(icon.pixmap(size).toImage(), expected.pixmap(size).toImage());
            QCOMPARE(copy.pixmap(size, 2.0).toImage(), expected.pixmap(size, 2.0).toImage());
            QCOMPARE(icon.pixmap(size, QIcon::Disabled).toImage(), expected.pixmap(size, QIcon::Disabled).toImage());
        }
        QCOMPARE(icon.availableSizes(), expected.availableSizes());
        QCOMPARE(icon.isNull(), false);

        // Drawn on the button the menu bar makes for it.
        QImage drawn[2];
        // The same button is rendered twice, in Fusion with the expected icon and in TavrelStyle
        // with ours, so the whole button must match and not the icon alone.
        for (int i = 0; i < 2; ++i) {
            QToolButton button;
            button.setStyle(i == 0 ? fusion.get() : static_cast<QStyle *>(&ours));
            button.setAutoRaise(true);
            button.setIcon(i == 0 ? expected : icon);
            button.resize(button.sizeHint());
            drawn[i] = QImage(button.size(), QImage::Format_ARGB32);
            drawn[i].fill(Qt::white);
            button.render(&drawn[i], QPoint(), QRegion(), QWidget::DrawChildren);
        }
        QCOMPARE(drawn[1], drawn[0]);
    }

    // A button that opens its menu on a click has its arrow after the label,
    // not over the label's end.
    void menuArrowKeepsClearOfTheLabel_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("withIcon");
        // Fusion's corner arrow lands on a label without an icon.
        QTest::addColumn<bool>("overlapsInFusion");
        QTest::newRow("Choisir un écran") << "Choisir un écran" << false << true;
        QTest::newRow("Nouveau") << "Nouveau" << true << false;
        QTest::newRow("Importer") << "Importer" << true << false;
    }

    // Scans the rendered button from the right edge to measure arrow, gap and label. An arrow that
    // sits on the label's end runs into the letters, which makes the first run of ink too wide or
    // the gap behind it too small.
    void menuArrowKeepsClearOfTheLabel()
    {
        QFETCH(QString, text);
        QFETCH(bool, withIcon);
        QFETCH(bool, overlapsInFusion);
        for (bool ours : {false, true}) {
            QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"));
            std::unique_ptr<QStyle> style(ours ? new TavrelStyle(fusion) : fusion);
            QToolButton button;
            button.setStyle(style.get());
            button.setText(text);
            if (withIcon) {
                button.setIcon(TavrelIcons::icon(QStringLiteral("list-add")));
                button.setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            }
            button.setPopupMode(QToolButton::InstantPopup);
            QMenu menu;
            menu.addAction(QStringLiteral("Un"));
            button.setMenu(&menu);
            button.setAutoRaise(true);
            button.resize(button.sizeHint());
            QImage image(button.size(), QImage::Format_ARGB32);
            // On a transparent ground, alpha alone tells ink from background.
            image.fill(Qt::transparent);
            button.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            // Columns with ink, from the right: the arrow, then a gap, then the label.
            const auto inked = [&image](int x) {
                // One pixel above alpha 40 marks the column; fainter edge smoothing does not
                // count.
                for (int y = 0; y < image.height(); ++y)
                    if (qAlpha(image.pixel(x, y)) > 40)
                        return true;
                return false;
            };
            // Skips the blank margin on the right.
            int x = image.width() - 1;
            while (x >= 0 && !inked(x))
                --x;
            // With an arrow of 7 columns, 4 blank ones and then the label, arrow ends at 7, gap at
            // 4 and x on the label's last column. A button without a label would leave x at -1.
            int arrow = 0;
            while (x >= 0 && inked(x)) {
                --x;
                ++arrow;
            }
            int gap = 0;
            while (x >= 0 && !inked(x)) {
                --x;
                ++gap;
            }
            // The arrow alone is at most ten columns wide.
            const bool clear = arrow <= 10 && gap >= 2 && x >= 0;
            // Ours has to be clear in each row. For Fusion the row says what to expect: clear must
            // be the opposite of overlapsInFusion, so the two have to differ.
            QVERIFY2(ours ? clear : clear != overlapsInFusion,
                     qPrintable(QStringLiteral("%1: arrow %2, gap %3 before column %4 of %5")
                                                   .arg(ours ? "ours" : "fusion")
                                                   .arg(arrow)
                                                   .arg(gap)
                                                   .arg(x)
                                                   .arg(image.width())));
        }
    }

    void brandMarksFollowTheScheme()
    {
        QCOMPARE(TavrelMark::resourceFor(TavrelColorScheme::light), QStringLiteral(":/icons/Tavrel-light.svg"));
        QCOMPARE(TavrelMark::resourceFor(TavrelColorScheme::dark), QStringLiteral(":/icons/Tavrel.svg"));
        QCOMPARE(TavrelBrandTile::resourceFor(TavrelColorScheme::light), QStringLiteral(":/icons/BrandIconLight.svg"));
        QCOMPARE(TavrelBrandTile::resourceFor(TavrelColorScheme::dark), QStringLiteral(":/icons/BrandIconDark.svg"));
        TavrelAppearance::shared().setChoice(TavrelAppearanceChoice::system);
        m_desktop.setColorScheme(DesktopColorScheme::dark);
        // Made while the scheme is dark, then the scheme changes under it: the mark must switch
        // drawings without being told.
        TavrelMark mark;
        QCOMPARE(mark.currentResource(), QStringLiteral(":/icons/Tavrel.svg"));
        TavrelAppearance::shared().setChoice(TavrelAppearanceChoice::light);
        QCOMPARE(mark.currentResource(), QStringLiteral(":/icons/Tavrel-light.svg"));

        // A non-square frame keeps the proportions: the artwork sits centred.
        mark.resize(200, 64);
        QImage image(mark.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        mark.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // Start values outside the image on either side, so a blank image fails the check that
        // rightmost lies beyond leftmost.
        int leftmost = image.width(), rightmost = -1;
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (qAlpha(image.pixel(x, y)) > 0) {
                    leftmost = std::min(leftmost, x);
                    rightmost = std::max(rightmost, x);
                }
        QVERIFY(rightmost > leftmost);
        // The square artwork fills the height of 64: (200 - 64) / 2 = 68 on the left and 68 + 64 =
        // 132 on the right, with two pixels to spare for smoothing.
        QVERIFY(leftmost >= 68 - 2 && rightmost <= 132 + 2);
    }

    // Fills an empty folder one file at a time and so walks the lookup from its end. With nothing
    // there the result is an empty string; then BrandIcon.svg serves as the general drawing; then
    // the drawing made for the scheme wins over it. Light has no file of its own in this folder
    // and keeps the general one.
    void brandTileFallsBack()
    {
        QTemporaryDir folder;
        QCOMPARE(TavrelBrandTile::resourceFor(TavrelColorScheme::dark, folder.path()), QString());
        QFile::copy(QStringLiteral(":/icons/BrandIcon.svg"), folder.filePath(QStringLiteral("BrandIcon.svg")));
        QCOMPARE(TavrelBrandTile::resourceFor(TavrelColorScheme::dark, folder.path()),
                 folder.filePath(QStringLiteral("BrandIcon.svg")));
        QFile::copy(QStringLiteral(":/icons/BrandIconDark.svg"), folder.filePath(QStringLiteral("BrandIconDark.svg")));
        QCOMPARE(TavrelBrandTile::resourceFor(TavrelColorScheme::dark, folder.path()),
                 folder.filePath(QStringLiteral("BrandIconDark.svg")));
        QCOMPARE(TavrelBrandTile::resourceFor(TavrelColorScheme::light, folder.path()),
                 folder.filePath(QStringLiteral("BrandIcon.svg")));
    }

    void iconsDrawnAgainShowWhatTheyAreAskedFor_data()
    {
        // Within a row the two drawings differ in the one thing its title names, which is what a
        // drawing wrongly kept from the first would get wrong.
        QTest::addColumn<IconDrawing>("first");
        QTest::addColumn<IconDrawing>("second");
        const QString stop = QStringLiteral("media-playback-stop");
        QTest::newRow("palette ink changes")
            << IconDrawing{stop, false, {}, Qt::red} << IconDrawing{stop, false, {}, Qt::blue};
        QTest::newRow("secondary ink changes")
            << IconDrawing{stop, true, {}, Qt::red} << IconDrawing{stop, true, {}, Qt::darkGreen};
        QTest::newRow("given colour changes")
            << IconDrawing{stop, false, Qt::red, Qt::black} << IconDrawing{stop, false, Qt::blue, Qt::black};
        QTest::newRow("disabled") << IconDrawing{stop, false, Qt::red, Qt::black}
                                  << IconDrawing{stop, false, Qt::red, Qt::black, QIcon::Disabled};
        QTest::newRow("larger") << IconDrawing{stop, false, {}, Qt::red}
                                << IconDrawing{stop, false, {}, Qt::red, QIcon::Normal, 32};
        QTest::newRow("another drawing") << IconDrawing{stop, false, {}, Qt::red}
                                         << IconDrawing{QStringLiteral("list-add"), false, {}, Qt::red};
    }

    // Compares an icon's pixmap with one from TavrelIcons::pixmap() that is given the expected
    // colour outright. The icons are made before the loop sets a palette, so they must read the
    // ink when they draw and not when they are made.
    void iconsDrawnAgainShowWhatTheyAreAskedFor()
    {
        QFETCH(IconDrawing, first);
        QFETCH(IconDrawing, second);
        const QPalette original = QApplication::palette();
        // The palette belongs to the application; without this, later tests would start from the
        // last ink set here.
        const auto restore = qScopeGuard([&original] { QApplication::setPalette(original); });
        const auto made = [](const IconDrawing &drawing) {
            return drawing.secondary ? TavrelIcons::secondaryIcon(drawing.name)
                                     : TavrelIcons::icon(drawing.name, drawing.given);
        };
        const QIcon kept = made(first);
        // Back to the first as well, with the icon made for it then: nothing
        // drawn for the second stays.
        const QList<std::pair<IconDrawing, QIcon>> drawings{{first, kept}, {second, made(second)}, {first, kept}};
        for (const auto &[drawing, icon] : drawings) {
            QPalette palette = original;
            // Both roles get the ink, so icon() and secondaryIcon() find it whichever of the two
            // they read.
            palette.setColor(QPalette::WindowText, drawing.ink);
            palette.setColor(QPalette::PlaceholderText, drawing.ink);
            QApplication::setPalette(palette);
            const QSize size(drawing.size, drawing.size);
            const QImage shown = icon.pixmap(size, 1.0, drawing.mode).toImage();
            // A given colour wins over the ink. Disabled keeps the colour and cuts its alpha to
            // 0.4 of what it was: opaque red goes from 255 to 102.
            QColor colour = drawing.given.isValid() ? drawing.given : drawing.ink;
            if (drawing.mode == QIcon::Disabled)
                colour.setAlphaF(colour.alphaF() * 0.4f);
            const QImage expected = TavrelIcons::pixmap(drawing.name, size, 1, colour).toImage();
            // Two blank images would compare equal, so the reference must hold something.
            QVERIFY(opaque(QPixmap::fromImage(expected)));
            // QImage compares the format too, hence the same one on both sides.
            QCOMPARE(shown.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                     expected.convertToFormat(QImage::Format_ARGB32_Premultiplied));
        }
    }

    void iconsDrawnAheadShowWhatTheyAreAskedFor_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QColor>("inkAhead");
        QTest::addColumn<QColor>("inkShown");
        // The first two rows show just what was drawn ahead. In the third the ink changes in
        // between, so the drawing made ahead must not be the one shown.
        QTest::newRow("as drawn ahead") << QStringLiteral("help-about") << 1.0 << QColor(Qt::red) << QColor(Qt::red);
        QTest::newRow("device ratio 2") << QStringLiteral("go-home") << 2.0 << QColor(Qt::red) << QColor(Qt::red);
        QTest::newRow("palette changed since")
            << QStringLiteral("emblem-shared") << 2.0 << QColor(Qt::red) << QColor(Qt::blue);
    }

    // A list's icons drawn on a worker before its first paint: that paint
    // shows them sharp at the screen's ratio, in the ink of the moment.
    void iconsDrawnAheadShowWhatTheyAreAskedFor()
    {
        QFETCH(QString, name);
        QFETCH(qreal, ratio);
        QFETCH(QColor, inkAhead);
        QFETCH(QColor, inkShown);
        const QPalette original = QApplication::palette();
        const auto restore = qScopeGuard([&original] { QApplication::setPalette(original); });
        // Empties Qt's pixmap cache, so that a drawing left there by an earlier test cannot pass
        // for the prepared one.
        QPixmapCache::clear();
        const QSize size(16, 16);
        const auto inked = [&original](const QColor &ink) {
            QPalette palette = original;
            palette.setColor(QPalette::WindowText, ink);
            QApplication::setPalette(palette);
        };
        // Runs draw on a blank canvas with the screen's ratio: at 2 the canvas has 32 by 32
        // pixels, while draw still works in 16 by 16. The painter is ended before the return, so
        // the image is not handed out while it is still being painted on.
        const auto painted = [&](const std::function<void(QPainter &, const QRect &)> &draw) {
            QImage canvas(size * ratio, QImage::Format_ARGB32_Premultiplied);
            canvas.setDevicePixelRatio(ratio);
            canvas.fill(Qt::transparent);
            QPainter painter(&canvas);
            draw(painter, QRect(QPoint(0, 0), size));
            painter.end();
            return canvas;
        };
        inked(inkAhead);
        // Waits for the worker; otherwise the paint below could come first and the prepared
        // drawing would play no part in it.
        TavrelIcons::prepare({name}, size, ratio).waitForFinished();
        inked(inkShown);
        const QIcon icon = TavrelIcons::icon(name);
        const QImage shown = painted([&icon](QPainter &painter, const QRect &rect) { icon.paint(&painter, rect); });
        // The reference is made in the ink of the moment and goes through the same painting steps,
        // so whatever the painter does to a pixmap happens on both sides.
        const QPixmap drawing = TavrelIcons::pixmap(name, size, ratio, inkShown);
        QCOMPARE(drawing.devicePixelRatio(), ratio);
        QVERIFY(opaque(drawing));
        const QImage expected =
            painted([&drawing](QPainter &painter, const QRect &rect) { painter.drawPixmap(rect, drawing); });
        QCOMPARE(shown, expected);
    }

    void applicationIconIsTheDrawing()
    {
        // A window hands its icon over at these sizes as ARGB: the renditions
        // drawn ahead give exactly what the drawing itself would.
        const QIcon drawn = TavrelIcons::applicationIcon();
        const QIcon drawing(QStringLiteral(":/icons/BrandIcon.svg"));
        // Collects the sizes in the order of the list, for the last check.
        QList<QSize> sizes;
        for (const int edge : TavrelIcons::applicationIconSizes) {
            const QSize size(edge, edge);
            sizes.append(size);
            const QImage shown = drawn.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
            const QImage wanted = drawing.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(shown.size(), size);
            if (shown != wanted) {
                // The drawing changed: its renditions are written where they
                // can be taken from, in place of the resources' ones.
                const QString fresh = QDir::temp().filePath(QStringLiteral("BrandIcon-%1.png").arg(edge));
                // PNG is lossless, so a quality of 0 costs no pixel and just asks for a small
                // file.
                wanted.save(fresh, "PNG", 0);
                QFAIL(qPrintable(QStringLiteral("BrandIcon.svg drawn anew at %1 px: %2").arg(edge).arg(fresh)));
            }
        }
        // These sizes and in this order: an extra or a missing rendition fails.
        QCOMPARE(drawn.availableSizes(), sizes);
    }

    // Goes through the engines' symbols and then through the drawings found in the resources, so a
    // new engine or a new file is covered without a change here.
    void everyEngineSymbolIsBundled()
    {
        for (const AIEngine engine : AIEngine::allCases()) {
            QVERIFY2(TavrelIcons::hasBundled(engine.symbol()), qPrintable(engine.symbol()));
            QVERIFY2(opaque(TavrelIcons::pixmap(engine.symbol(), QSize(16, 16))), qPrintable(engine.symbol()));
        }
        // Every drawing we ship is valid and draws something.
        const QStringList drawings = QDir(QStringLiteral(":/icons")).entryList({QStringLiteral("*.svg")});
        // Without this an empty folder would pass, as the loop would have nothing to check.
        QVERIFY(drawings.size() > 20);
        for (const QString &file : drawings) {
            QSvgRenderer renderer(QStringLiteral(":/icons/") + file);
            QVERIFY2(renderer.isValid(), qPrintable(file));
            // chopped(4) cuts the ending: list-add.svg is asked for as list-add. The Brand and
            // Tavrel files need not draw anything through pixmap(), but they still have to be
            // valid.
            QVERIFY2(opaque(TavrelIcons::pixmap(file.chopped(4), QSize(16, 16))) ||
                         file.startsWith(QLatin1String("Brand")) || file.startsWith(QLatin1String("Tavrel")),
                     qPrintable(file));
        }
        // Tinted: the drawing takes the colour asked for.
        const QImage red =
            TavrelIcons::pixmap(QStringLiteral("media-playback-stop"), QSize(16, 16), 1, Qt::red).toImage();
        // Pixel 8, 8 is the middle of the stop symbol, which is filled there, so no smoothed edge
        // mixes into the colour.
        QCOMPARE(QColor(red.pixel(8, 8)).rgb(), QColor(Qt::red).rgb());
    }

    void symbolsFollowWhatIsAsked_data()
    {
        // In turn, in one process: each row asks for a symbol the earlier
        // ones drew in another colour, size or scale.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QColor>("colour");
        // The larger row and the one with twice the pixels each differ from the blue row in one
        // value, so a drawing kept without regard to size or ratio would show up. The last row
        // asks for the first one again.
        QTest::newRow("red") << QSize(16, 16) << 1.0 << QColor(Qt::red);
        QTest::newRow("blue") << QSize(16, 16) << 1.0 << QColor(Qt::blue);
        QTest::newRow("larger") << QSize(24, 24) << 1.0 << QColor(Qt::blue);
        QTest::newRow("twice the pixels") << QSize(16, 16) << 2.0 << QColor(Qt::blue);
        QTest::newRow("red again") << QSize(16, 16) << 1.0 << QColor(Qt::red);
    }

    void symbolsFollowWhatIsAsked()
    {
        QFETCH(QSize, size);
        QFETCH(qreal, ratio);
        QFETCH(QColor, colour);
        // Asked twice: the second comes from what the first drew.
        for (int time = 0; time < 2; ++time) {
            const QPixmap drawn = TavrelIcons::pixmap(QStringLiteral("media-playback-stop"), size, ratio, colour);
            // The size asked for is in logical pixels: 16 at ratio 2 gives a pixmap of 32 by 32.
            QCOMPARE(drawn.size(), size * ratio);
            QCOMPARE(drawn.devicePixelRatio(), ratio);
            const QImage image = drawn.toImage();
            QCOMPARE(QColor(image.pixel(image.width() / 2, image.height() / 2)).rgb(), colour.rgb());
        }
    }

    // Dimmed texts (the statistics tiles' captions among them) take the
    // dimmed colour of the scheme shown, also when it changes while they
    // show: a caption kept in the desktop's light colours is dark on a dark
    // tile.
    void secondaryTextFollowsTheScheme_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("then");
        QTest::newRow("the desktop's light colours, then dark") << "system" << "dark";
        QTest::newRow("light, then dark") << "light" << "dark";
        QTest::newRow("dark, then light") << "dark" << "light";
    }

    // Changes the scheme while a caption is on screen, then checks the caption twice: through its
    // palette and through its pixels. The palette can be right while the text is drawn in another
    // colour, so the second half reads the ink back from a picture of the tile.
    void secondaryTextFollowsTheScheme()
    {
        QFETCH(QString, first);
        QFETCH(QString, then);
        TavrelApplicationStyle::install();
        TavrelAppearance &appearance = TavrelAppearance::shared();
        appearance.setChoice(*TavrelAppearanceChoice::fromRawValue(first));
        auto restore = qScopeGuard([&appearance] { appearance.setChoice(TavrelAppearanceChoice::light); });
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *tiles = new UsageSummaryTiles;
        tiles->setValues({QStringLiteral("12"), QStringLiteral("3 400"), QStringLiteral("1,2 s"), QStringLiteral("2")});
        layout->addWidget(tavrelSurface(tiles));
        window.resize(700, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QWidget *tile = tiles->findChild<QWidget *>(QStringLiteral("tile.calls"));
        QVERIFY(tile);
        QLabel *caption = nullptr;
        // The caption is found by its French text, since init() chose French.
        for (QLabel *label : tile->findChildren<QLabel *>())
            if (label->text() == QStringLiteral("Appels enregistrés"))
                caption = label;
        QVERIFY(caption);

        appearance.setChoice(*TavrelAppearanceChoice::fromRawValue(then));
        // Read from the parent and not from the caption, because the caption's own colour is what
        // is being tested.
        const QColor dimmed = caption->parentWidget()->palette().color(QPalette::PlaceholderText);
        QCOMPARE(dimmed, QApplication::palette().color(QPalette::PlaceholderText));
        // Waits, since the caption may take the new colour a little after the choice is made.
        QTRY_COMPARE(caption->palette().color(caption->foregroundRole()), dimmed);
        QCOMPARE(caption->palette().color(QPalette::Text), dimmed);
        // Drawn so, on its tile: the ink farthest from the tile's colour is
        // the dimmed one.
        const QImage picture = tile->grab().toImage();
        const QRect area = caption->geometry();
        // Two pixels up and left of the caption, on the bare tile: the colour the text is laid on.
        const QColor ground = picture.pixelColor(area.topLeft() - QPoint(2, 2));
        // The sum of the channel differences, from 0 for equal colours to 765 for black and white.
        const auto distance = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        // Starts at the ground, so the first pixel that differs takes over and the farthest one
        // stays. Smoothed letter edges lie between ground and ink and lose to the full strokes.
        QColor ink = ground;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (distance(picture.pixelColor(x, y), ground) > distance(ink, ground))
                    ink = picture.pixelColor(x, y);
        QColor expected = dimmed;
        // Over the tile, as its alpha lays it.
        const double alpha = dimmed.alphaF();
        // A dimmed channel of 1.0 at alpha 0.6 over a ground of 0.2 gives 0.6 + 0.08 = 0.68.
        expected.setRgbF(dimmed.redF() * alpha + ground.redF() * (1 - alpha),
                         dimmed.greenF() * alpha + ground.greenF() * (1 - alpha),
                         dimmed.blueF() * alpha + ground.blueF() * (1 - alpha));
        // An allowance of 24 out of 765 leaves room for thin strokes that may not reach the full
        // colour.
        QVERIFY2(distance(ink, expected) <= 24, qPrintable(QStringLiteral("ink %1 on %2, the dimmed colour is %3")
                                                               .arg(ink.name(), ground.name(), expected.name())));
    }
};

// QTEST_MAIN brings up a QApplication, which the widgets, palettes and styles used here need.
QTEST_MAIN(ShellAppearanceTest)
#include "ShellAppearanceTest.moc"
