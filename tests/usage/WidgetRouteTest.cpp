#include "Tavrel/usage/ZefraWidgetRoute.h"

#include <QTest>

class WidgetRouteTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void linksParseBack_data();
    void linksParseBack();
    void parse_data();
    void parse();
};

void WidgetRouteTest::linksParseBack_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("port");
    for (const char *scheme : {"tavrel", "zefra"}) {
        for (const char *port : {"", ":8080"})
            QTest::addRow("%s%s", scheme, port) << scheme << port;
    }
}

void WidgetRouteTest::linksParseBack()
{
    QFETCH(QString, scheme);
    QFETCH(QString, port);
    QStringList raw;
    for (ZefraWidgetRoute route : ZefraWidgetRoutes::allCases) {
        raw << ZefraWidgetRoutes::rawValue(route);
        const QUrl url = ZefraWidgetRoutes::url(route);
        QVERIFY(url.isValid());
        QCOMPARE(url.toString(), "tavrel://widget/" + ZefraWidgetRoutes::rawValue(route));
        QString link = url.toString();
        link.replace(QStringLiteral("tavrel://widget"), scheme + "://widget" + port);
        QCOMPARE(ZefraWidgetRoutes::parse(link), std::optional<ZefraWidgetRoute>(route));
    }
    QCOMPARE(raw, (QStringList{"new", "home", "statistics", "open"}));
}

void WidgetRouteTest::parse_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("route");

    QTest::newRow("trailing slash") << "tavrel://widget/home/"
                                    << "home";
    QTest::newRow("second leading slash") << "zefra://widget//statistics"
                                          << "statistics";
    QTest::newRow("percent escape") << "tavrel://widget/%6Fpen"
                                    << "open";
    QTest::newRow("empty path") << "tavrel://widget/"
                                << "";
    QTest::newRow("no path") << "tavrel://widget"
                             << "";
    QTest::newRow("second segment") << "tavrel://widget/new/home"
                                    << "";
    QTest::newRow("route with a capital") << "tavrel://widget/Home"
                                          << "";
    QTest::newRow("scheme in capitals") << "Tavrel://widget/home"
                                        << "";
    QTest::newRow("host in capitals") << "tavrel://Widget/home"
                                      << "";
    QTest::newRow("other host") << "tavrel://widgets/home"
                                << "";
    QTest::newRow("query") << "tavrel://widget/home?x=1"
                           << "";
    QTest::newRow("fragment") << "tavrel://widget/home#top"
                              << "";
    QTest::newRow("user") << "tavrel://me@widget/home"
                          << "";
    QTest::newRow("user and password") << "zefra://me:secret@widget/home"
                                       << "";
    QTest::newRow("other scheme") << "https://widget/home"
                                  << "";
    QTest::newRow("no scheme") << "//widget/home"
                               << "";
}

void WidgetRouteTest::parse()
{
    QFETCH(QString, link);
    QFETCH(QString, route);
    const std::optional<ZefraWidgetRoute> parsed = ZefraWidgetRoutes::parse(link);
    QCOMPARE(parsed ? ZefraWidgetRoutes::rawValue(*parsed) : QString(), route);
}

QTEST_GUILESS_MAIN(WidgetRouteTest)
#include "WidgetRouteTest.moc"
