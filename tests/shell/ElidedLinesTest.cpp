/*
 * Checks that ElidedLines::wrap breaks text into at most the given number of lines, none wider
 * than the given width, and ends the last with an ellipsis when text was cut.
 */
#include "Tavrel/shell/widgets/ElidedLines.h"

#include <QApplication>
#include <QFontMetrics>
#include <QTest>

class ElidedLinesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void wrap_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maxLines");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("elided");
        // 21 characters repeated 40 times make 840, meant to overflow even four lines.
        const QString words = QStringLiteral("un deux trois quatre ").repeated(40);
        QTest::newRow("short") << QStringLiteral("Court") << 2 << 1 << false;
        QTest::newRow("long, two lines") << words << 2 << 2 << true;
        QTest::newRow("long, one line") << words << 1 << 1 << true;
        QTest::newRow("long, four lines") << words << 4 << 4 << true;
        // Empty text still gives one line, so callers can take the last line.
        QTest::newRow("empty") << QString() << 2 << 1 << false;
        // Spaces at the end do not count as cut text, even 200 of them.
        QTest::newRow("trailing spaces only")
            << QStringLiteral("Court") + QStringLiteral(" ").repeated(200) << 2 << 1 << false;
    }

    void wrap()
    {
        QFETCH(QString, text);
        QFETCH(int, maxLines);
        QFETCH(int, lines);
        QFETCH(bool, elided);
        const QFont font = QApplication::font();
        const int width = 200;
        const QStringList wrapped = ElidedLines::wrap(text, font, width, maxLines);
        QCOMPARE(wrapped.size(), lines);
        QCOMPARE(wrapped.last().endsWith(QChar(0x2026)), elided);
        for (const QString &line : wrapped)
            QVERIFY(QFontMetrics(font).horizontalAdvance(line) <= width);
    }
};

QTEST_MAIN(ElidedLinesTest)
#include "ElidedLinesTest.moc"
