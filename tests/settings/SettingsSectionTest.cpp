/*
 * Checks the settings sections as plain values, with no window: the text that names each one,
 * their order, their titles in French and English, and the bundle details. The tests share
 * process-wide state in Preferences and BundleInfo, so the test that overrides the bundle values
 * has to give them back. Nothing here draws, which is why the program runs without a GUI
 * application.
 */
#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/settings/SettingsSection.h"
#include "tests/support/TempXdg.h"

#include <QRegularExpression>
#include <QTest>

class SettingsSectionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Sections travel as int so that -1 can mean no section next to the enum's own values.
    void rawValues_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("section"); // -1: none
        QTest::newRow("sync is the synchronisation section") << "sync" << int(SettingsSection::sync);
        QTest::newRow("first case") << "general" << int(SettingsSection::general);
        QTest::newRow("last case") << "legal" << int(SettingsSection::legal);
        QTest::newRow("type-like name") << "Settings" << -1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("letter case differs") << "General" << -1;
        // The whole text has to match: a name followed by a line feed is refused, not trimmed.
        QTest::newRow("trailing line feed") << "general\n" << -1;
    }
    void rawValues()
    {
        QFETCH(QString, raw);
        QFETCH(int, section);
        const std::optional<SettingsSection> parsed = SettingsSections::fromRawValue(raw);
        QCOMPARE(parsed ? int(*parsed) : -1, section);
    }

    // The sidebar's order and every raw value read back to its own case.
    void orderAndRoundTrip()
    {
        QStringList raws;
        for (SettingsSection section : SettingsSections::allCases()) {
            raws << SettingsSections::rawValue(section);
            // QCOMPARE returns from the test at the first mismatch, so the list below is compared
            // only when every section has come back from its own text.
            QCOMPARE(SettingsSections::fromRawValue(raws.last()), std::optional<SettingsSection>(section));
        }
        QCOMPARE(raws, (QStringList{"general", "behavior", "companion", "connections", "home", "actions", "activity",
                                    "sync", "statistics", "updates", "about", "changelog", "legal"}));
        QCOMPARE(SettingsSections::symbol(SettingsSection::changelog),
                 SettingsSections::symbol(SettingsSection::activity));
    }

    // Titles follow the interface language, the synchronisation one too.
    void titlesFollowTheLanguage()
    {
        TempXdg xdg;
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        QCOMPARE(SettingsSections::title(SettingsSection::sync), QStringLiteral("Synchronisation"));
        QCOMPARE(SettingsSections::title(SettingsSection::legal), QStringLiteral("Confidentialité"));
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
        QCOMPARE(SettingsSections::title(SettingsSection::general), QStringLiteral("General"));
        QCOMPARE(SettingsSections::title(SettingsSection::sync), QStringLiteral("Sync"));
    }

    void bundleInformation()
    {
        QCOMPARE(BundleInfo::identifier(), QStringLiteral("app.zefra.local"));
        QVERIFY(BundleInfo::isShippedIdentifier());
        // Three groups of digits are required: 1.4.0 passes, 1.4 does not.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(BundleInfo::version()).hasMatch());
        QVERIFY(!BundleInfo::buildNumber().isEmpty());

        // The values are identifier, version and build number, in that order; 2.3.4 and 57 give
        // both "2.3.4 (57)" and "2.3.4-57".
        BundleInfo::setForTesting(BundleInfo::Values{"org.example.dev", "2.3.4", "57"});
        QCOMPARE(BundleInfo::versionDisplay(), QStringLiteral("2.3.4 (57)"));
        QCOMPARE(BundleInfo::packageVersion(), QStringLiteral("2.3.4-57"));
        QVERIFY(!BundleInfo::isShippedIdentifier());
        // An empty optional drops the override and brings the first identifier back; without it,
        // later code in this process would read the example values.
        BundleInfo::setForTesting(std::nullopt);
        QCOMPARE(BundleInfo::identifier(), QStringLiteral("app.zefra.local"));
    }
};

QTEST_GUILESS_MAIN(SettingsSectionTest)
#include "SettingsSectionTest.moc"
