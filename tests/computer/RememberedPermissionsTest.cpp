/*
 * Drives the store of remembered permissions against a temporary data folder that init builds anew
 * for each test. Rules come from make, go in through grant and leave through revoke, clear or the
 * size cap. Much of the proof of what reached the disk comes from constructing a second store,
 * which loads the file and shares no memory with the first. Where the file itself is the input,
 * writeFile plants its bytes before the store under test is constructed, because loading happens
 * then.
 */
#include "Tavrel/computer/RememberedPermissions.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/TempXdg.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <sys/stat.h>

class RememberedPermissionsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempXdg> m_xdg;

    QString file() const { return m_xdg->dataFolder() + QStringLiteral("/permissions.json"); }

    static RememberedPermission make(int index, const QString &provider = QStringLiteral("Codex"))
    {
        // The index goes into the target, so two indexes give two rules, while the same index and
        // provider give the same identifier again.
        return RememberedPermission::rule(QStringLiteral("openApp"), QStringLiteral("/usr/bin/app%1").arg(index),
                                          provider, QStringLiteral("Ouvrir app%1").arg(index));
    }

    void writeFile(const QByteArray &bytes) const
    {
        QDir().mkpath(m_xdg->dataFolder());
        QFile out(file());
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }

private Q_SLOTS:
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    }
    // Without this, init would build the new TempXdg before the assignment destroyed the old one,
    // and the two would overlap.
    void cleanup() { m_xdg.reset(); }

    // The identifier hashes [kind, target, provider] as the platform encoder
    // writes it, every "/" as "\/".
    void ruleIdentifierGolden()
    {
        const QByteArray key = RememberedPermission::ruleKey(QStringLiteral("readFiles"), QStringLiteral("/tmp/x"),
                                                             QStringLiteral("Codex"));
        QCOMPARE(key, QByteArray(R"(["readFiles","\/tmp\/x","Codex"])"));
        // Each escaped slash takes two bytes; with bare slashes the key would be 30 bytes long.
        QCOMPARE(key.size(), 32);
        const RememberedPermission rule = RememberedPermission::rule(
            QStringLiteral("readFiles"), QStringLiteral("/tmp/x"), QStringLiteral("Codex"), QStringLiteral("Lire"));
        QCOMPARE(rule.id, QStringLiteral("7fc2c2de0aa4ed35a1872e904e66fc6aee941f5b8eb8af6a3fa8675724c9a12c"));
        // The digest covers the key alone, so the label "Lire" has no part in the identifier.
        QCOMPARE(rule.id, QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex()));
        QVERIFY(!rule.sessionOnly.has_value());
        // Quotes, backslashes and control characters escaped; other text as UTF-8.
        QCOMPARE(RememberedPermission::ruleKey(QStringLiteral("command"), QStringLiteral("/d\necho \"é\"\\\t\x01"),
                                               QStringLiteral("GPT")),
                 QByteArray("[\"command\",\"\\/d\\necho \\\"\xc3\xa9\\\"\\\\\\t\\u0001\",\"GPT\"]"));
    }

    void grantReplacesAndPersists()
    {
        RememberedPermissions store;
        store.grant(make(1), true);
        store.grant(make(2), true);
        // Granting rule 1 again removes its first copy and appends the new one, so the order goes
        // from 1, 2 to 2, 1.
        store.grant(make(1), true);
        QCOMPARE(store.rules().size(), 2);
        QCOMPARE(store.rules().last().id, make(1).id);
        QVERIFY(store.allows(make(1)));
        QVERIFY(!store.allows(make(1, QStringLiteral("GPT"))));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(file()).constData(), &info), 0);
        // The mask keeps the set-id and sticky bits as well, so the file must have owner read and
        // write and nothing else.
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        RememberedPermissions reloaded;
        QCOMPARE(reloaded.rules(), store.rules());
    }

    void sessionRulesStayInMemory()
    {
        RememberedPermissions store;
        store.grant(make(1), false);
        QVERIFY(store.allows(make(1)));
        // A new store sees only the file, so an empty list shows that the session rule was not
        // written.
        QVERIFY(RememberedPermissions().rules().isEmpty());
        // The permanent grant takes the place of the session rule: one rule in memory, not two,
        // and now one on disk.
        store.grant(make(1), true);
        QCOMPARE(store.rules().size(), 1);
        QCOMPARE(RememberedPermissions().rules().size(), 1);
    }

    void capAt200()
    {
        RememberedPermissions store;
        // Indexes 0 to 200 make 201 grants, one over the cap, and the oldest rule gives way to the
        // newest.
        for (int index = 0; index < 201; ++index)
            store.grant(make(index), true);
        QCOMPARE(store.rules().size(), 200);
        QVERIFY(!store.allows(make(0)));
        QVERIFY(store.allows(make(200)));

        QJsonArray many;
        for (int index = 0; index < 250; ++index)
            many.append(make(index).toJson());
        writeFile(QJsonDocument(many).toJson());
        const RememberedPermissions loaded;
        // Loading cuts the other way from granting: the head of an oversized file survives, so
        // rule 0 is still first.
        QCOMPARE(loaded.rules().size(), 200);
        QCOMPARE(loaded.rules().first().id, make(0).id);
    }

    void revokeAndClearRaiseTheRevision()
    {
        RememberedPermissions store;
        store.grant(make(1), true);
        store.revoke(QStringLiteral("not-there"));
        QCOMPARE(store.revision(), quint64(1));
        store.revoke(make(1).id);
        QCOMPARE(store.revision(), quint64(2));
        QVERIFY(store.rules().isEmpty());
        store.grant(make(2), true);
        store.clear();
        // From 2, a grant and a clear lead to 3, so the pair adds one step, not two.
        QCOMPARE(store.revision(), quint64(3));
        QVERIFY(RememberedPermissions().rules().isEmpty());
    }

    void strictRecords_data()
    {
        QTest::addColumn<QString>("missing");
        QTest::newRow("id") << "id";
        QTest::newRow("provider") << "provider";
        QTest::newRow("kind") << "kind";
        QTest::newRow("label") << "label";
        QTest::newRow("createdAt") << "createdAt";
        QTest::newRow("sessionOnly is optional") << "sessionOnly";
    }

    void strictRecords()
    {
        QFETCH(QString, missing);
        QJsonObject broken = make(2).toJson();
        // Setting the key first makes sure the "sessionOnly" row really removes something.
        broken.insert(QStringLiteral("sessionOnly"), false);
        broken.remove(missing);
        writeFile(QJsonDocument(QJsonArray{make(1).toJson(), broken}).toJson());
        // The intact first record does not survive alone: one record without a required key
        // empties the whole list.
        QCOMPARE(RememberedPermissions().rules().size(), missing == QLatin1String("sessionOnly") ? 2 : 0);
    }

    // A damaged file is kept aside, never overwritten by the next write.
    void damagedFileKeptAside()
    {
        const QByteArray damaged("[{\"id\":\"truncated");
        writeFile(damaged);
        RememberedPermissions store;
        QVERIFY(store.rules().isEmpty());
        QFile original(file());
        QVERIFY(original.open(QIODevice::ReadOnly));
        QCOMPARE(original.readAll(), damaged); // untouched until a write
        original.close();
        store.grant(make(1), true);
        const QStringList aside =
            QDir(m_xdg->dataFolder()).entryList({QStringLiteral("permissions.json.unreadable-*")}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QFile kept(m_xdg->dataFolder() + QLatin1Char('/') + aside.first());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), damaged);
        // The new file holds just the rule granted after the damage; nothing is salvaged from the
        // old bytes.
        QCOMPARE(RememberedPermissions().rules().size(), 1);
    }
};

QTEST_GUILESS_MAIN(RememberedPermissionsTest)
#include "RememberedPermissionsTest.moc"
