#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/FakeDesktopAppearance.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelAppearanceChoice.h"
#include "Tavrel/shell/TavrelPalette.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/shell/widgets/TavrelMark.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"
#include "tests/support/TempXdg.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSvgRenderer>
#include <QGroupBox>
#include <QImage>
#include <QSignalSpy>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

Q_DECLARE_METATYPE(TavrelColorScheme)
Q_DECLARE_METATYPE(DesktopColorScheme)

class ShellAppearanceTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempXdg> m_xdg;
    FakeDesktopAppearance m_desktop;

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
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        m_desktop.setColorScheme(DesktopColorScheme::noPreference);
        m_desktop.setAnimationsEnabled(std::nullopt);
        TavrelAppearance::shared().setDesktop(&m_desktop);
        TavrelAppearance::shared().setFallbackScheme(TavrelColorScheme::light);
    }

    void cleanup() { m_xdg.reset(); }

    void choiceTable_data()
    {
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
        QCOMPARE(value.title(), title);
        QCOMPARE(value.scheme().has_value(), scheme >= 0);
        if (scheme >= 0)
            QCOMPARE(int(*value.scheme()), scheme);
        QCOMPARE(TavrelAppearanceChoice::fromRawValue(raw).value_or(TavrelAppearanceChoice::system).rawValue(), raw);
        Preferences::standard().set(QStringLiteral("appearance"), raw);
        QCOMPARE(TavrelAppearanceChoice::stored().rawValue(), raw);
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
        QCOMPARE(value.title(), englishTitle);
    }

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
        QTest::newRow("capitalised") << QJsonValue(QStringLiteral("Dark"));
        QTest::newRow("unknown word") << QJsonValue(QStringLiteral("sombre"));
        QTest::newRow("empty") << QJsonValue(QString());
        QTest::newRow("padded") << QJsonValue(QStringLiteral(" light"));
        QTest::newRow("not a string") << QJsonValue(true);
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
        appearance.setFallbackScheme(fallback);
        m_desktop.setColorScheme(desktop);
        appearance.setChoice(*TavrelAppearanceChoice::fromRawValue(choice));
        QCOMPARE(appearance.scheme(), expected);
    }

    void changesAreAnnouncedWhoeverMakesThem()
    {
        TavrelAppearance &appearance = TavrelAppearance::shared();
        QSignalSpy spy(&appearance, &TavrelAppearance::changed);
        appearance.setChoice(TavrelAppearanceChoice::dark);
        QCOMPARE(spy.count(), 1);
        appearance.setChoice(TavrelAppearanceChoice::dark);
        QCOMPARE(spy.count(), 1);
        appearance.setChoice(TavrelAppearanceChoice::system);
        m_desktop.setColorScheme(DesktopColorScheme::dark);
        QCOMPARE(spy.count(), 3);
        QVERIFY(appearance.dark());
        m_desktop.setAnimationsEnabled(false);
        QVERIFY(appearance.reduceMotion());
        QCOMPARE(spy.count(), 4);

        // Another process (the settings of a second instance, a sync) rewrites the file.
        Preferences other(Preferences::standard().filePath());
        other.set(QStringLiteral("appearance"), QStringLiteral("light"));
        QTRY_COMPARE(spy.count(), 5);
        QCOMPARE(appearance.scheme(), TavrelColorScheme::light);
    }

    void paletteValues()
    {
        using S = TavrelColorScheme;
        QCOMPARE(TavrelPalette::color(0xE6E7E4), QColor(0xE6, 0xE7, 0xE4));
        QCOMPARE(TavrelPalette::color(0xFF123456), TavrelPalette::color(0x123456));
        QCOMPARE(TavrelPalette::canvas(S::light), QColor(0xE6, 0xE7, 0xE4));
        QCOMPARE(TavrelPalette::window(S::light).rgb(), QColor(230, 231, 228).rgb());
        QCOMPARE(TavrelPalette::sidebar(S::light), QColor(0xDA, 0xDC, 0xDA));
        QCOMPARE(TavrelPalette::sidebar(S::dark).alpha(), 0);
        QCOMPARE(TavrelPalette::card(S::light), QColor(0xEF, 0xF0, 0xEC));
        QCOMPARE(TavrelPalette::card(S::light, 0.9), TavrelPalette::card(S::light));
        QCOMPARE(TavrelPalette::canvas(S::dark), TavrelPalette::window(S::dark));
        QCOMPARE(TavrelPalette::qtPalette(S::dark).color(QPalette::Window), TavrelPalette::window(S::dark));
        QVERIFY(TavrelPalette::card(S::dark, 0.5).alphaF() > TavrelPalette::card(S::dark).alphaF());
        QCOMPARE(TavrelPalette::schemeOf(TavrelPalette::qtPalette(S::dark)), S::dark);
        QCOMPARE(TavrelPalette::schemeOf(TavrelPalette::qtPalette(S::light)), S::light);
        // One accent, the application's, whatever the scheme.
        QCOMPARE(TavrelPalette::accent(), QColor(0x58, 0x56, 0xD6));
        for (S scheme : {S::light, S::dark}) {
            QCOMPARE(TavrelPalette::qtPalette(scheme).color(QPalette::Active, QPalette::Highlight),
                     TavrelPalette::accent());
            QCOMPARE(TavrelPalette::qtPalette(scheme).color(QPalette::Inactive, QPalette::Highlight),
                     TavrelPalette::accent());
        }
    }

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
        QVERIFY(surface->styleSheet().contains(QStringLiteral("#eff0ec")));

        appearance.setChoice(TavrelAppearanceChoice::dark);
        QCOMPARE(surface->scheme(), TavrelColorScheme::dark);
        QCOMPARE(surface->palette().color(QPalette::Window), TavrelPalette::canvas(TavrelColorScheme::dark));
        QCOMPARE(window.palette().color(QPalette::Window), TavrelPalette::window(TavrelColorScheme::dark));
        QVERIFY(surface->styleSheet().isEmpty());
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

    void applicationStyleForcesOnlyWhatItMust()
    {
        QFETCH(bool, forced);
        QFETCH(TavrelColorScheme, scheme);
        QFETCH(TavrelColorScheme, desktopPalette);
        QFETCH(bool, expected);
        QCOMPARE(TavrelApplicationStyle::forces(forced, scheme, desktopPalette), expected);
    }

    void applicationStyleInstallsAndRestoresPalettes()
    {
        TavrelAppearance &appearance = TavrelAppearance::shared();
        appearance.setChoice(TavrelAppearanceChoice::system);
        const QPalette original = QApplication::palette();
        const bool originalLight = TavrelPalette::schemeOf(original) == TavrelColorScheme::light;
        TavrelApplicationStyle::install();
        // The desktop's colours keep the application's one accent.
        QCOMPARE(QApplication::palette().color(QPalette::Highlight), TavrelPalette::accent());
        m_desktop.setColorScheme(originalLight ? DesktopColorScheme::light : DesktopColorScheme::dark);
        appearance.setChoice(TavrelAppearanceChoice::dark);
        QCOMPARE(QApplication::palette().color(QPalette::Window), TavrelPalette::window(TavrelColorScheme::dark));
        QCOMPARE(QApplication::palette().color(QPalette::Highlight), TavrelPalette::accent());
        QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
        appearance.setChoice(TavrelAppearanceChoice::light);
        QCOMPARE(QApplication::palette().color(QPalette::Window), TavrelPalette::window(TavrelColorScheme::light));
        appearance.setChoice(TavrelAppearanceChoice::system);
        QCOMPARE(QApplication::palette().color(QPalette::Window), original.color(QPalette::Window));
        QCOMPARE(QApplication::palette().color(QPalette::Highlight), TavrelPalette::accent());
    }

    void brandMarksFollowTheScheme()
    {
        QCOMPARE(TavrelMark::resourceFor(TavrelColorScheme::light), QStringLiteral(":/icons/Tavrel-light.svg"));
        QCOMPARE(TavrelMark::resourceFor(TavrelColorScheme::dark), QStringLiteral(":/icons/Tavrel.svg"));
        QCOMPARE(TavrelBrandTile::resourceFor(TavrelColorScheme::light), QStringLiteral(":/icons/BrandIconLight.svg"));
        QCOMPARE(TavrelBrandTile::resourceFor(TavrelColorScheme::dark), QStringLiteral(":/icons/BrandIconDark.svg"));
        TavrelAppearance::shared().setChoice(TavrelAppearanceChoice::system);
        m_desktop.setColorScheme(DesktopColorScheme::dark);
        TavrelMark mark;
        QCOMPARE(mark.currentResource(), QStringLiteral(":/icons/Tavrel.svg"));
        TavrelAppearance::shared().setChoice(TavrelAppearanceChoice::light);
        QCOMPARE(mark.currentResource(), QStringLiteral(":/icons/Tavrel-light.svg"));

        // A non-square frame keeps the proportions: the artwork sits centred.
        mark.resize(200, 64);
        QImage image(mark.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        mark.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        int leftmost = image.width(), rightmost = -1;
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (qAlpha(image.pixel(x, y)) > 0) {
                    leftmost = std::min(leftmost, x);
                    rightmost = std::max(rightmost, x);
                }
        QVERIFY(rightmost > leftmost);
        QVERIFY(leftmost >= 68 - 2 && rightmost <= 132 + 2);
    }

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

    void everyEngineSymbolIsBundled()
    {
        for (const AIEngine engine : AIEngine::allCases()) {
            QVERIFY2(TavrelIcons::hasBundled(engine.symbol()), qPrintable(engine.symbol()));
            QVERIFY2(opaque(TavrelIcons::pixmap(engine.symbol(), QSize(16, 16))), qPrintable(engine.symbol()));
        }
        // Every drawing we ship is valid and draws something.
        const QStringList drawings = QDir(QStringLiteral(":/icons")).entryList({QStringLiteral("*.svg")});
        QVERIFY(drawings.size() > 20);
        for (const QString &file : drawings) {
            QSvgRenderer renderer(QStringLiteral(":/icons/") + file);
            QVERIFY2(renderer.isValid(), qPrintable(file));
            QVERIFY2(opaque(TavrelIcons::pixmap(file.chopped(4), QSize(16, 16))) ||
                         file.startsWith(QLatin1String("Brand")) || file.startsWith(QLatin1String("Tavrel")),
                     qPrintable(file));
        }
        // Tinted: the drawing takes the colour asked for.
        const QImage red =
            TavrelIcons::pixmap(QStringLiteral("media-playback-stop"), QSize(16, 16), 1, Qt::red).toImage();
        QCOMPARE(QColor(red.pixel(8, 8)).rgb(), QColor(Qt::red).rgb());
    }
};

QTEST_MAIN(ShellAppearanceTest)
#include "ShellAppearanceTest.moc"
