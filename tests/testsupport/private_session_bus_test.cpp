#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TestWaits.h"

#include <QSemaphore>
#include <QStandardPaths>
#include <QTest>

class PrivateSessionBusTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void hungInnerRunSaysWhereItWaits();
    void waitsForeverInside();
};

// A function that hangs on its own bus is ended there by QtTest's limit, so
// the failure says which function hung and where each thread waited, where
// the outer run alone could only say that it timed out.
void PrivateSessionBusTest::hungInnerRunSaysWhereItWaits()
{
    // The inner limit counts from the function's start, the outer wait from
    // the inner run's: a loaded machine under the sanitizers took 15 s to
    // reach the function, so the outer wait leaves room well beyond that.
    const PrivateSessionBus::Run run =
        PrivateSessionBus::rerun(QStringLiteral("waitsForeverInside"), false, 120'000, 5'000);
    if (!run.skipReason.isEmpty())
        QSKIP(qPrintable(run.skipReason));
    QVERIFY2(run.exitCode != 0, run.output.constData());
    QVERIFY2(run.output.contains("waitsForeverInside function time:"), run.output.constData());
    // The debugger may still be writing when the outer run gives up.
    if (QStandardPaths::findExecutable(QStringLiteral("gdb")).isEmpty() || run.output.contains("(timed out)"))
        return;
    QVERIFY2(run.output.contains("=== Stack trace ==="), run.output.constData());
    QVERIFY2(run.output.contains("PrivateSessionBusTest::waitsForeverInside"), run.output.constData());
}

void PrivateSessionBusTest::waitsForeverInside()
{
    TAVREL_REQUIRE_PRIVATE_BUS();
    QSemaphore never;
    never.acquire();
}

QTEST_GUILESS_MAIN(PrivateSessionBusTest)
#include "private_session_bus_test.moc"
