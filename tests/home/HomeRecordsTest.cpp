/*
 * Checks how home actions and entities are read from JSON, written back, matched against typed
 * text and mapped to services, without a window or a server. Most checks are table driven: a
 * function ending in _data fills rows, and Qt Test runs the function of the same name once per
 * row, fetching the columns by name. Decoding rows carry a flag that tells whether a DecodingError
 * is expected, so one body serves good and bad input. The remaining columns hold the text or list
 * that a successful call must give.
 */
#include "Tavrel/home/HomeAction.h"
#include "Tavrel/home/HomeEntity.h"
#include "Tavrel/library/RecordJson.h"

#include <QJsonDocument>
#include <QTest>

namespace {

// Upper-case digits here are the form that the encoded and reference texts are compared with
// further down.
const QUuid someId = QUuid(QStringLiteral("{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}"));

// An action with every field set except the shortcut, used for the round trip and as the target of
// the matching rows.
HomeAction lamp()
{
    HomeAction action;
    action.id = someId;
    action.name = QStringLiteral("Lampe");
    action.entity = QStringLiteral("light.salon");
    action.service = QStringLiteral("turn_on");
    return action;
}

} // namespace

// Qt Test calls the private slots as tests, apart from the _data ones, which it uses to fill the
// rows.
class HomeRecordsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void actionDecodes_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<QString>("reference");

        // Spliced into the raw JSON literals and into the expected references, so that both sides
        // carry the same identifier.
        const QByteArray id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
        QTest::newRow("id and name only") << QByteArray(R"({"id":")" + id + R"(","name":"N"})") << true
                                          << QString::fromLatin1(id + ": N [Home Assistant]");
        // With both a shortcut and an entity present, the reference names the shortcut route;
        // without a shortcut, as in the row above, it names Home Assistant.
        QTest::newRow("shortcut wins over entity")
            << QByteArray(R"({"id":")" + id + R"(","name":"N","shortcut":"S","entity":"light.a"})") << true
            << QString::fromLatin1(id + ": N [HomeKit via Shortcuts]");
        // An explicit null counts as an absent field, whereas a value of the wrong type, as in the
        // last row, is an error.
        QTest::newRow("null optionals") << QByteArray(R"({"id":")" + id + R"(","name":"N","service":null})") << true
                                        << QString::fromLatin1(id + ": N [Home Assistant]");
        QTest::newRow("no id") << QByteArray(R"({"name":"N"})") << false << QString();
        QTest::newRow("id not a uuid") << QByteArray(R"({"id":"abc","name":"N"})") << false << QString();
        QTest::newRow("name a number") << QByteArray(R"({"id":")" + id + R"(","name":3})") << false << QString();
        QTest::newRow("entity a number") << QByteArray(R"({"id":")" + id + R"(","name":"N","entity":1})") << false
                                         << QString();
    }

    void actionDecodes()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        QFETCH(QString, reference);
        try {
            const HomeAction action = HomeAction::fromJson(QJsonDocument::fromJson(json).object());
            // Reached when decoding did not throw, so a row that expects a failure stops here
            // instead of passing unnoticed.
            QVERIFY(decodes);
            QCOMPARE(action.reference(), reference);
        } catch (const DecodingError &) {
            QVERIFY(!decodes);
        }
    }

    void actionEncodesOnlyPresentFields()
    {
        HomeAction action;
        action.id = someId;
        action.name = QStringLiteral("N");
        const QJsonObject json = action.toJson();
        // QJsonObject returns its keys sorted, so the expected order does not depend on the order
        // of insertion. Fields without a value must be left out entirely, not written as null.
        QCOMPARE(json.keys(), (QStringList{QStringLiteral("id"), QStringLiteral("name")}));
        // QUuid's default text is lower case with braces; the encoded form has to be upper case
        // without them.
        QCOMPARE(json.value(QStringLiteral("id")).toString(), QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
        QCOMPARE(HomeAction::fromJson(lamp().toJson()), lamp());
    }

    void matches_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("matches");
        // Identifier and full reference match in any letter case, but a bare name has to match
        // exactly: "Lampe" is accepted, "lampe" and "Lampe " are not.
        QTest::newRow("lower-case identifier") << QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d") << true;
        QTest::newRow("exact name") << QStringLiteral("Lampe") << true;
        QTest::newRow("name in other case") << QStringLiteral("lampe") << false;
        QTest::newRow("name with a trailing space") << QStringLiteral("Lampe ") << false;
        QTest::newRow("lower-case reference")
            << QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d: lampe [home assistant]") << true;
    }

    void matches()
    {
        QFETCH(QString, text);
        QFETCH(bool, matches);
        QCOMPARE(lamp().matches(text), matches);
    }

    void entityServices_data()
    {
        QTest::addColumn<QString>("entityId");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QStringList>("services");
        const QStringList toggles{QStringLiteral("turn_on"), QStringLiteral("turn_off")};
        QTest::newRow("light") << QStringLiteral("light.kitchen") << QStringLiteral("light") << toggles;
        QTest::newRow("cover") << QStringLiteral("cover.garage") << QStringLiteral("cover")
                               << QStringList{QStringLiteral("open_cover"), QStringLiteral("close_cover"),
                                              QStringLiteral("stop_cover")};
        // The domain keeps its letter case and the service lookup is case-sensitive, so "Light"
        // gets no services although "light" gets two.
        QTest::newRow("capital domain") << QStringLiteral("Light.kitchen") << QStringLiteral("Light") << QStringList();
        QTest::newRow("sensor") << QStringLiteral("sensor.temperature") << QStringLiteral("sensor") << QStringList();
        // Without a point the whole text is the domain; with a leading point, as in the last row,
        // the domain is empty and offers nothing.
        QTest::newRow("bare word") << QStringLiteral("light") << QStringLiteral("light") << toggles;
        QTest::newRow("scene") << QStringLiteral("scene.soir") << QStringLiteral("scene")
                               << QStringList{QStringLiteral("turn_on")};
        QTest::newRow("leading point") << QStringLiteral(".x") << QString() << QStringList();
    }

    void entityServices()
    {
        QFETCH(QString, entityId);
        QFETCH(QString, domain);
        QFETCH(QStringList, services);
        HomeEntity entity;
        entity.entity_id = entityId;
        QCOMPARE(entity.domain(), domain);
        QCOMPARE(entity.services(), services);
    }

    void entityDecodes_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<QString>("name");
        QTest::newRow("friendly name")
            << QByteArray(R"({"entity_id":"a.b","state":"on","attributes":{"friendly_name":"Salon","x":1}})") << true
            << QStringLiteral("Salon");
        QTest::newRow("no friendly name")
            << QByteArray(R"({"entity_id":"a.b","state":"on","attributes":{}})") << true << QStringLiteral("a.b");
        QTest::newRow("null friendly name")
            << QByteArray(R"({"entity_id":"a.b","state":"on","attributes":{"friendly_name":null}})") << true
            << QStringLiteral("a.b");
        // An empty friendly name is kept as it is. The fall back to the identifier "a.b" applies
        // when the name is absent or null.
        QTest::newRow("empty friendly name")
            << QByteArray(R"({"entity_id":"a.b","state":"on","attributes":{"friendly_name":""}})") << true << QString();
        QTest::newRow("numeric friendly name")
            << QByteArray(R"({"entity_id":"a.b","state":"on","attributes":{"friendly_name":3}})") << false << QString();
        // The attributes object itself is required, even though the friendly name inside it is
        // optional.
        QTest::newRow("no attributes") << QByteArray(R"({"entity_id":"a.b","state":"on"})") << false << QString();
        QTest::newRow("numeric state") << QByteArray(R"({"entity_id":"a.b","state":1,"attributes":{}})") << false
                                       << QString();
    }

    void entityDecodes()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        QFETCH(QString, name);
        try {
            // The decoder takes a JSON array, so the single object of the row is wrapped in
            // brackets first.
            const QList<HomeEntity> list = HomeEntity::listFromJson("[" + json + "]");
            QVERIFY(decodes);
            QCOMPARE(list.first().name(), name);
        } catch (const DecodingError &) {
            QVERIFY(!decodes);
        }
        // The same object without brackets has to be refused in every row, including those whose
        // entity is valid, because the top level is not an array.
        QVERIFY_THROWS_EXCEPTION(DecodingError, HomeEntity::listFromJson(json));
    }
};

// These records need no widgets, so the test runs with a QCoreApplication and no display.
QTEST_GUILESS_MAIN(HomeRecordsTest)
#include "HomeRecordsTest.moc"
