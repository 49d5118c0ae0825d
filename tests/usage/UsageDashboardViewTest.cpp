#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/WidgetTimelines.h"
#include "Tavrel/shell/TavrelPalette.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/ZefraWidgets.h"
#include "Tavrel/usage/widgets/UsageActivityCard.h"
#include "Tavrel/usage/widgets/UsageBucketDetail.h"
#include "Tavrel/usage/widgets/UsageCardFrame.h"
#include "Tavrel/usage/widgets/UsageDashboardView.h"
#include "Tavrel/usage/widgets/UsageModelCard.h"
#include "Tavrel/usage/widgets/UsagePlaceholder.h"
#include "Tavrel/usage/widgets/UsageStatisticsView.h"
#include "Tavrel/usage/widgets/UsageSummaryTiles.h"
#include "tests/support/TempXdg.h"
#include "tests/usage/UsageDashboardFigures.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGraphicsView>
#include <QComboBox>
#include <QLabel>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QFile>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QScopeGuard>
#include <QSemaphore>
#include <QElapsedTimer>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <ctime>
#include <functional>

namespace {

const UsageCalendar utcCalendar(QTimeZone::utc(), Qt::Monday);

double at(QDate date, QTime time = QTime(12, 0))
{
    return RecordDate::fromDateTime(QDateTime(date, time, QTimeZone::utc()));
}

// Tuesday 10 March 2026, 15:00 UTC.
const double now = at(QDate(2026, 3, 10), QTime(15, 0));

bool shown(const UsageDashboardView &view, const char *name)
{
    const auto *widget = view.findChild<QWidget *>(QString::fromLatin1(name));
    return widget && widget->isVisibleTo(&view);
}

// A plain label showing `shown` as the detail means to show it.
void dress(QLabel &plain, const UsageBucketDetail::ShownText &shown, const QPalette &palette)
{
    plain.setTextFormat(Qt::PlainText);
    plain.setText(shown.text);
    plain.setFont(shown.font);
    plain.setPalette(palette);
    plain.setAlignment(shown.alignment);
}

// Why a text of the detail would not show whole (empty: each does): its
// place holds what a plain label of the text asks for, inside the box.
QString notWhole(const UsageBucketDetail &detail)
{
    for (const UsageBucketDetail::ShownText &shown : detail.shownTexts()) {
        QLabel plain;
        dress(plain, shown, detail.palette());
        const QSize wanted = plain.sizeHint();
        if (shown.area.width() < wanted.width() || shown.area.height() < wanted.height() ||
            !detail.rect().contains(shown.area))
            return QStringLiteral("\"%1\" %2x%3 at %4,%5 in %6x%7, asks %8x%9")
                .arg(shown.text)
                .arg(shown.area.width())
                .arg(shown.area.height())
                .arg(shown.area.x())
                .arg(shown.area.y())
                .arg(detail.width())
                .arg(detail.height())
                .arg(wanted.width())
                .arg(wanted.height());
    }
    return {};
}

// Why the detail's picture is not its bare box with a plain label drawn in
// each text's place (empty: it is).
QString notAsPlainLabels(UsageBucketDetail *detail)
{
    const auto picture = [](QWidget *widget) {
        QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor(0x80, 0x90, 0xa0));
        widget->render(&image, QPoint(), QRegion(widget->rect()), QWidget::DrawChildren);
        return image;
    };
    const QImage shown = picture(detail);
    UsageBucketDetail box;
    box.setFont(detail->font());
    box.setPalette(detail->palette());
    box.setLayoutDirection(detail->layoutDirection());
    box.resize(detail->size());
    QImage expected = picture(&box);
    for (const UsageBucketDetail::ShownText &text : detail->shownTexts()) {
        QLabel plain;
        dress(plain, text, detail->palette());
        plain.setFixedSize(text.area.size());
        plain.render(&expected, text.area.topLeft(), QRegion(plain.rect()), QWidget::DrawChildren);
    }
    if (shown == expected)
        return {};
    for (const UsageBucketDetail::ShownText &text : detail->shownTexts()) {
        if (shown.copy(text.area) != expected.copy(text.area))
            return QStringLiteral("\"%1\" differs").arg(text.text);
    }
    return QStringLiteral("the box differs");
}

} // namespace

class UsageDashboardViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void noEvent();
    void wrappedTextsMeasureAsPlainLabels_data();
    void wrappedTextsMeasureAsPlainLabels();
    void onlyOldEventsOfOneEngine();
    void oneService();
    void selectionClearedByFilters_data();
    void selectionClearedByFilters();
    void tilesWrapBelow596_data();
    void tilesWrapBelow596();
    void shrunkFigureDrawsInItsOwnFont();
    void frenchGroupingBesidePointMedian();
    void errorLine_data();
    void errorLine();

    void tokensNoneReported();
    void bucketsWithoutTokensStaySelectable();
    void pointerOverBarSelectsIt_data();
    void pointerOverBarSelectsIt();
    void pointerOverAxisClears();
    void detailIsWholeAtEveryBar_data();
    void detailIsWholeAtEveryBar();
    void detailTextsShowWhole_data();
    void detailTextsShowWhole();
    void detailTextsDrawAsLabels_data();
    void detailTextsDrawAsLabels();
    void detailPreparedWhileIdle_data();
    void detailPreparedWhileIdle();
    void detailWidth_data();
    void detailWidth();
    void detailShowsPreparedTextsAsFresh_data();
    void detailShowsPreparedTextsAsFresh();
    void detailPreparedAgainForNewFigures_data();
    void detailPreparedAgainForNewFigures();
    void detailBoxFollowsPaletteAndWidth();
    void chartPictureFollowsNewHeights();
    void chartShowsTheCardBeneath();
    void pointerMovesLeaveThePlotAsDrawn_data();
    void pointerMovesLeaveThePlotAsDrawn();
    void appendDrawsTheChartOnce_data();
    void appendDrawsTheChartOnce();
    void narrowCardMovesControlsUnderTitle();
    void cardPaintsAlikeInParts_data();
    void cardPaintsAlikeInParts();

    void modelCard_data();
    void modelCard();
    void modelCardNames();
    void modelRowsFollowTheirModels_data();
    void modelRowsFollowTheirModels();
    void togglePlacesNoRowAgain_data();
    void togglePlacesNoRowAgain();
    void modelShareIsDrawnAgain();
    void modelShareFillsItsShare();

    void appendWhilePageIsOpen();
    void pageDrawsOnlyFontsLoadedAhead();
    void pageShowsItsNotices_data();
    void pageShowsItsNotices();
    void appendsShowWhatAFreshPageShows();
    void pageWaitsForTheJournal();
    void pageShowsWithItsFigures();
    void yearIsCountedOffTheInterfaceThread();
    void pageLaidOutAheadAtItsShownWidth();
    void chartWithBarsLaidOutAtItsShownWidthOnly();
    void changesDuringTheCountAreShown_data();
    void changesDuringTheCountAreShown();
    void appendDuringTheCountCopiesNoEvent();
    void shownCountIsHeldOnce_data();
    void shownCountIsHeldOnce();
    void choicesAreCountedOffTheInterfaceThread_data();
    void choicesAreCountedOffTheInterfaceThread();
    void countLeavesTheSharedPoolFree();
    void datesFollowTheViewCalendar();
    void shortWindowScrollsWholeCards_data();
    void shortWindowScrollsWholeCards();
    void countsFollowTheInterfaceLanguage();

private:
    std::unique_ptr<UsageDashboardView> make(QList<UsageEvent> events, std::optional<QString> error = std::nullopt,
                                             int width = 900, const QString &metric = QStringLiteral("tokens"));
    std::unique_ptr<TempXdg> m_xdg;
};

void UsageDashboardViewTest::init()
{
    m_xdg = std::make_unique<TempXdg>();
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
}

void UsageDashboardViewTest::cleanup()
{
    m_xdg.reset();
}

std::unique_ptr<UsageDashboardView> UsageDashboardViewTest::make(QList<UsageEvent> events, std::optional<QString> error,
                                                                 int width, const QString &metric)
{
    auto view = std::make_unique<UsageDashboardView>(std::move(events), std::move(error));
    view->setClockForTesting([] { return now; }, utcCalendar);
    view->setMetric(metric);
    view->resize(width, 1400);
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get(), TAVREL_TEST_WAIT_MS))
        return nullptr;
    return view;
}

void UsageDashboardViewTest::noEvent()
{
    const auto view = make({});
    QCOMPARE(pickerItems(*view, "servicePicker"), QStringList{"Tous les services"});
    QCOMPARE(view->tiles()->values(), (QStringList{"0", "—", "—", "0"}));
    QVERIFY(shown(*view, "usagePlaceholder"));
    QVERIFY(!shown(*view, "activityCard") && !shown(*view, "modelCard") && !shown(*view, "explanation"));
    QCOMPARE(pickerItems(*view, "periodPicker"), (QStringList{"Aujourd’hui", "7 jours", "30 jours", "90 jours"}));
    QCOMPARE(view->findChild<QComboBox *>(QStringLiteral("periodPicker"))->currentText(), QStringLiteral("7 jours"));
}

void UsageDashboardViewTest::onlyOldEventsOfOneEngine()
{
    const auto view = make({call(now - 86400 * 20, QStringLiteral("claude"), QStringLiteral("c"), 3, 4, 1.0)});
    QCOMPARE(pickerItems(*view, "servicePicker"), (QStringList{"Tous les services", "Claude"}));
    QCOMPARE(view->tiles()->values(), (QStringList{"0", "—", "—", "0"}));
    QVERIFY(shown(*view, "usagePlaceholder"));
    view->setPeriod(30);
    QCOMPARE(view->tiles()->values(), (QStringList{"1", "7", "1.0 s", "1"}));
    QVERIFY(!shown(*view, "usagePlaceholder") && shown(*view, "activityCard"));
}

void UsageDashboardViewTest::oneService()
{
    const auto view =
        make({call(now - 60, QStringLiteral("gpt")), call(now - 120, QStringLiteral("claude")),
              call(now - 180, QStringLiteral("claude"), QStringLiteral("c"), 1, 1, 2.0, false),
              call(now - 86400 * 8, QStringLiteral("claude")), call(now - 86400 * 9, QStringLiteral("gpt")),
              call(now - 240, QStringLiteral("unknown-engine"))});
    QCOMPARE(pickerItems(*view, "servicePicker"),
             (QStringList{"Tous les services", "Claude", "GPT", "unknown-engine"}));
    QCOMPARE(labelText(*view, "previousLine"), QStringLiteral("Période précédente : 2 appels"));
    view->setProvider(QStringLiteral("claude"));
    QCOMPARE(view->tiles()->values().first(), QStringLiteral("2"));
    QCOMPARE(labelText(*view, "completeLine"), QStringLiteral("1 rapports complets sur 2 appels"));
    QCOMPARE(labelText(*view, "failuresLine"), QStringLiteral("1 échecs enregistrés"));
    QVERIFY(shown(*view, "failuresLine"));
    QCOMPARE(labelText(*view, "previousLine"), QStringLiteral("Période précédente : 1 appels"));
    QCOMPARE(view->modelCard()->rowCount(), 2);
    view->setProvider(QStringLiteral("gpt"));
    QVERIFY(!shown(*view, "failuresLine"));
}

void UsageDashboardViewTest::selectionClearedByFilters_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("kept");
    QTest::newRow("period") << "period" << false;
    QTest::newRow("service") << "service" << false;
    QTest::newRow("grouping") << "grouping" << false;
    QTest::newRow("measure") << "measure" << true;
    QTest::newRow("all models") << "all models" << true;
}

void UsageDashboardViewTest::selectionClearedByFilters()
{
    QFETCH(QString, change);
    QFETCH(bool, kept);
    const auto view = make({call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 5, 5)});
    view->setSelectedDate(now - 60);
    QVERIFY(view->activityCard()->selectedBucket());
    if (change == QLatin1String("period"))
        view->setPeriod(30);
    else if (change == QLatin1String("service"))
        view->setProvider(QStringLiteral("gpt"));
    else if (change == QLatin1String("grouping"))
        view->setGrouping(UsageGrouping::week);
    else if (change == QLatin1String("measure"))
        view->findChild<QAbstractButton *>(QStringLiteral("measureCalls"))->click();
    else
        view->setAllModels(true);
    QCOMPARE(view->selectedDate().has_value(), kept);
    QCOMPARE(view->activityCard()->detail()->isVisible(), kept);
    if (change == QLatin1String("measure"))
        QCOMPARE(view->metric(), QStringLiteral("calls"));
}

void UsageDashboardViewTest::tilesWrapBelow596_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("columns");
    QTest::newRow("595") << 595 << 2;
    QTest::newRow("596") << 596 << 4;
}

void UsageDashboardViewTest::tilesWrapBelow596()
{
    QFETCH(int, width);
    QFETCH(int, columns);
    const auto view = make({call(now - 60)});
    view->tiles()->resize(width, 300);
    QCOMPARE(view->tiles()->columns(), columns);
}

// Records the fonts texts are drawn in, and nothing else.
class TextFontRecorder : public QPaintDevice {
public:
    explicit TextFontRecorder(QSize size) : m_size(size) {}
    QPaintEngine *paintEngine() const override { return &m_engine; }
    QStringList fonts() const { return m_engine.fonts; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return m_size.width();
        case PdmHeight:
            return m_size.height();
        case PdmDepth:
            return 32;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        case PdmWidthMM:
        case PdmHeightMM:
            return (metric == PdmWidthMM ? m_size.width() : m_size.height()) * 254 / 960;
        default:
            return 96;
        }
    }

private:
    class Engine : public QPaintEngine {
    public:
        Engine() : QPaintEngine(AllFeatures) {}
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override {}
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPath(const QPainterPath &) override {}
        void drawTextItem(const QPointF &, const QTextItem &item) override { fonts << item.font().toString(); }
        Type type() const override { return User; }
        QStringList fonts;
    };
    QSize m_size;
    mutable Engine m_engine;
};

void UsageDashboardViewTest::shrunkFigureDrawsInItsOwnFont()
{
    // Each smaller size would be a font loaded from disk while the page
    // first paints: a figure too wide for its tile is drawn scaled from its
    // full size, and still within the tile.
    UsageSummaryTiles tiles;
    // Narrower than the tiles' titles allow: at their smallest.
    tiles.setValues({QStringLiteral("123\u202F456\u202F789\u202F012"),
                     QStringLiteral("12\u202F345\u202F678\u202F901\u202F234\u202F567\u202F890\u202F123"),
                     QStringLiteral("1.0 s"), QStringLiteral("3")});
    tiles.resize(tiles.minimumSizeHint().width(), 300);
    tiles.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tiles, TAVREL_TEST_WAIT_MS));
    const QList<QLabel *> values = tiles.findChildren<QLabel *>(QStringLiteral("tileValue"));
    QCOMPARE(values.size(), 4);
    QVERIFY(tiles.shownPixelSize(0) < 27);
    QVERIFY(!tiles.elided(0));
    QCOMPARE(tiles.shownPixelSize(1), 17);
    QVERIFY(tiles.elided(1));
    QCOMPARE(tiles.shownPixelSize(3), 27);
    for (qsizetype index = 0; index < values.size(); ++index) {
        QLabel *value = values[index];
        TextFontRecorder recorder(value->size());
        value->render(&recorder);
        QCOMPARE(recorder.fonts(), QStringList{value->font().toString()});

        QImage drawn(value->size(), QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::transparent);
        value->render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
        int left = drawn.width(), right = -1;
        for (int y = 0; y < drawn.height(); ++y) {
            for (int x = 0; x < drawn.width(); ++x) {
                if (qAlpha(drawn.pixel(x, y)) > 0) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
        }
        const QRect area = value->contentsRect();
        QVERIFY2(left >= area.left() && right <= area.right(), qPrintable(value->text()));
        // Shrunk to fill the tile, not further.
        if (tiles.shownPixelSize(index) < 27)
            QVERIFY2(right - left + 1 >= area.width() * 8 / 10, qPrintable(QString::number(right - left + 1)));
    }
}

void UsageDashboardViewTest::frenchGroupingBesidePointMedian()
{
    QList<UsageEvent> events{call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 12000, 345, 2.5)};
    const auto view = make(events);
    QCOMPARE(view->tiles()->values(), (QStringList{"1", QStringLiteral("12\u202F345"), "2.5 s", "1"}));
    QCOMPARE(UsageDashboardView::number(12345), QStringLiteral("12\u202F345"));
    QCOMPARE(UsageDashboardView::number(std::nullopt), QStringLiteral("—"));
}

void UsageDashboardViewTest::errorLine_data()
{
    QTest::addColumn<bool>("withEvents");
    QTest::newRow("with events") << true;
    QTest::newRow("without events") << false;
}

void UsageDashboardViewTest::errorLine()
{
    QFETCH(bool, withEvents);
    const QString error = QStringLiteral("Les statistiques n’ont pas pu être enregistrées.");
    const auto view = make(withEvents ? QList<UsageEvent>{call(now - 60)} : QList<UsageEvent>{}, error);
    QVERIFY(shown(*view, "errorLine"));
    QCOMPARE(labelText(*view, "errorLine"), error);
    QCOMPARE(shown(*view, "explanation"), withEvents);
    QCOMPARE(shown(*view, "usagePlaceholder"), !withEvents);
    const auto *line = view->findChild<QWidget *>(QStringLiteral("errorLine"));
    const auto *above =
        view->findChild<QWidget *>(withEvents ? QStringLiteral("explanation") : QStringLiteral("usagePlaceholder"));
    QVERIFY(line->geometry().top() > above->geometry().bottom());
    view->setContent({}, std::nullopt);
    QVERIFY(!shown(*view, "errorLine"));
}

void UsageDashboardViewTest::tokensNoneReported()
{
    const auto view = make({call(now - 60), call(now - 86400)});
    UsageActivityCard *card = view->activityCard();
    QVERIFY(card->showsNotice());
    QVERIFY(!card->legendVisible());
    QVERIFY(card->findChild<QWidget *>(QStringLiteral("tokensNotice"))->isVisibleTo(card));
    QVERIFY(!card->chartView()->isVisibleTo(card));
    QVERIFY(card->findChild<QWidget *>(QStringLiteral("groupingPicker"))->isVisibleTo(card));
    view->setMetric(QStringLiteral("calls"));
    QVERIFY(!card->showsNotice());
    QVERIFY(!card->legendVisible());
    QCOMPARE(card->seriesCount(), 1);
}

void UsageDashboardViewTest::bucketsWithoutTokensStaySelectable()
{
    const auto view = make({call(at(QDate(2026, 3, 8)), QStringLiteral("gpt"), QStringLiteral("m"), 10, std::nullopt),
                            call(at(QDate(2026, 3, 9)))});
    UsageActivityCard *card = view->activityCard();
    QVERIFY(!card->showsNotice());
    QVERIFY(card->legendVisible());
    QCOMPARE(card->seriesCount(), 2);
    // 9 March is the sixth of the seven days; it has no bar but can be chosen.
    card->pointerAt(card->barCentre(5));
    QCOMPARE(view->selectedDate(), std::optional<double>(at(QDate(2026, 3, 9), QTime(0, 0))));
    QVERIFY(card->detail()->isVisible());
    QCOMPARE(card->detail()->rows().mid(1), (QStringList{"Appels=1", "Entrants=—", "Sortants=—", "Total=—"}));
    card->pointerAt(card->barCentre(4));
    QCOMPARE(card->detail()->rows().mid(1), (QStringList{"Appels=1", "Entrants=10", "Sortants=—", "Total=10"}));
}

void UsageDashboardViewTest::pointerOverBarSelectsIt_data()
{
    QTest::addColumn<QString>("metric");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("tokens") << "tokens"
                            << QStringList{"10 mars 2026", "Appels=2", "Entrants=1\u202F500", "Sortants=—",
                                           "Total=1\u202F500"};
    QTest::newRow("calls") << "calls" << QStringList{"10 mars 2026", "Appels=2"};
}

void UsageDashboardViewTest::pointerOverBarSelectsIt()
{
    QFETCH(QString, metric);
    QFETCH(QStringList, rows);
    const auto view = make({call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 1500),
                            call(now - 120, QStringLiteral("gpt"), QStringLiteral("m")), call(now - 86400 * 3)});
    view->setMetric(metric);
    UsageActivityCard *card = view->activityCard();
    const std::optional<QPointF> last = card->barCentre(6);
    QVERIFY(last);
    // A real pointer move over the chart, through the hover tracker.
    QTest::mouseMove(card->chartView()->viewport(), QPoint(1, 1));
    QTest::mouseMove(card->chartView()->viewport(), last->toPoint());
    QTRY_VERIFY_WITH_TIMEOUT(view->selectedDate().has_value(), 20000);
    QCOMPARE(*view->selectedDate(), at(QDate(2026, 3, 10), QTime(0, 0)));
    QCOMPARE(card->detail()->rows(), rows);
    QVERIFY(card->detail()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

void UsageDashboardViewTest::pointerOverAxisClears()
{
    const auto view = make({call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 5, 5)});
    UsageActivityCard *card = view->activityCard();
    card->pointerAt(card->barCentre(6));
    QVERIFY(view->selectedDate());
    const QRectF plot = card->plotArea();
    card->pointerAt(QPointF(plot.center().x(), plot.bottom() + 8));
    QVERIFY(!view->selectedDate());
    QVERIFY(!card->detail()->isVisible());
    card->pointerAt(card->barCentre(6));
    card->pointerAt(std::nullopt);
    QVERIFY(!view->selectedDate());
}

namespace {

// A call on each of the last three days, with other tokens each.
QList<UsageEvent> threeDays()
{
    return {call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 5, 5),
            call(now - 86400, QStringLiteral("gpt"), QStringLiteral("m"), 7, 7),
            call(now - 86400 * 2, QStringLiteral("gpt"), QStringLiteral("m"), 9, 9)};
}

} // namespace

void UsageDashboardViewTest::detailIsWholeAtEveryBar_data()
{
    QTest::addColumn<QString>("metric");
    QTest::newRow("tokens") << "tokens";
    QTest::newRow("calls") << "calls";
}

void UsageDashboardViewTest::detailIsWholeAtEveryBar()
{
    QFETCH(QString, metric);
    const auto view = make(threeDays());
    view->setMetric(metric);
    UsageActivityCard *card = view->activityCard();
    QList<int> heights;
    for (int bar : {6, 5, 4}) {
        card->pointerAt(card->barCentre(bar));
        QVERIFY(card->detail()->isVisible());
        heights << card->detail()->height();
        // Every row is on screen and fits the detail, now and once shown.
        QCoreApplication::processEvents();
        const qsizetype rows = card->detail()->rows().size();
        QCOMPARE(card->detail()->shownTexts().size(), 1 + 2 * (rows - 1));
        const QString cut = notWhole(*card->detail());
        QVERIFY2(cut.isEmpty(), qPrintable(cut));
        QVERIFY2(card->detail()->height() >= card->detail()->sizeHint().height(),
                 qPrintable(
                     QStringLiteral("%1 < %2").arg(card->detail()->height()).arg(card->detail()->sizeHint().height())));
    }
    QCOMPARE(heights.value(1), heights.value(0));
    QCOMPARE(heights.value(2), heights.value(0));
}

void UsageDashboardViewTest::detailTextsShowWhole_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("metric");
    QTest::newRow("tokens, wide page") << 900 << "fr"
                                       << "tokens";
    QTest::newRow("tokens, narrowest detail") << 320 << "fr"
                                              << "tokens";
    QTest::newRow("tokens in Spanish, then calls") << 900 << "es"
                                                   << "calls";
    QTest::newRow("calls in German") << 600 << "de"
                                     << "calls";
}

void UsageDashboardViewTest::detailTextsShowWhole()
{
    // Every text of the detail shows whole, its rows one under the other,
    // names on the left and figures on the right, whatever bar, figures,
    // language and measure it follows.
    QFETCH(int, width);
    QFETCH(QString, language);
    QFETCH(QString, metric);
    const auto view = make({call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 5, 5),
                            call(now - 86400, QStringLiteral("gpt"), QStringLiteral("m"), 12345678, 987654),
                            call(now - 86400 * 2, QStringLiteral("gpt"), QStringLiteral("m"), 7, std::nullopt)},
                           std::nullopt, width);
    UsageActivityCard *card = view->activityCard();
    const auto check = [card](int bar, const QStringList &names) {
        card->pointerAt(card->barCentre(bar));
        QCoreApplication::processEvents();
        UsageBucketDetail *detail = card->detail();
        QVERIFY(detail->isVisible());
        const QStringList rows = detail->rows();
        QStringList shownNames;
        for (const QString &row : rows.mid(1))
            shownNames << row.section(QLatin1Char('='), 0, 0);
        QCOMPARE(shownNames, names);
        const QList<UsageBucketDetail::ShownText> texts = detail->shownTexts();
        QCOMPARE(texts.size(), 1 + 2 * names.size());
        QCOMPARE(texts.first().text, rows.first());
        const QString cut = notWhole(*detail);
        QVERIFY2(cut.isEmpty(), qPrintable(cut));
        const QString drawn = notAsPlainLabels(detail);
        QVERIFY2(drawn.isEmpty(), qPrintable(drawn));
        for (qsizetype row = 0; row < names.size(); ++row) {
            const UsageBucketDetail::ShownText &name = texts[1 + 2 * row];
            const UsageBucketDetail::ShownText &value = texts[2 + 2 * row];
            QCOMPARE(name.text + QLatin1Char('=') + value.text, rows[1 + row]);
            QCOMPARE(name.area.x(), texts.first().area.x());
            QCOMPARE(value.area.right(), texts[2].area.right());
            QVERIFY(value.alignment & Qt::AlignRight);
            QCOMPARE(value.area.top(), name.area.top());
            QVERIFY(name.area.top() > texts[2 * row].area.bottom());
            QVERIFY(value.area.left() > name.area.right());
        }
    };
    const QStringList tokens{L("Appels"), L("Entrants"), L("Sortants"), L("Total")};
    for (int bar : {5, 4, 6})
        check(bar, tokens);
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
    view->setMetric(metric);
    QCoreApplication::processEvents();
    const QStringList names = metric == QLatin1String("calls")
                                  ? QStringList{L("Appels")}
                                  : QStringList{L("Appels"), L("Entrants"), L("Sortants"), L("Total")};
    for (int bar : {5, 6, 4})
        check(bar, names);
}

void UsageDashboardViewTest::detailTextsDrawAsLabels_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("font") << "font";
    QTest::newRow("palette") << "palette";
    QTest::newRow("figures") << "figures";
}

void UsageDashboardViewTest::detailTextsDrawAsLabels()
{
    // The detail's texts, made ready while the page is idle, show as labels
    // do: before and after a new font, colours or figures.
    QFETCH(QString, change);
    const auto view = make({call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 5, 5),
                            call(now - 86400, QStringLiteral("gpt"), QStringLiteral("m"), 12345678, 987654)});
    UsageActivityCard *card = view->activityCard();
    QTRY_VERIFY_WITH_TIMEOUT(card->selectionPrepared(), 20000);
    const auto check = [card] {
        for (int bar : {6, 5}) {
            card->pointerAt(card->barCentre(bar));
            QCoreApplication::processEvents();
            const QString drawn = notAsPlainLabels(card->detail());
            QVERIFY2(drawn.isEmpty(), qPrintable(drawn));
            QCOMPARE(card->detail()->shownTexts().size(), 9);
        }
    };
    check();
    if (change == QLatin1String("font")) {
        QFont larger = card->detail()->font();
        larger.setPointSizeF(larger.pointSizeF() * 1.5);
        larger.setItalic(true);
        card->detail()->setFont(larger);
    } else if (change == QLatin1String("palette")) {
        QPalette palette = card->detail()->palette();
        palette.setColor(QPalette::WindowText, QColor(0xc0, 0x20, 0x20));
        card->detail()->setPalette(palette);
    } else {
        view->setContent({call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 77, 88),
                          call(now - 86400, QStringLiteral("gpt"), QStringLiteral("m"), 4, 3)},
                         std::nullopt);
    }
    QCoreApplication::processEvents();
    check();
    const QStringList rows = card->detail()->rows();
    if (change == QLatin1String("figures"))
        QCOMPARE(rows.mid(1),
                 QStringList({L("Appels") + "=1", L("Entrants") + "=4", L("Sortants") + "=3", L("Total") + "=7"}));
}

namespace {

bool near(QColor a, QColor b)
{
    return qAbs(a.red() - b.red()) <= 12 && qAbs(a.green() - b.green()) <= 12 && qAbs(a.blue() - b.blue()) <= 12;
}

} // namespace

void UsageDashboardViewTest::detailShowsPreparedTextsAsFresh_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("formatted");
    QTest::newRow("prepared bucket") << QString() << false;
    QTest::newRow("same start, new figures") << QStringLiteral("figures") << true;
    QTest::newRow("other measure") << QStringLiteral("metric") << true;
    QTest::newRow("other time zone") << QStringLiteral("zone") << true;
    QTest::newRow("other language") << QStringLiteral("language") << true;
}

void UsageDashboardViewTest::detailShowsPreparedTextsAsFresh()
{
    // A detail prepared over a period's buckets shows a bucket as a detail
    // never prepared does; only a prepared bucket, with the same measure,
    // calendar and language, is shown without formatting its figures again.
    QFETCH(QString, change);
    QFETCH(bool, formatted);
    int formats = 0;
    const auto number = [&formats](std::optional<qint64> value) {
        ++formats;
        return UsageDashboardView::number(value);
    };
    const double day = at(QDate(2026, 3, 9), QTime(0, 0));
    const QList<ActivityBucket> buckets{ActivityBucket(day - 86400, 3, 1200, 300, 3, 3, 3),
                                        ActivityBucket(day, 5, 4500, 1500, 5, 5, 5)};
    UsageBucketDetail prepared;
    prepared.resize(220, 160);
    prepared.prepare(buckets, QStringLiteral("tokens"), number, utcCalendar);
    ActivityBucket bucket = buckets.last();
    QString metric = QStringLiteral("tokens");
    UsageCalendar calendar = utcCalendar;
    if (change == QLatin1String("figures"))
        bucket.calls = 6;
    else if (change == QLatin1String("metric"))
        metric = QStringLiteral("calls");
    else if (change == QLatin1String("zone"))
        calendar = UsageCalendar(QTimeZone(QByteArrayLiteral("Pacific/Honolulu")), Qt::Monday);
    if (change == QLatin1String("language")) {
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
        QEvent languageChange(QEvent::LanguageChange);
        QCoreApplication::sendEvent(&prepared, &languageChange);
    }
    formats = 0;
    prepared.show(bucket, metric, number, calendar);
    QCOMPARE(formats > 0, formatted);
    UsageBucketDetail fresh;
    fresh.resize(220, 160);
    fresh.show(bucket, metric, &UsageDashboardView::number, calendar);
    QCOMPARE(prepared.rows(), fresh.rows());
    QCOMPARE(prepared.accessibleName(), fresh.accessibleName());
}

void UsageDashboardViewTest::detailPreparedAgainForNewFigures_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("call counted") << "append";
    QTest::newRow("other figures") << "content";
    QTest::newRow("other measure") << "metric";
}

void UsageDashboardViewTest::detailPreparedAgainForNewFigures()
{
    // After new figures, the detail is made ready again while idle: the
    // pointer then crosses the bars without formatting a figure, and each
    // bar shows its new figures, as a detail never prepared shows them.
    QFETCH(QString, change);
    const auto view = make(threeDays());
    QVERIFY(view);
    UsageActivityCard *card = view->activityCard();
    int formats = 0;
    card->setNumberFormat([&formats](std::optional<qint64> value) {
        ++formats;
        return UsageDashboardView::number(value);
    });
    QTRY_VERIFY_WITH_TIMEOUT(card->selectionPrepared(), 20000);
    if (change == QLatin1String("append"))
        view->appendEvents({call(now - 30, QStringLiteral("gpt"), QStringLiteral("m"), 20, 30)}, std::nullopt);
    else if (change == QLatin1String("content"))
        view->setContent({call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 40, 2),
                          call(now - 86400 * 2, QStringLiteral("gpt"), QStringLiteral("m"), 3, 30)},
                         std::nullopt);
    else
        view->setMetric(QStringLiteral("calls"));
    QTRY_VERIFY_WITH_TIMEOUT(card->selectionPrepared(), 20000);
    formats = 0;
    for (int bar : {6, 5, 4}) {
        card->pointerAt(card->barCentre(bar));
        const std::optional<ActivityBucket> bucket = card->selectedBucket();
        QVERIFY(bucket);
        UsageBucketDetail fresh;
        fresh.resize(card->detail()->size());
        fresh.show(*bucket, view->metric(), &UsageDashboardView::number, utcCalendar);
        QCOMPARE(card->detail()->rows(), fresh.rows());
    }
    QCOMPARE(formats, 0);
    if (change == QLatin1String("append")) {
        card->pointerAt(card->barCentre(6));
        QCOMPARE(card->detail()->rows().mid(1), (QStringList{"Appels=2", "Entrants=25", "Sortants=35", "Total=60"}));
    }
}

void UsageDashboardViewTest::detailBoxFollowsPaletteAndWidth()
{
    const auto view = make({call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 5, 5)}, std::nullopt, 900);
    UsageActivityCard *card = view->activityCard();
    card->pointerAt(card->barCentre(6));
    QVERIFY(card->detail()->isVisible());
    const auto edges = [&] {
        const QImage picture = card->detail()->grab().toImage();
        const int middle = picture.height() / 2;
        return std::pair{picture.pixelColor(4, middle), picture.pixelColor(picture.width() - 5, middle)};
    };
    const QColor light = card->detail()->palette().color(QPalette::Window);
    auto [left, right] = edges();
    QVERIFY2(near(left, light) && near(right, light), qPrintable(left.name() + QLatin1Char(' ') + right.name()));

    // Another palette and a narrower chart: the box is drawn again for both.
    QPalette dark = card->detail()->palette();
    dark.setColor(QPalette::Window, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::PlaceholderText, QColor(0x98, 0x98, 0x98));
    card->detail()->setPalette(dark);
    view->resize(420, 1400);
    QTRY_COMPARE(card->detail()->width(), UsageActivityCard::detailWidth(card->plotArea().width()));
    QVERIFY(card->detail()->isVisible());
    QCOMPARE(card->detail()->palette().color(QPalette::Window), dark.color(QPalette::Window));
    std::tie(left, right) = edges();
    QVERIFY2(near(left, dark.color(QPalette::Window)) && near(right, dark.color(QPalette::Window)),
             qPrintable(left.name() + QLatin1Char(' ') + right.name()));
}

void UsageDashboardViewTest::chartPictureFollowsNewHeights()
{
    // The same days with other heights, shown over a chart already drawn:
    // the picture is the one a chart drawn afresh for them shows.
    const QList<UsageEvent> first{call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 5, 5),
                                  call(now - 86400 * 3, QStringLiteral("gpt"), QStringLiteral("m"), 9, 9)};
    QList<UsageEvent> second = first;
    second << call(now - 120, QStringLiteral("gpt"), QStringLiteral("m"), 40, 2)
           << call(now - 86400 * 5, QStringLiteral("gpt"), QStringLiteral("m"), 3, 30);
    // The pointer passing over each chart first: it keeps its parts' pictures.
    const auto hovered = [](UsageDashboardView &view) {
        view.activityCard()->pointerAt(view.activityCard()->barCentre(6));
        QCoreApplication::processEvents();
        view.activityCard()->pointerAt(std::nullopt);
        return view.activityCard()->chartView()->grab().toImage();
    };
    const auto shown = make(first);
    QVERIFY(shown);
    QGraphicsView *chart = shown->activityCard()->chartView();
    const QImage before = hovered(*shown);
    shown->setContent(second, std::nullopt);
    QCoreApplication::processEvents();
    const auto fresh = make(second);
    QVERIFY(fresh);
    hovered(*fresh);
    QTRY_COMPARE(chart->grab().toImage(), fresh->activityCard()->chartView()->grab().toImage());
    QVERIFY(chart->grab().toImage() != before);
}

void UsageDashboardViewTest::chartShowsTheCardBeneath()
{
    // The chart has no background of its own: under its bottom margin, left
    // of the legend, the card shows as it does beside the chart.
    const auto view = make(threeDays());
    QVERIFY(view);
    UsageActivityCard *card = view->activityCard();
    QGraphicsView *chart = card->chartView();
    QTRY_VERIFY_WITH_TIMEOUT(card->plotPictured(), 20000);
    const QPoint under = chart->mapTo(card, QPoint(4, chart->height() - 4));
    const QPoint beside(under.x() - 10, under.y());
    const QImage shown = card->grab().toImage();
    QCOMPARE(shown.pixelColor(under), shown.pixelColor(beside));
}

namespace {

// Laid over the plot, it draws nothing and counts how often the chart's
// view draws it.
class DrawCount : public QGraphicsRectItem {
public:
    using QGraphicsRectItem::QGraphicsRectItem;
    void paint(QPainter *, const QStyleOptionGraphicsItem *, QWidget *) override { ++drawn; }
    int drawn = 0;
};

// Counts the paint events a widget receives.
class Paints : public QObject {
public:
    explicit Paints(QWidget *widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

} // namespace

void UsageDashboardViewTest::pointerMovesLeaveThePlotAsDrawn_data()
{
    detailIsWholeAtEveryBar_data();
}

void UsageDashboardViewTest::pointerMovesLeaveThePlotAsDrawn()
{
    // The pointer crossing the bars moves the rule and changes the detail's
    // figures; the plot beneath is shown as it was drawn, not drawn again,
    // until the chart itself changes.
    QFETCH(QString, metric);
    const auto view = make(threeDays(), std::nullopt, 900, metric);
    QVERIFY(view);
    UsageActivityCard *card = view->activityCard();
    QGraphicsView *chart = card->chartView();
    auto *count = new DrawCount(QRectF(chart->viewport()->rect()));
    chart->scene()->addItem(count);
    const Paints detailPaints(card->detail());
    // Across three bars: the detail drawn at each, whole and of one height.
    const auto crossBars = [&] {
        QList<int> heights;
        for (int bar : {4, 5, 6}) {
            const int before = detailPaints.count;
            card->pointerAt(card->barCentre(bar));
            if (!QTest::qWaitFor([&] { return detailPaints.count > before; }, 20000))
                return false;
            heights << card->detail()->height();
        }
        return heights.value(1) == heights.value(0) && heights.value(2) == heights.value(0) &&
               card->detail()->height() >= card->detail()->sizeHint().height() && notWhole(*card->detail()).isEmpty();
    };
    // New figures may take the chart more than one drawing: the plot counts
    // as drawn once a pass of the event loop finds neither a new drawing
    // nor the picture dropped.
    int lastDrawn = -1;
    const auto settled = [&] {
        const bool quiet = count->drawn == lastDrawn && card->plotPictured();
        lastDrawn = count->drawn;
        return quiet;
    };
    QTRY_VERIFY_WITH_TIMEOUT(count->drawn > 0 && card->plotPictured() && card->selectionPrepared(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
    const int drawn = count->drawn;
    QVERIFY(crossBars());
    QCOMPARE(count->drawn, drawn);
    QCOMPARE(card->detail()->rows().size(), metric == QLatin1String("calls") ? 2 : 5);

    // New figures draw the plot again, once, and the picture then shows them.
    view->setContent({call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 50, 50),
                      call(now - 86400 * 3, QStringLiteral("gpt"), QStringLiteral("m"), 2, 2)},
                     std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(count->drawn > drawn && card->plotPictured(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
    const int redrawn = count->drawn;
    QVERIFY(crossBars());
    QCOMPARE(count->drawn, redrawn);
    const auto fresh = make({call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 50, 50),
                             call(now - 86400 * 3, QStringLiteral("gpt"), QStringLiteral("m"), 2, 2)},
                            std::nullopt, 900, metric);
    QVERIFY(fresh);
    UsageActivityCard *freshCard = fresh->activityCard();
    QTRY_VERIFY_WITH_TIMEOUT(freshCard->plotPictured(), 20000);
    for (int bar : {6, 5}) {
        freshCard->pointerAt(freshCard->barCentre(bar));
        card->pointerAt(card->barCentre(bar));
    }
    // As on screen; the count item draws nothing: the two charts look the same.
    const auto onScreen = [](QWidget *widget) {
        const QPoint at = widget->mapTo(widget->window(), QPoint());
        return widget->screen()
            ->grabWindow(widget->window()->winId(), at.x(), at.y(), widget->width(), widget->height())
            .toImage();
    };
    QTRY_COMPARE(onScreen(chart), onScreen(freshCard->chartView()));
}

void UsageDashboardViewTest::appendDrawsTheChartOnce_data()
{
    QTest::addColumn<int>("tokens");
    QTest::addColumn<bool>("newScale");
    // Today's bars grow and stay under the highest: only they change.
    QTest::newRow("same scale") << 1 << false;
    // Today's bar becomes the highest: the axis takes another scale, with
    // wider figures beside a narrower plot.
    QTest::newRow("new scale") << 4000 << true;
}

void UsageDashboardViewTest::appendDrawsTheChartOnce()
{
    // A call counted while the page is open draws the chart once: the plot
    // kept for the pointer's moves is that drawing, not another one.
    QFETCH(int, tokens);
    QFETCH(bool, newScale);
    const auto view = make(threeDays());
    QVERIFY(view);
    UsageActivityCard *card = view->activityCard();
    QGraphicsView *chart = card->chartView();
    auto *count = new DrawCount(QRectF(chart->viewport()->rect()));
    chart->scene()->addItem(count);
    int lastDrawn = -1;
    const auto settled = [&] {
        const bool quiet = count->drawn == lastDrawn && card->plotPictured() && card->selectionPrepared();
        lastDrawn = count->drawn;
        return quiet;
    };
    QTRY_VERIFY_WITH_TIMEOUT(count->drawn > 0, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
    const int drawn = count->drawn;
    const QRectF plot = card->plotArea();
    view->appendEvents({call(now - 30, QStringLiteral("gpt"), QStringLiteral("m"), tokens, tokens)}, std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(count->drawn > drawn, 20000);
    if (newScale)
        QTRY_VERIFY_WITH_TIMEOUT(card->plotArea() != plot, 20000);
    else
        QCOMPARE(card->plotArea(), plot);
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
    QCOMPARE(count->drawn, drawn + 1);
    QVERIFY(card->plotPictured());
}

void UsageDashboardViewTest::detailPreparedWhileIdle_data()
{
    QTest::addColumn<QString>("metric");
    QTest::addColumn<int>("bar");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("tokens, last bar") << "tokens" << 6
                                      << QStringList{"Appels=1", "Entrants=5", "Sortants=5", "Total=10"};
    QTest::newRow("tokens, earlier bar") << "tokens" << 5
                                         << QStringList{"Appels=1", "Entrants=7", "Sortants=—", "Total=7"};
    QTest::newRow("calls, earlier bar") << "calls" << 4 << QStringList{"Appels=1"};
}

void UsageDashboardViewTest::detailPreparedWhileIdle()
{
    // The detail made ready once the chart is drawn, before any pointer
    // comes, shows the bar then hovered whole and with its own figures.
    QFETCH(QString, metric);
    QFETCH(int, bar);
    QFETCH(QStringList, rows);
    const auto view = make({call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 5, 5),
                            call(now - 86400, QStringLiteral("gpt"), QStringLiteral("m"), 7, std::nullopt),
                            call(now - 86400 * 2, QStringLiteral("gpt"), QStringLiteral("m"), 123, 9)});
    view->setMetric(metric);
    UsageActivityCard *card = view->activityCard();
    QTRY_VERIFY_WITH_TIMEOUT(card->selectionPrepared(), 20000);
    QVERIFY(!card->detail()->isVisible());
    card->pointerAt(card->barCentre(bar));
    QVERIFY(card->detail()->isVisible());
    QCOMPARE(card->detail()->rows().mid(1), rows);
    QCOMPARE(card->detail()->width(), UsageActivityCard::detailWidth(card->plotArea().width()));
    QCoreApplication::processEvents();
    QVERIFY(card->detail()->height() >= card->detail()->sizeHint().height());
    QCOMPARE(card->detail()->shownTexts().size(), 1 + 2 * rows.size());
    const QString cut = notWhole(*card->detail());
    QVERIFY2(cut.isEmpty(), qPrintable(cut));
    // Moving off the chart hides it again.
    card->pointerAt(std::nullopt);
    QVERIFY(!card->detail()->isVisible());
}

void UsageDashboardViewTest::detailWidth_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("detail");
    QTest::newRow("narrowest card") << 200 << 0;
    QTest::newRow("wide plot") << 1000 << 250;
}

void UsageDashboardViewTest::detailWidth()
{
    QFETCH(int, width);
    QFETCH(int, detail);
    const UsageDashboard summary = UsageDashboard::make(
        {call(now - 60, QStringLiteral("gpt"), QStringLiteral("m"), 5, 5)}, 7, QStringLiteral("all"), now, utcCalendar);
    UsageActivityCard card;
    card.setData(summary.buckets(UsageGrouping::day, utcCalendar), QStringLiteral("tokens"), UsageGrouping::day,
                 summary.tokens(), utcCalendar);
    card.resize(width, 400);
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card, TAVREL_TEST_WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(card.plotArea().width() > 0 && card.plotArea().right() < card.width(), 20000);
    card.setSelection(now - 60);
    QVERIFY(card.detail()->isVisible());
    QCOMPARE(card.detail()->width(), detail ? detail : UsageActivityCard::detailWidth(card.plotArea().width()));
    for (const auto &[plot, box] : {std::pair{150.0, 180}, {196.0, 180}, {200.0, 184}, {266.0, 250}, {900.0, 250}})
        QCOMPARE(UsageActivityCard::detailWidth(plot), box);
    const QRectF plot = card.plotArea();
    QVERIFY(qAbs(QRectF(card.detail()->geometry()).center().x() - plot.center().x()) <= 1);
    QVERIFY(qAbs(QRectF(card.detail()->geometry()).center().y() - (plot.top() + 72)) <= 1);
}

void UsageDashboardViewTest::narrowCardMovesControlsUnderTitle()
{
    UsageActivityCard card;
    card.resize(900, 400);
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card, TAVREL_TEST_WAIT_MS));
    QVERIFY(card.controlsBeside());
    card.resize(300, 400);
    QTRY_VERIFY_WITH_TIMEOUT(!card.controlsBeside(), 20000);
    card.resize(900, 400);
    QTRY_VERIFY_WITH_TIMEOUT(card.controlsBeside(), 20000);
}

void UsageDashboardViewTest::cardPaintsAlikeInParts_data()
{
    // Parts as the pointer repaints them (the rule's strips, the detail's
    // box) and parts over the rounded corners, in a tall card and a short.
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRegion>("part");
    QTest::newRow("two strips") << QSize(700, 300) << QRegion(120, 40, 4, 184) + QRegion(361, 40, 4, 184);
    QTest::newRow("detail's box") << QSize(700, 300) << QRegion(200, 60, 250, 131);
    QTest::newRow("over a corner") << QSize(700, 300) << QRegion(0, 0, 60, 150) + QRegion(650, 270, 50, 30);
    QTest::newRow("right edge, whole height") << QSize(700, 300) << QRegion(690, 0, 10, 300);
    QTest::newRow("short card") << QSize(300, 30) << QRegion(5, 0, 290, 30);
}

void UsageDashboardViewTest::cardPaintsAlikeInParts()
{
    // A card, painted whole or repainted in parts, shows the palette's card
    // colour over a rounded rectangle, as a curve filled whole gives it.
    QFETCH(QSize, size);
    QFETCH(QRegion, part);
    UsageCardFrame card(18, 0.2);
    card.resize(size);
    const QColor under(0x80, 0x90, 0xa0);
    const auto blank = [&] {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(under);
        return image;
    };
    QImage rounded = blank();
    {
        QPainter painter(&rounded);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(card.rect()), 18, 18);
        painter.fillPath(path, TavrelPalette::card(TavrelPalette::schemeOf(card.palette()), 0.2));
    }
    QImage whole = blank();
    card.render(&whole, QPoint(), QRegion(card.rect()), QWidget::RenderFlags());
    QCOMPARE(whole, rounded);
    // The top-left pixel pins where the parts land in the picture.
    const QRegion painted = part + QRegion(0, 0, 1, 1);
    QImage inParts = blank();
    card.render(&inParts, QPoint(), painted, QWidget::RenderFlags());
    QImage expected = blank();
    QPainter painter(&expected);
    painter.setClipRegion(painted);
    painter.drawImage(QPoint(), rounded);
    painter.end();
    QCOMPARE(inParts, expected);
    QCOMPARE(whole.pixelColor(0, 0), under);
    QVERIFY(whole.pixelColor(size.width() / 2, size.height() / 2) != under);
}

void UsageDashboardViewTest::modelCard_data()
{
    QTest::addColumn<int>("models");
    QTest::newRow("six") << 6;
    QTest::newRow("seven") << 7;
}

void UsageDashboardViewTest::modelCard()
{
    QFETCH(int, models);
    QList<UsageEvent> events;
    for (int i = 0; i < models; ++i)
        for (int j = 0; j <= models - i; ++j)
            events << call(now - 60 - i * 60 - j, QStringLiteral("gpt"), QStringLiteral("model-%1").arg(i));
    const auto view = make(events);
    UsageModelCard *card = view->modelCard();
    QAbstractButton *toggle = card->toggle();
    QCOMPARE(card->rowCount(), 6);
    QCOMPARE(toggle->isVisibleTo(card), models > 6);
    if (models == 6)
        return;
    QCOMPARE(toggle->text(), QStringLiteral("Tout afficher"));
    toggle->click();
    QCOMPARE(card->rowCount(), 7);
    QCOMPARE(toggle->text(), QStringLiteral("Réduire"));
    view->setPeriod(30);
    QCOMPARE(card->rowCount(), 7);
    toggle->click();
    QCOMPARE(card->rowCount(), 6);
    QCOMPARE(card->findChildren<QLabel *>(QStringLiteral("modelName")).first()->text(), QStringLiteral("model-0"));
}

void UsageDashboardViewTest::modelCardNames()
{
    const auto single = make({call(now - 60, QStringLiteral("mystery"), QStringLiteral("m"))});
    UsageModelCard *card = single->modelCard();
    QCOMPARE(labelText(*card, "modelEngine"), QStringLiteral("mystery"));
    QCOMPARE(labelText(*card, "modelTokens"), QStringLiteral("— tokens rapportés"));
    auto *bar = card->findChild<QProgressBar *>(QStringLiteral("modelShare"));
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(bar->toolTip(), QStringLiteral("1 appels · — tokens rapportés"));

    const auto local = make({call(now - 60, QStringLiteral("apple"), QStringLiteral("Apple"), 3, 4),
                             call(now - 70, QStringLiteral("gpt"), QStringLiteral("<b>x</b>"))});
    const QList<QLabel *> names = local->modelCard()->findChildren<QLabel *>(QStringLiteral("modelName"));
    QCOMPARE(names.first()->text(), QStringLiteral("Modèle local"));
    QCOMPARE(labelText(*local->modelCard(), "modelEngine"), QStringLiteral("Local"));
    QCOMPARE(names.last()->text(), QStringLiteral("<b>x</b>"));
    QCOMPARE(names.last()->textFormat(), Qt::PlainText);
    const auto *half = local->modelCard()->findChild<QProgressBar *>(QStringLiteral("modelShare"));
    QCOMPARE(half->value(), 500);
}

namespace {

// What a model card shows, row by row in its order, as its children hold it.
QStringList modelRows(const UsageModelCard &card)
{
    QStringList rows;
    for (const QWidget *row : card.findChildren<QWidget *>(QStringLiteral("modelRow"))) {
        const auto *share = row->findChild<QProgressBar *>(QStringLiteral("modelShare"));
        const auto *mark = row->findChild<EngineMark *>();
        rows << QStringList{row->isVisibleTo(&card) ? QStringLiteral("shown") : QStringLiteral("hidden"),
                            mark ? mark->engine() : QString(),
                            labelText(*row, "modelName"),
                            labelText(*row, "modelCalls"),
                            labelText(*row, "modelEngine"),
                            labelText(*row, "modelTokens"),
                            share ? QString::number(share->value()) + QLatin1Char(' ') + share->toolTip() : QString()}
                    .join(QLatin1Char('|'));
    }
    return rows;
}

QList<UsageModelTotal> totals(const QString &spec)
{
    // "engine/model:calls" separated by spaces; tokens are ten per call.
    QList<UsageModelTotal> list;
    for (const QString &item : spec.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(QRegularExpression(QStringLiteral("[/:]")));
        list.append(UsageModelTotal{parts[0], parts[1], parts[2].toLongLong(), parts[2].toLongLong() * 10});
    }
    return list;
}

} // namespace

void UsageDashboardViewTest::modelRowsFollowTheirModels_data()
{
    // Successive model lists given to one card, with whether all are shown.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<bool>>("all");
    QTest::newRow("more models") << QStringList{QStringLiteral("gpt/a:5 claude/b:3"),
                                                QStringLiteral("gpt/a:6 claude/b:3 gemini/c:2 mystery/d:1")}
                                 << QList<bool>{false, false};
    QTest::newRow("fewer models") << QStringList{QStringLiteral("gpt/a:6 claude/b:3 gemini/c:2 mystery/d:1"),
                                                 QStringLiteral("gemini/c:9")}
                                  << QList<bool>{false, false};
    QTest::newRow("other models") << QStringList{QStringLiteral("gpt/a:5 claude/b:3"),
                                                 QStringLiteral("apple/Apple:4 gemini/c:2")}
                                  << QList<bool>{false, false};
    QTest::newRow("none between") << QStringList{QStringLiteral("gpt/a:5 claude/b:3"), QString(),
                                                 QStringLiteral("claude/b:7 gpt/a:1 gemini/c:1")}
                                  << QList<bool>{false, false, false};
    QTest::newRow("all, then six")
        << QStringList{QStringLiteral("gpt/a:8 gpt/b:7 gpt/c:6 claude/d:5 claude/e:4 gemini/f:3 gemini/g:2 gpt/h:1"),
                       QStringLiteral("gpt/a:8 gpt/b:7 gpt/c:6 claude/d:5 claude/e:4 gemini/f:3 gemini/g:2 gpt/h:1"),
                       QStringLiteral("gpt/a:9 gpt/b:7 gpt/c:6 claude/d:5 claude/e:4 gemini/f:3 gemini/g:2 gpt/h:1")}
        << QList<bool>{false, true, false};
}

void UsageDashboardViewTest::modelRowsFollowTheirModels()
{
    // A card given one list after another shows what a card given only the
    // last one shows: the rows it keeps take the new models' names, marks
    // and figures, and no row of an earlier list stays among its children.
    QFETCH(QStringList, steps);
    QFETCH(QList<bool>, all);
    const auto number = [](std::optional<qint64> value) { return UsageDashboardView::number(value); };
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *kept = new UsageModelCard;
    auto *fresh = new UsageModelCard;
    column->addWidget(kept);
    column->addWidget(fresh);
    window.resize(700, 1600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const QList<UsageModelTotal> models = totals(steps[i]);
        qint64 calls = 0;
        for (const UsageModelTotal &total : models)
            calls += total.calls;
        kept->setModels(models, calls, all[i], number);
        delete fresh;
        fresh = new UsageModelCard;
        column->addWidget(fresh);
        fresh->setModels(models, calls, all[i], number);
        // Rows given to a card on screen show as the event loop turns.
        QCoreApplication::processEvents();
        QCOMPARE(modelRows(*kept), modelRows(*fresh));
        QCOMPARE(kept->rowCount(), fresh->rowCount());
        QCOMPARE(kept->toggle()->isVisibleTo(kept), fresh->toggle()->isVisibleTo(fresh));
        QCOMPARE(kept->toggle()->text(), fresh->toggle()->text());
        // The rows are laid out in the list's order, whole.
        const QList<QWidget *> rows = kept->findChildren<QWidget *>(QStringLiteral("modelRow"));
        for (qsizetype row = 1; row < rows.size(); ++row)
            QVERIFY(rows[row]->geometry().top() >= rows[row - 1]->geometry().bottom());
        for (const QWidget *row : rows)
            QVERIFY(row->height() >= row->minimumSizeHint().height());
    }
}

void UsageDashboardViewTest::togglePlacesNoRowAgain_data()
{
    // The shown six keep their figures and shares; only the count of models
    // crosses the collapsed card's limit.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    const QString six =
        QStringLiteral("gpt/a:60000 gpt/b:50000 gpt/c:40000 claude/d:30000 claude/e:20000 gemini/f:10000");
    QTest::newRow("a seventh model") << six << six + QStringLiteral(" mystery/g:1");
    QTest::newRow("back to six") << six + QStringLiteral(" mystery/g:1") << six;
}

void UsageDashboardViewTest::togglePlacesNoRowAgain()
{
    // The button that shows every model appears or goes beside the title
    // alone: the rows stay where they are and are not drawn again, a whole
    // card's drawing for the first call of a new model.
    QFETCH(QString, before);
    QFETCH(QString, after);
    const auto number = [](std::optional<qint64> value) { return UsageDashboardView::number(value); };
    const auto callsOf = [](const QList<UsageModelTotal> &models) {
        qint64 calls = 0;
        for (const UsageModelTotal &total : models)
            calls += total.calls;
        return calls;
    };
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *card = new UsageModelCard;
    column->addWidget(card);
    column->addStretch();
    window.resize(700, 1200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    const QList<UsageModelTotal> first = totals(before);
    {
        const Paints firstPaints(card);
        card->setModels(first, callsOf(first), false, number);
        QTRY_VERIFY_WITH_TIMEOUT(firstPaints.count > 0, 20000);
    }
    // Rows measure their wrapped names once placed: the card takes its
    // final height a turn later and draws it; and the window alone, the
    // first in its process, is drawn whole once more some tens of
    // milliseconds after its first paints. Settled once the window, the card
    // and its rows have had no paint for a while.
    std::vector<std::unique_ptr<Paints>> settling;
    settling.push_back(std::make_unique<Paints>(&window));
    settling.push_back(std::make_unique<Paints>(card));
    for (QWidget *row : card->findChildren<QWidget *>(QStringLiteral("modelRow")))
        settling.push_back(std::make_unique<Paints>(row));
    int lastPaints = -1;
    QElapsedTimer sincePaint;
    const auto settled = [&] {
        int painted = 0;
        for (const auto &each : settling)
            painted += each->count;
        if (painted != lastPaints)
            sincePaint.start();
        lastPaints = painted;
        return sincePaint.elapsed() >= 300 && card->height() == card->sizeHint().height();
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
    const QList<QWidget *> rows = card->findChildren<QWidget *>(QStringLiteral("modelRow"));
    QCOMPARE(rows.size(), 6);
    QVERIFY(rows.last()->isVisible());
    const bool shown = card->toggle()->isVisible();
    QList<QRect> places;
    std::vector<std::unique_ptr<Paints>> paints;
    for (QWidget *row : rows) {
        places << row->geometry();
        paints.push_back(std::make_unique<Paints>(row));
    }
    // The card beneath the button is drawn again whether it comes or goes;
    // rows drawn again would be drawn in the same pass.
    const Paints cardPaints(card);
    const QList<UsageModelTotal> next = totals(after);
    card->setModels(next, callsOf(next), false, number);
    QCOMPARE(card->toggle()->isVisibleTo(card), !shown);
    QTRY_VERIFY_WITH_TIMEOUT(cardPaints.count > 0, 20000);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        QCOMPARE(rows[i]->geometry(), places[i]);
        QCOMPARE(paints[size_t(i)]->count, 0);
    }
}

void UsageDashboardViewTest::modelShareIsDrawnAgain()
{
    // A call that changes a model's share draws its bar again on screen.
    const auto view = make({call(now - 60, QStringLiteral("gpt"), QStringLiteral("a")),
                            call(now - 70, QStringLiteral("claude"), QStringLiteral("b"))});
    auto *bar = view->modelCard()->findChild<QProgressBar *>(QStringLiteral("modelShare"));
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), 20000);
    QCoreApplication::processEvents();
    const Paints paints(bar);
    view->appendEvents({call(now - 50, QStringLiteral("gpt"), QStringLiteral("a"))}, std::nullopt);
    QCOMPARE(bar->value(), 667);
    QTRY_VERIFY_WITH_TIMEOUT(paints.count > 0, 20000);
}

void UsageDashboardViewTest::modelShareFillsItsShare()
{
    // The bar fills its model's share of its width in teal, over a track
    // that shows the rest.
    const auto view = make({call(now - 60, QStringLiteral("gpt"), QStringLiteral("a"))});
    auto *bar = view->modelCard()->findChild<QProgressBar *>(QStringLiteral("modelShare"));
    QVERIFY(bar);
    bar->resize(400, bar->height());
    const int middle = bar->height() / 2;
    // Under the bar, the ground it is grabbed on.
    const QColor ground = bar->palette().color(QPalette::Window);
    for (const int share : {0, 1000, 250, 731}) {
        bar->setValue(share);
        const QImage drawn = bar->grab().toImage();
        const qreal ratio = drawn.devicePixelRatio();
        const int wide = drawn.width();
        int filled = 0;
        for (int x = 0; x < wide; ++x) {
            const QColor colour = drawn.pixelColor(x, int(middle * ratio));
            const auto near = [&](const QColor &other) {
                return std::abs(colour.red() - other.red()) + std::abs(colour.green() - other.green()) +
                           std::abs(colour.blue() - other.blue()) <
                       24;
            };
            if (near(UsageColors::teal()))
                ++filled;
            else if (x > 3 && x < wide - 4)
                QVERIFY2(!near(ground), qPrintable(QStringLiteral("%1 at %2").arg(share).arg(x)));
        }
        QVERIFY2(std::abs(filled - wide * share / 1000) <= 3,
                 qPrintable(QStringLiteral("%1: %2 of %3 columns filled").arg(share).arg(filled).arg(wide)));
    }
}

void UsageDashboardViewTest::appendWhilePageIsOpen()
{
    WidgetTimelines::setCurrent(std::make_shared<RecordingWidgetTimelines>());
    ZefraWidgets::resetForTesting();
    UsageJournal::resetSharedForTesting();
    {
        UsageStatisticsView page;
        page.resize(900, 1200);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page, TAVREL_TEST_WAIT_MS));
        QCOMPARE(page.dashboard()->tiles()->values().first(), QStringLiteral("0"));
        page.dashboard()->setPeriod(30);
        UsageJournal::shared().append(call(RecordDate::now(), QStringLiteral("gpt"), QStringLiteral("m"), 4, 5));
        QTRY_COMPARE_WITH_TIMEOUT(page.dashboard()->tiles()->values().first(), QStringLiteral("1"), 20000);
        QCOMPARE(page.dashboard()->period(), 30);
        QVERIFY(page.dashboard()->findChild<QWidget *>(QStringLiteral("activityCard"))->isVisible());
    }
    UsageJournal::resetSharedForTesting();
    ZefraWidgets::resetForTesting();
    WidgetTimelines::setCurrent(nullptr);
}

void UsageDashboardViewTest::pageDrawsOnlyFontsLoadedAhead()
{
    // The application loads the page's fonts while it idles, so that its
    // first opening loads none: a font the page draws in that the list
    // misses is loaded as the page opens again.
    const TempXdg xdg;
    UsageJournal journal(xdg.root() + QStringLiteral("/usage.json"));
    QTRY_VERIFY_WITH_TIMEOUT(journal.isLoaded(), 20000);
    const double now = RecordDate::now();
    for (int day = 1; day < 20; ++day) {
        journal.append(
            call(now - 86400 * day, QStringLiteral("gpt"), QStringLiteral("m%1").arg(day % 3), 40 * day, 7 * day, 1.5));
        journal.append(call(now - 86400 * day - 60, QStringLiteral("claude"), QStringLiteral("c"), 9, 3, 2.0));
    }
    UsageStatisticsView page(&journal);
    page.resize(900, 1200);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, TAVREL_TEST_WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(!page.isLoading() && !page.isCounting(), 20000);
    UsageActivityCard *card = page.dashboard()->activityCard();
    card->pointerAt(card->barCentre(3));
    QVERIFY(card->detail()->isVisible());

    // The application's own font too: the main window drew only its own
    // texts' glyphs in it, where the page writes figures.
    QSet<QString> ahead;
    for (const QFont &font : UsageStatisticsView::fonts())
        ahead.insert(font.toString());
    QStringList missed;
    const auto check = [&](const QFont &font, const QString &what) {
        if (!ahead.contains(font.toString()))
            missed << QStringLiteral("%1 (%2)").arg(what, font.toString());
    };
    for (QWidget *widget : page.findChildren<QWidget *>()) {
        const auto *label = qobject_cast<QLabel *>(widget);
        const auto *button = qobject_cast<QAbstractButton *>(widget);
        const bool writes = (label && !label->text().isEmpty()) || (button && !button->text().isEmpty()) ||
                            qobject_cast<QComboBox *>(widget) || widget == card->detail();
        if (writes && widget->isVisibleTo(&page))
            check(widget->font(), widget->objectName().isEmpty()
                                      ? QString::fromLatin1(widget->metaObject()->className())
                                      : widget->objectName());
    }
    check(UsageBucketDetail::dateFontOf(card->detail()->font()), QStringLiteral("bucket detail's date"));
    QVERIFY2(missed.isEmpty(), qPrintable(missed.join(QStringLiteral("; "))));
}

void UsageDashboardViewTest::appendsShowWhatAFreshPageShows()
{
    // The page counts appended calls on their own: it must show what a page
    // given every event at once shows, for every measure, through a change
    // that replaces the journal's events too.
    const TempXdg xdg;
    UsageJournal journal(xdg.root() + QStringLiteral("/usage.json"));
    QTRY_VERIFY_WITH_TIMEOUT(journal.isLoaded(), 20000);
    const double start = RecordDate::now();
    journal.append(call(start - 86400 * 3, QStringLiteral("gpt"), QStringLiteral("m"), 4, 5, 2.0));
    journal.append(call(start - 86400 * 40, QStringLiteral("gpt"), QStringLiteral("m"), 1, 1, 1.0));
    UsageStatisticsView page(&journal);
    page.resize(900, 1200);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, TAVREL_TEST_WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(!page.isLoading(), 20000);
    UsageDashboardView *shown = page.dashboard();
    shown->setPeriod(30);
    // Other choices are counted on the page's worker.
    QTRY_VERIFY_WITH_TIMEOUT(!page.isCounting(), 20000);
    const auto compare = [&](const char *step) {
        // The measure shown first, as the change left it, then the other.
        const QString current = shown->metric();
        const QString other = current == QLatin1String("calls") ? QStringLiteral("tokens") : QStringLiteral("calls");
        for (const QString &metric : {current, other}) {
            shown->setMetric(metric);
            if (!showsWhatAFreshPageShows(*shown, journal, QStringLiteral("%1 %2").arg(QLatin1String(step), metric)))
                return false;
        }
        return true;
    };
    QVERIFY(compare("before"));

    const QList<UsageEvent> calls{
        call(RecordDate::now(), QStringLiteral("gpt"), QStringLiteral("m"), 10, 20, 3.0),
        call(RecordDate::now(), QStringLiteral("claude"), QStringLiteral("opus"), std::nullopt, 7, 1.0, false),
        call(RecordDate::now() - 86400 * 35, QStringLiteral("gemini"), QStringLiteral("pro"), 1, 2)};
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const UsageEvent &event = calls[i];
        // Each measure in turn is the one shown when a call comes.
        shown->setMetric(i % 2 ? QStringLiteral("tokens") : QStringLiteral("calls"));
        journal.append(event);
        QTRY_COMPARE_WITH_TIMEOUT(shown->summary().calls() + shown->summary().previousCalls,
                                  UsageDashboard::make(journal.events(), 30).calls() +
                                      UsageDashboard::make(journal.events(), 30).previousCalls,
                                  20000);
        QVERIFY(compare("append"));
    }
    // A merge may bring older events among the others: the page counts
    // again from all of them.
    journal.merge({call(start - 86400 * 10, QStringLiteral("gpt"), QStringLiteral("m"), 100, 200, 4.0)});
    QTRY_COMPARE_WITH_TIMEOUT(shown->summary().calls(), UsageDashboard::make(journal.events(), 30).calls(), 20000);
    QVERIFY(compare("merge"));
    journal.append(call(RecordDate::now(), QStringLiteral("deepseek"), QStringLiteral("r"), 1, 1));
    QTRY_COMPARE_WITH_TIMEOUT(shown->summary().calls(), UsageDashboard::make(journal.events(), 30).calls(), 20000);
    QVERIFY(compare("append after the merge"));
    // Other filters count again, then appends go on from there.
    shown->setPeriod(7);
    shown->setProvider(QStringLiteral("gpt"));
    QTRY_VERIFY_WITH_TIMEOUT(!page.isCounting(), 20000);
    QVERIFY(compare("filters"));
    journal.append(call(RecordDate::now(), QStringLiteral("gpt"), QStringLiteral("m"), 5, 5, 1.5));
    journal.append(call(RecordDate::now(), QStringLiteral("claude"), QStringLiteral("opus"), 9, 9));
    QTRY_COMPARE_WITH_TIMEOUT(shown->summary().calls(),
                              UsageDashboard::make(journal.events(), 7, QStringLiteral("gpt")).calls(), 20000);
    QVERIFY(compare("filters, append"));
    journal.flush();
}

void UsageDashboardViewTest::pageWaitsForTheJournal()
{
    // A journal whose file is still being read shows the loading line, not
    // a page of zeros, and then its events.
    const TempXdg xdg;
    const QString file = xdg.root() + QStringLiteral("/usage.json");
    QJsonArray array;
    for (int i = 0; i < 3; ++i)
        array.append(call(RecordDate::now() - i * 3600, QStringLiteral("gpt"), QStringLiteral("m"), 4, 5).toJson());
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
    out.close();

    auto gate = std::make_shared<QSemaphore>(0);
    UsageJournal::setLoadGateForTesting([gate] { gate->acquire(); });
    UsageJournal journal(file);
    UsageJournal::setLoadGateForTesting({});
    // A failed check must not leave the read held: the journal, ended first,
    // would wait for it for good.
    const auto ungate = qScopeGuard([gate] { gate->release(1000); });
    UsageStatisticsView page(&journal);
    page.resize(900, 1200);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, TAVREL_TEST_WAIT_MS));
    QVERIFY(page.isLoading());
    QVERIFY(!page.dashboard()->isVisible());
    gate->release();
    QTRY_VERIFY_WITH_TIMEOUT(!page.isLoading(), 20000);
    QVERIFY(page.dashboard()->isVisible());
    QCOMPARE(page.dashboard()->tiles()->values().first(), QStringLiteral("3"));
}

namespace {

// Notes what the dashboard holds at the moment it shows.
class ShownFigures : public QObject {
public:
    explicit ShownFigures(UsageDashboardView *dashboard) : m_dashboard(dashboard)
    {
        dashboard->installEventFilter(this);
    }
    QStringList tiles;
    int models = -1;
    bool loading = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_dashboard && event->type() == QEvent::Show && models < 0) {
            tiles = m_dashboard->tiles()->values();
            models = m_dashboard->modelCard()->rowCount();
            loading = m_dashboard->parentWidget()->findChild<QLabel *>(QStringLiteral("usageLoading"))->isVisible();
        }
        return false;
    }

private:
    UsageDashboardView *m_dashboard;
};

} // namespace

void UsageDashboardViewTest::pageShowsWithItsFigures()
{
    // The page shows once, with the figures of the journal and the cards
    // that hold them, never a page of zeros first.
    const TempXdg xdg;
    const QString file = xdg.root() + QStringLiteral("/usage.json");
    QJsonArray array;
    for (int i = 0; i < 3; ++i)
        array.append(call(RecordDate::now() - i * 3600, QString::fromLatin1(i ? "gpt" : "claude"),
                          QStringLiteral("m%1").arg(i), 4, 5)
                         .toJson());
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
    out.close();
    UsageJournal journal(file);
    UsageStatisticsView page(&journal);
    ShownFigures shown(page.dashboard());
    page.resize(900, 1200);
    page.show();
    QTRY_VERIFY_WITH_TIMEOUT(!page.isLoading(), 20000);
    QVERIFY(page.dashboard()->isVisible());
    QCOMPARE(shown.tiles.value(0), QStringLiteral("3"));
    QCOMPARE(shown.tiles, page.dashboard()->tiles()->values());
    QCOMPARE(shown.models, 3);
    QVERIFY(!shown.loading);
}

namespace {

// Holds the page's counts on their worker until released, so that they
// wait while the event loop goes on.
class HeldCounts {
public:
    HeldCounts()
    {
        UsageStatisticsView::setCountGateForTesting([gate = m_gate] { gate->acquire(); });
    }
    ~HeldCounts()
    {
        UsageStatisticsView::setCountGateForTesting({});
        release();
    }
    // Lets every count held, and any later one, go.
    void release() { m_gate->release(1000); }

private:
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>(0);
};

// A few months of calls across engines, oldest first.
QList<UsageEvent> months()
{
    const QStringList engines{"gpt", "claude", "gemini"};
    QList<UsageEvent> events;
    const double start = RecordDate::now() - 86400 * 120;
    for (int i = 0; i < 400; ++i) {
        events.append(call(start + i * 25000.0, engines[i % 3], QStringLiteral("m%1").arg(i % 4), 10 + i, 20 + i,
                           1.0 + i % 7, i % 11 != 0));
    }
    return events;
}

// A journal holding a few months of calls, written out as the test ends.
struct FilledJournal {
    TempXdg xdg;
    UsageJournal journal{xdg.root() + QStringLiteral("/usage.json")};

    // False if the journal was never read.
    bool fill()
    {
        if (!QTest::qWaitFor([this] { return journal.isLoaded(); }, 20000))
            return false;
        journal.merge(months());
        return true;
    }
    ~FilledJournal() { journal.flush(); }
};

// The statistics page of `journal` on screen; null if it never showed.
std::unique_ptr<UsageStatisticsView> shownPage(UsageJournal &journal)
{
    auto page = std::make_unique<UsageStatisticsView>(&journal);
    page->resize(900, 1200);
    page->show();
    if (!QTest::qWaitForWindowExposed(page.get(), TAVREL_TEST_WAIT_MS))
        return nullptr;
    return page;
}

} // namespace

void UsageDashboardViewTest::pageShowsItsNotices_data()
{
    QTest::addColumn<QList<UsageEvent>>("events");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("replaced");
    QTest::newRow("no call") << QList<UsageEvent>{} << QStringLiteral("usagePlaceholder")
                             << QStringLiteral("activityCard");
    QTest::newRow("no token reported") << QList<UsageEvent>{call(RecordDate::now() - 60, QStringLiteral("gpt"),
                                                                 QStringLiteral("m"), std::nullopt, std::nullopt)}
                                       << QStringLiteral("tokensNotice") << QStringLiteral("activityChart");
}

void UsageDashboardViewTest::pageShowsItsNotices()
{
    // The page opens without the placeholder of a period without calls,
    // made when it first shows: it still shows, as the tokens notice does,
    // in place of what it stands for, and goes when calls come.
    QFETCH(QList<UsageEvent>, events);
    QFETCH(QString, notice);
    QFETCH(QString, replaced);
    const TempXdg xdg;
    UsageJournal journal(xdg.root() + QStringLiteral("/usage.json"));
    QTRY_VERIFY_WITH_TIMEOUT(journal.isLoaded(), 20000);
    for (const UsageEvent &event : events)
        journal.append(event);
    const auto page = shownPage(journal);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isLoading(), 20000);
    const auto visible = [&](const QString &name) {
        const auto *widget = page->findChild<QWidget *>(name);
        return widget && widget->isVisible();
    };
    QVERIFY(visible(notice));
    QVERIFY(!visible(replaced));
    const QRect shownAt = page->findChild<QWidget *>(notice)->geometry();
    QVERIFY(!shownAt.isEmpty());
    journal.append(call(RecordDate::now(), QStringLiteral("gpt"), QStringLiteral("m"), 4, 5));
    QTRY_VERIFY_WITH_TIMEOUT(visible(replaced), 20000);
    QVERIFY(!visible(notice));
}

void UsageDashboardViewTest::pageLaidOutAheadAtItsShownWidth()
{
    // A page taller than its window is laid out ahead beside its scroll
    // bar: the chart, laid out while the count is held, keeps its width as
    // the page shows, rather than being laid out and drawn again.
    FilledJournal filled;
    QVERIFY(filled.fill());
    HeldCounts held;
    auto page = std::make_unique<UsageStatisticsView>(&filled.journal);
    page->resize(900, 500);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get(), TAVREL_TEST_WAIT_MS));
    UsageDashboardView *dashboard = page->dashboard();
    QTRY_VERIFY_WITH_TIMEOUT(dashboard->isBuilt(), 20000);
    // The page lays itself out in the call it queued once built.
    QCoreApplication::sendPostedEvents(page.get(), QEvent::MetaCall);
    QVERIFY(page->isLoading());
    UsageActivityCard *card = dashboard->activityCard();
    const int ahead = card->chartView()->width();
    QVERIFY(ahead > 0);
    held.release();
    QTRY_VERIFY_WITH_TIMEOUT(!page->isLoading(), 20000);
    // Drawn once shown, with what the showing laid out.
    QTRY_VERIFY_WITH_TIMEOUT(card->selectionPrepared(), 20000);
    QVERIFY(dashboard->scrollArea()->verticalScrollBar()->isVisible());
    QCOMPARE(card->chartView()->width(), ahead);
}

void UsageDashboardViewTest::chartWithBarsLaidOutAtItsShownWidthOnly()
{
    // Each layout of a chart holding bars places its axes' texts and every
    // bar: while the page is made and laid out ahead, the chart takes its
    // bars only at the width it shows with, not at the widths the hidden
    // page passes through first.
    FilledJournal filled;
    QVERIFY(filled.fill());
    HeldCounts held;
    auto page = std::make_unique<UsageStatisticsView>(&filled.journal);
    page->resize(900, 500);
    UsageActivityCard *card = page->dashboard()->activityCard();
    // The chart sets its scene to its size at each layout: a layout holding
    // bars at another width would show here.
    QGraphicsScene *chart = card->chartView()->scene();
    QList<double> widths;
    QObject::connect(chart, &QGraphicsScene::sceneRectChanged, chart, [&](const QRectF &laidOut) {
        if (card->seriesCount() > 0)
            widths.append(laidOut.width());
    });
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get(), TAVREL_TEST_WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(page->dashboard()->isBuilt(), 20000);
    held.release();
    QTRY_VERIFY_WITH_TIMEOUT(!page->isLoading(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(card->selectionPrepared(), 20000);
    for (const double width : std::as_const(widths))
        QCOMPARE(width, double(card->chartView()->width()));
    // Its bars span the width it shows with.
    QVERIFY(card->plotArea().right() > card->chartView()->width() - 4);
}

void UsageDashboardViewTest::yearIsCountedOffTheInterfaceThread()
{
    // While its count is held, the page opens and the event loop turns,
    // but the figures wait: they are counted on a worker, then shown as a
    // count on this thread shows them.
    FilledJournal filled;
    QVERIFY(filled.fill());
    UsageJournal &journal = filled.journal;
    HeldCounts held;
    const auto page = shownPage(journal);
    QVERIFY(page);
    bool turned = false;
    QTimer::singleShot(0, page.get(), [&turned] { turned = true; });
    QTRY_VERIFY_WITH_TIMEOUT(turned, 20000);
    // Every part of the page is made meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(page->dashboard()->isBuilt(), 20000);
    QVERIFY(page->isLoading());
    QVERIFY(!page->dashboard()->isVisible());
    held.release();
    QTRY_VERIFY_WITH_TIMEOUT(!page->isLoading(), 20000);
    QVERIFY(page->dashboard()->isVisible());
    QCOMPARE(page->dashboard()->summary().calls(), UsageDashboard::make(journal.events(), 7).calls());
    QVERIFY(showsWhatAFreshPageShows(*page->dashboard(), journal));
}

void UsageDashboardViewTest::changesDuringTheCountAreShown_data()
{
    // An append is counted on top of the worker's count; a merge replaces
    // the events the worker counts from.
    QTest::addColumn<bool>("appended");
    QTest::addColumn<bool>("merged");
    QTest::newRow("append") << true << false;
    QTest::newRow("merge") << false << true;
    QTest::newRow("merge, then append") << true << true;
}

void UsageDashboardViewTest::changesDuringTheCountAreShown()
{
    QFETCH(bool, appended);
    QFETCH(bool, merged);
    FilledJournal filled;
    QVERIFY(filled.fill());
    UsageJournal &journal = filled.journal;
    HeldCounts held;
    const auto page = shownPage(journal);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(page->dashboard()->isBuilt(), 20000);
    QVERIFY(page->isLoading());
    if (merged) {
        journal.merge(
            {call(RecordDate::now() - 86400 * 2, QStringLiteral("deepseek"), QStringLiteral("r"), 100, 200, 4.0),
             call(RecordDate::now() - 86400 * 200, QStringLiteral("gpt"), QStringLiteral("old"), 1, 1)});
    }
    if (appended) {
        journal.append(call(RecordDate::now(), QStringLiteral("claude"), QStringLiteral("opus"), 7, 9, 2.5));
        journal.append(call(RecordDate::now(), QStringLiteral("deepseek"), QStringLiteral("chat"), std::nullopt, 3));
    }
    // The events went on changing after the page was asked for them.
    QVERIFY(page->isLoading());
    held.release();
    QTRY_VERIFY_WITH_TIMEOUT(!page->isLoading(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(page->dashboard()->summary().calls(), UsageDashboard::make(journal.events(), 7).calls(),
                              20000);
    QVERIFY(showsWhatAFreshPageShows(*page->dashboard(), journal));
    page->dashboard()->setPeriod(90);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isCounting(), 20000);
    QVERIFY(showsWhatAFreshPageShows(*page->dashboard(), journal));
}

void UsageDashboardViewTest::appendDuringTheCountCopiesNoEvent()
{
    // The page's worker holds the journal's events while it counts them: an
    // answer that comes meanwhile leaves every one where it is (copying
    // them would hold this thread for the whole list), and is shown once
    // the count is.
    FilledJournal filled;
    QVERIFY(filled.fill());
    UsageJournal &journal = filled.journal;
    HeldCounts held;
    const auto page = shownPage(journal);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(page->isCounting() && page->dashboard()->isBuilt(), 20000);
    QList<const UsageEvent *> places;
    for (const UsageEvent &event : journal.events())
        places.append(&event);
    const UsageEvent answer = call(RecordDate::now(), QStringLiteral("deepseek"), QStringLiteral("chat"), 7, 9, 2.5);
    journal.append(answer);
    QCOMPARE(journal.events().size(), places.size() + 1);
    qsizetype moved = 0;
    for (qsizetype i = 0; i < places.size(); ++i)
        moved += &journal.events().at(i) != places.at(i) ? 1 : 0;
    QCOMPARE(moved, 0);
    QVERIFY(page->isLoading());
    held.release();
    QTRY_VERIFY_WITH_TIMEOUT(!page->isLoading() && !page->isCounting(), 20000);
    QCOMPARE(page->dashboard()->summary().calls(), UsageDashboard::make(journal.events(), 7).calls());
    QVERIFY(page->dashboard()->engines().contains(QStringLiteral("deepseek")));
    QVERIFY(showsWhatAFreshPageShows(*page->dashboard(), journal));
}

void UsageDashboardViewTest::shownCountIsHeldOnce_data()
{
    QTest::addColumn<int>("period");
    QTest::newRow("opening") << 7;
    QTest::newRow("other period") << 90;
}

void UsageDashboardViewTest::shownCountIsHeldOnce()
{
    // The page alone holds the period's events it shows: a second holder
    // would keep them in memory, and the first call counted after the
    // count would copy them all on this thread before adding itself.
    QFETCH(int, period);
    FilledJournal filled;
    QVERIFY(filled.fill());
    UsageJournal &journal = filled.journal;
    const auto page = shownPage(journal);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isLoading() && !page->isCounting(), 20000);
    UsageDashboardView *shown = page->dashboard();
    shown->setPeriod(period);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isCounting(), 20000);
    QCOMPARE(shown->period(), period);
    QVERIFY(!shown->summary().events.isEmpty());
    QVERIFY(shown->summary().events.isDetached());
    QVERIFY(shown->summary().days.isDetached());
    const auto calls = shown->summary().calls();
    journal.append(call(RecordDate::now(), QStringLiteral("claude"), QStringLiteral("opus"), 7, 9, 2.5));
    QTRY_COMPARE_WITH_TIMEOUT(shown->summary().calls(), calls + 1, 20000);
    QVERIFY(showsWhatAFreshPageShows(*shown, journal));
}

void UsageDashboardViewTest::choicesAreCountedOffTheInterfaceThread_data()
{
    // The choices made while the year is counted again, and whether a call
    // comes meanwhile.
    QTest::addColumn<QList<int>>("periods");
    QTest::addColumn<QStringList>("services");
    QTest::addColumn<bool>("appended");
    QTest::newRow("period") << QList<int>{90} << QStringList{} << false;
    QTest::newRow("service") << QList<int>{} << QStringList{"claude"} << false;
    QTest::newRow("period, service, period, append") << QList<int>{90, 30} << QStringList{"gpt"} << true;
}

void UsageDashboardViewTest::choicesAreCountedOffTheInterfaceThread()
{
    // Another period or service counts the year again on the worker: the
    // page keeps its figures and the event loop turns meanwhile, and what it
    // shows at last is what the last choices give.
    QFETCH(QList<int>, periods);
    QFETCH(QStringList, services);
    QFETCH(bool, appended);
    FilledJournal filled;
    QVERIFY(filled.fill());
    UsageJournal &journal = filled.journal;
    const auto page = shownPage(journal);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isLoading(), 20000);
    UsageDashboardView *shown = page->dashboard();
    const QStringList before = figures(*shown);
    {
        HeldCounts held;
        for (qsizetype i = 0; i < std::max(periods.size(), services.size()); ++i) {
            if (i < periods.size())
                shown->setPeriod(periods[i]);
            if (i < services.size())
                shown->setProvider(services[i]);
            QVERIFY(page->isCounting());
            bool turned = false;
            QTimer::singleShot(0, page.get(), [&turned] { turned = true; });
            QTRY_VERIFY_WITH_TIMEOUT(turned, 20000);
        }
        if (appended)
            journal.append(call(RecordDate::now(), QStringLiteral("gpt"), QStringLiteral("m1"), 7, 9, 2.5));
        QVERIFY(page->isCounting());
        QCOMPARE(figures(*shown), before);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!page->isCounting(), 20000);
    QCOMPARE(shown->period(), periods.isEmpty() ? 7 : periods.last());
    QCOMPARE(shown->provider(), services.isEmpty() ? QStringLiteral("all") : services.last());
    QVERIFY(showsWhatAFreshPageShows(*shown, journal));
}

void UsageDashboardViewTest::countLeavesTheSharedPoolFree()
{
    // Qt's painting splits large images over the shared pool and waits for
    // the pieces: a count under way must not stand in their queue.
    FilledJournal filled;
    QVERIFY(filled.fill());
    UsageJournal &journal = filled.journal;
    QThreadPool *shared = QThreadPool::globalInstance();
    const int threads = shared->maxThreadCount();
    const auto restore = qScopeGuard([shared, threads] { shared->setMaxThreadCount(threads); });
    shared->setMaxThreadCount(1);
    HeldCounts held;
    const auto page = shownPage(journal);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(page->dashboard()->isBuilt(), 20000);
    QVERIFY(page->isCounting());
    auto ran = std::make_shared<std::atomic<bool>>(false);
    shared->start([ran] { *ran = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ran->load(), 20000);
    QVERIFY(page->isLoading());
    held.release();
    QTRY_VERIFY_WITH_TIMEOUT(!page->isLoading(), 20000);
    QVERIFY(showsWhatAFreshPageShows(*page->dashboard(), journal));
}

void UsageDashboardViewTest::datesFollowTheViewCalendar()
{
    // The process west of UTC, the view counting in UTC: midnight UTC of
    // 10 March is still 9 March here, but the bucket is the 10th.
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "America/Los_Angeles");
    tzset();
    const auto restore = qScopeGuard([zone] {
        if (zone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", zone);
        tzset();
    });
    const auto view = make({call(now - 60), call(at(QDate(2026, 3, 4)))});
    view->setMetric(QStringLiteral("calls"));
    UsageActivityCard *card = view->activityCard();
    QCOMPARE(card->axisLabels(), (QStringList{"4 mars", "6 mars", "8 mars", "10 mars"}));
    card->pointerAt(card->barCentre(6));
    QCOMPARE(card->detail()->rows().value(0), QStringLiteral("10 mars 2026"));
    card->pointerAt(card->barCentre(0));
    QCOMPARE(card->detail()->rows().value(0), QStringLiteral("4 mars 2026"));
    view->setGrouping(UsageGrouping::month);
    QCOMPARE(card->axisLabels(), (QStringList{"mars 2026"}));
}

void UsageDashboardViewTest::shortWindowScrollsWholeCards_data()
{
    // The page's share of the settings window at its opening size and at a
    // larger one.
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("days");
    QTest::newRow("opening size, 7 days") << QSize(780, 560) << 7;
    QTest::newRow("opening size, 90 days") << QSize(780, 560) << 90;
    QTest::newRow("larger, 90 days") << QSize(1080, 700) << 90;
}

void UsageDashboardViewTest::shortWindowScrollsWholeCards()
{
    QFETCH(QSize, size);
    QFETCH(int, days);
    QList<UsageEvent> events;
    const QStringList models{"gpt-5.6-sol", "claude-sonnet-5-5", "gemini-3.8-flash", "deepseek-flash"};
    const QStringList engines{"gpt", "claude", "gemini", "deepseek"};
    for (int i = 0; i < 800; ++i)
        events.append(call(now - 60 - i * 9000.0, engines[i % 4], models[i % 4], 400000, 190000, 20.5));
    UsageDashboardView view(events);
    view.setClockForTesting([] { return now; }, utcCalendar);
    view.setPeriod(days);
    view.resize(size);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, TAVREL_TEST_WAIT_MS));
    QCoreApplication::processEvents();

    // Nothing is squeezed: the page scrolls instead.
    QVERIFY(view.scrollArea()->verticalScrollBar()->maximum() > 0);
    UsageActivityCard *card = view.activityCard();
    QCOMPARE(card->chartView()->height(), UsageActivityCard::chartHeight);
    QVERIFY(card->height() >= card->sizeHint().height());
    QVERIFY(view.modelCard()->height() >= view.modelCard()->sizeHint().height());
    const QList<QLabel *> names = view.modelCard()->findChildren<QLabel *>(QStringLiteral("modelName"));
    QCOMPARE(names.size(), 4);
    for (const QLabel *name : names)
        QVERIFY(name->height() >= name->fontMetrics().height());

    // A tile's figure stays on one line, smaller rather than cut.
    for (qsizetype tile = 0; tile < 4; ++tile) {
        QVERIFY(view.tiles()->shownPixelSize(tile) >= 17);
        QVERIFY2(!view.tiles()->elided(tile), qPrintable(view.tiles()->values().value(tile)));
    }

    // The detail of the last bucket is drawn whole inside the chart.
    const std::optional<QPointF> last = card->barCentre(view.summary().days.size() - 1);
    QVERIFY(last);
    card->pointerAt(*last);
    QVERIFY(card->detail()->isVisible());
    QVERIFY(card->chartView()->rect().contains(card->detail()->geometry()));
    QVERIFY(card->detail()->height() >= card->detail()->sizeHint().height());
}

void UsageDashboardViewTest::countsFollowTheInterfaceLanguage()
{
    QList<UsageEvent> events;
    for (int i = 0; i < 1200; ++i)
        events.append(call(now - 60 - i, QStringLiteral("gpt"), QStringLiteral("m"), 1250, 10, 1.0));
    events.append(call(now - 8 * 86400));
    const auto view = make(events);
    const QString nnbsp(QChar(0x202F));
    QCOMPARE(labelText(*view, "completeLine"), "1" + nnbsp + "200 rapports complets sur 1" + nnbsp + "200 appels");
    QCOMPARE(labelText(*view, "previousLine"), QStringLiteral("Période précédente : 1 appels"));
    QCOMPARE(labelText(*view->modelCard(), "modelCalls"), "1" + nnbsp + "200 appels");
    // The chart's scale up to the day's 1 512 000 tokens, written with groups.
    QStringList scale;
    for (QGraphicsItem *item : view->activityCard()->chartView()->scene()->items()) {
        if (const auto *text = dynamic_cast<QGraphicsSimpleTextItem *>(item))
            scale << text->text();
    }
    const QRegularExpression grouped(QStringLiteral("^1\\s500\\s000$"), QRegularExpression::UseUnicodePropertiesOption);
    QVERIFY2(!scale.filter(grouped).isEmpty(), qPrintable(scale.join(QLatin1Char('|'))));
    // The median keeps its fixed form with a point.
    QCOMPARE(view->tiles()->values().value(2), QStringLiteral("1.0 s"));
}

void UsageDashboardViewTest::wrappedTextsMeasureAsPlainLabels_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("wrapped");
    for (const char *change : {"text", "font", "margins", "indent", "alignment", "wrapping", "minimum", "frame",
                               "frame and indent", "style"}) {
        QTest::addRow("%s, wrapped", change) << QString::fromLatin1(change) << true;
        QTest::addRow("%s, one line", change) << QString::fromLatin1(change) << false;
    }
}

void UsageDashboardViewTest::wrappedTextsMeasureAsPlainLabels()
{
    // The page's labels keep what they measured: each size hint and height
    // asked, before and after any change of what it depends on, is the one
    // a plain label measured and changed alike gives.
    QFETCH(QString, change);
    QFETCH(bool, wrapped);
    QWidget window;
    window.resize(600, 400);
    const QString text = QStringLiteral("Les tokens non communiqués par un moteur restent inconnus. Les valeurs "
                                        "affichées ne sont pas des estimations.");
    QLabel *note = WindowText::note(text, &window);
    note->setWordWrap(wrapped);
    auto *plain = new QLabel(&window);
    plain->setTextFormat(Qt::PlainText);
    plain->setText(text);
    plain->setFont(note->font());
    plain->setWordWrap(wrapped);
    plain->setAlignment(note->alignment());
    window.show();
    const auto sameAsPlain = [&] {
        for (int width : {40, 120, 200, 200, 374, 600, 120})
            QCOMPARE(note->heightForWidth(width), plain->heightForWidth(width));
        // As a layout reads them, never under the minimum size: a plain
        // label keeps the hints it measured under a former minimum.
        QCOMPARE(note->sizeHint().expandedTo(note->minimumSize()), plain->sizeHint().expandedTo(plain->minimumSize()));
        QCOMPARE(note->minimumSizeHint().expandedTo(note->minimumSize()),
                 plain->minimumSizeHint().expandedTo(plain->minimumSize()));
    };
    sameAsPlain();
    if (QTest::currentTestFailed())
        return;
    for (QLabel *label : {note, plain}) {
        if (change == QLatin1String("text")) {
            label->setText(QStringLiteral("Période précédente : 17 423 appels,\tet bien plus\nencore ici"));
        } else if (change == QLatin1String("font")) {
            QFont large = label->font();
            large.setPointSizeF(large.pointSizeF() * 2);
            label->setFont(large);
        } else if (change == QLatin1String("margins")) {
            label->setContentsMargins(30, 5, 20, 9);
        } else if (change == QLatin1String("indent")) {
            label->setIndent(50);
        } else if (change == QLatin1String("alignment")) {
            label->setAlignment(Qt::AlignRight | Qt::AlignBottom);
        } else if (change == QLatin1String("wrapping")) {
            label->setWordWrap(!wrapped);
        } else if (change == QLatin1String("minimum")) {
            label->setMinimumSize(900, 200);
        } else if (change.startsWith(QLatin1String("frame"))) {
            // A frame without an indent of its own takes an "x" on each side.
            label->setFrameStyle(QFrame::Box | QFrame::Plain);
            label->setLineWidth(6);
            if (change.endsWith(QLatin1String("indent")))
                label->setIndent(7);
        } else {
            label->setStyleSheet(QStringLiteral("QLabel { padding: 12px 40px; font-size: 24px; }"));
        }
    }
    sameAsPlain();
}

QTEST_MAIN(UsageDashboardViewTest)
#include "UsageDashboardViewTest.moc"
