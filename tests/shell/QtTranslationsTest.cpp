/*
 * Switches the interface language and checks that Qt's own texts come out in it, with one
 * catalogue replacing another. The functions share one application and one set of preferences, so
 * their order matters: a language is chosen, install() is called once, the rows switch from one
 * language to the next, and the last function takes the catalogues away and gives them back.
 */
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/shell/QtTranslations.h"
#include "Tavrel/shell/WindowLocale.h"
#include "tests/support/TempXdg.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTemporaryDir>
#include <QTest>

// Qt's own texts follow the interface language: what the standard buttons
// and the file dialogs ask Qt's catalogue for.
class QtTranslationsTest : public QObject {
    Q_OBJECT

private:
    TempXdg m_xdg;

    // Stores the code first, so that whatever advance() sets off already finds the new language.
    static void chooseLanguage(const QString &code)
    {
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), code);
        WindowLocale::shared().advance();
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString french = QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_fr.qm");
        // A failure here makes Qt Test skip the functions that follow.
        QVERIFY2(QFileInfo::exists(french), "Qt's catalogues are missing: install qt6-translations-l10n");
        chooseLanguage(QStringLiteral("fr"));
        QtTranslations::install();
    }

    void textsFollowTheLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QByteArray>("context");
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QString>("shown");
        // In this order: each row switches from the row before.
        QTest::newRow("French button") << "fr" << QByteArray("QPlatformTheme") << QByteArray("Cancel") << "Annuler";
        QTest::newRow("French save dialog")
            << "fr" << QByteArray("QFileDialog") << QByteArray("Save As") << "Enregistrer sous";
        QTest::newRow("French filter") << "fr" << QByteArray("QFileDialog") << QByteArray("All Files (*)")
                                       << "Tous les fichiers (*)";
        QTest::newRow("German") << "de" << QByteArray("QFileDialog") << QByteArray("Save As") << "Speichern unter";
        QTest::newRow("Spanish") << "es" << QByteArray("QPlatformTheme") << QByteArray("Cancel") << "Cancelar";
        QTest::newRow("Italian") << "it" << QByteArray("QFileDialog") << QByteArray("Save As") << "Salva come";
        // English is the language of the source texts: no catalogue is installed and translate()
        // gives the source back.
        QTest::newRow("English") << "en" << QByteArray("QPlatformTheme") << QByteArray("Cancel") << "Cancel";
        QTest::newRow("French again") << "fr" << QByteArray("QPlatformTheme") << QByteArray("Cancel") << "Annuler";
    }

    void textsFollowTheLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QByteArray, context);
        QFETCH(QByteArray, source);
        QFETCH(QString, shown);
        chooseLanguage(language);
        QCOMPARE(AppLanguage::current(), language);
        // translate() looks a text up by context and source together, and returns the source when
        // it finds nothing.
        QCOMPARE(QCoreApplication::translate(context.constData(), source.constData()), shown);
        QCOMPARE(QtTranslations::installed(), language == QLatin1String("en") ? QString() : language);
    }

    void missingCatalogueLeavesQtInEnglish()
    {
        // French is still installed from the last row. With an empty folder follow() returns false
        // and must also drop French, or Cancel would still read Annuler.
        QTemporaryDir empty;
        QVERIFY(empty.isValid());
        QtTranslations::setFolderForTesting(empty.path());
        QVERIFY(!QtTranslations::follow(QStringLiteral("de")));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
        QCOMPARE(QtTranslations::installed(), QString());
        // Back to the usual folder, where the same call now finds German.
        QtTranslations::setFolderForTesting(std::nullopt);
        QVERIFY(QtTranslations::follow(QStringLiteral("de")));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));
    }
};

QTEST_GUILESS_MAIN(QtTranslationsTest)
#include "QtTranslationsTest.moc"
