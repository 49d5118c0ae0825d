/*
 * Writes Tavrel's custom shortcut through GnomeDesktopShortcut and reads it back with the
 * gsettings tool in another process, which proves the values reached the store and not just this
 * process's memory. The tests cover the entry itself, the global key built on top of it, and the
 * conversion between GNOME's accelerator text and QKeySequence. The first two share one store and
 * run in order, so each has to remove Tavrel's entry before it ends.
 */
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/DesktopShortcutHotKey.h"
#include "Tavrel/platform/GnomeDesktopShortcut.h"

#include <QProcess>
#include <QTest>

namespace {

const QString listSchema = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
const QString entrySchema = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding");

// GNOME's own command-line tool, in another process: what every other
// reader of the settings store sees.
QString gsettings(const QStringList &arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("gsettings"), arguments);
    // A failure comes back as text that matches no expected value, so a failed comparison prints
    // the tool's own error. A successful set prints nothing, which is why callers compare its
    // result with an empty string.
    if (!tool.waitForFinished(60000) || tool.exitCode() != 0)
        return QStringLiteral("<failed: %1>").arg(QString::fromUtf8(tool.readAllStandardError()));
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

// The entry schema has no fixed path, so the tool needs it as "schema:path", with the path of one
// particular shortcut.
QString entryValue(const QString &path, const QString &key)
{
    return gsettings({QStringLiteral("get"), entrySchema + QLatin1Char(':') + path, key});
}

} // namespace

// Tavrel's own GNOME custom shortcut, written through GSettings into a
// settings store other processes read (the key file one here, set for this
// test by the build; dconf in a GNOME session).
class GnomeDesktopShortcutTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Checked first: when initTestCase fails, QTest runs none of the other tests, so they
        // never write through a different backend.
        QCOMPARE(qgetenv("GSETTINGS_BACKEND"), QByteArray("keyfile"));
        GnomeDesktopShortcut shortcut;
        if (!shortcut.available())
            QFAIL("gnome-settings-daemon's schemas are not installed (package gnome-settings-daemon-common)");
    }

    // Added beside the user's own shortcuts, changed in place, removed
    // alone.
    void addedBesideTheUsersShortcuts()
    {
        // Plays a shortcut the user made: it must keep its place in the list and its binding
        // through everything below.
        const QString mine =
            QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/");
        QCOMPARE(gsettings({"set", entrySchema + ":" + mine, "binding", "<Super>t"}), QString());
        // A custom shortcut is in two places: its values under its own path, and that path in this
        // list.
        QCOMPARE(gsettings({"set", listSchema, "custom-keybindings", "['" + mine + "']"}), QString());

        GnomeDesktopShortcut shortcut;
        QVERIFY(shortcut.key().isEmpty());
        shortcut.set(QStringLiteral("Tavrel : accès rapide"), QStringLiteral("/usr/bin/tavrel tavrel://quick-access"),
                     QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space));
        // The write finishes later than the call, so the other process may look only after this
        // wait.
        Async::waitFor(shortcut.written());
        QCOMPARE(shortcut.key(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space));
        const QString path = GnomeDesktopShortcut::path();
        // Tavrel's path is added after the user's; replacing the list would lose the user's
        // shortcut.
        QCOMPARE(gsettings({"get", listSchema, "custom-keybindings"}), "['" + mine + "', '" + path + "']");
        // The tool prints strings in single quotes, hence the quotes inside the expected text.
        // Ctrl is written as <Primary>.
        QCOMPARE(entryValue(path, QStringLiteral("binding")), QStringLiteral("'<Primary><Alt>space'"));
        QCOMPARE(entryValue(path, QStringLiteral("command")),
                 QStringLiteral("'/usr/bin/tavrel tavrel://quick-access'"));
        // The accents and the spaces around the colon must come through unchanged.
        QCOMPARE(entryValue(path, QStringLiteral("name")), QStringLiteral("'Tavrel : accès rapide'"));

        shortcut.set(QStringLiteral("Tavrel : accès rapide"), QStringLiteral("/usr/bin/tavrel tavrel://quick-access"),
                     QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_F9));
        Async::waitFor(shortcut.written());
        // A second set changes the entry in place: the path must not be listed twice.
        QCOMPARE(gsettings({"get", listSchema, "custom-keybindings"}), "['" + mine + "', '" + path + "']");
        QCOMPARE(entryValue(path, QStringLiteral("binding")), QStringLiteral("'<Shift><Super>F9'"));

        shortcut.remove();
        Async::waitFor(shortcut.written());
        QVERIFY(shortcut.key().isEmpty());
        QCOMPARE(gsettings({"get", listSchema, "custom-keybindings"}), "['" + mine + "']");
        // Removal also clears the values under Tavrel's path, not just its place in the list, so
        // the binding reads as empty.
        QCOMPARE(entryValue(path, QStringLiteral("binding")), QStringLiteral("''"));
        QCOMPARE(entryValue(mine, QStringLiteral("binding")), QStringLiteral("'<Super>t'"));
        // Removing again changes nothing.
        shortcut.remove();
        QCOMPARE(gsettings({"get", listSchema, "custom-keybindings"}), "['" + mine + "']");
    }

    // The global key on a desktop that keeps keys: held once Tavrel's
    // shortcut is there, following the key; never added on its own.
    void hotKeyHeldThroughTavrelsShortcut()
    {
        const QString command = QStringLiteral("/usr/bin/tavrel tavrel://quick-access");
        DesktopShortcutHotKey key(std::make_unique<GnomeDesktopShortcut>(), QStringLiteral("Tavrel"), command);
        QVERIFY(key.addsDesktopShortcut());
        const QKeySequence chosen(Qt::CTRL | Qt::ALT | Qt::Key_Space);
        // Without an entry in the desktop, grab only reports what is needed. The list is checked
        // below to show that it wrote nothing.
        QCOMPARE(key.grab(chosen), GlobalHotKey::Outcome::needsDesktopShortcut);
        QVERIFY(!key.isGrabbed());
        QVERIFY(!gsettings({"get", listSchema, "custom-keybindings"}).contains(GnomeDesktopShortcut::path()));

        key.addDesktopShortcut(chosen);
        Async::waitFor(key.desktopShortcutWritten());
        // The same call as before now succeeds, because the shortcut exists and carries this key.
        QCOMPARE(key.grab(chosen), GlobalHotKey::Outcome::grabbed);
        QVERIFY(key.isGrabbed());
        QVERIFY(gsettings({"get", listSchema, "custom-keybindings"}).contains(GnomeDesktopShortcut::path()));
        QCOMPARE(entryValue(GnomeDesktopShortcut::path(), QStringLiteral("command")), "'" + command + "'");

        // Once the shortcut is there, grabbing another key rewrites its binding, with no new
        // request to add it.
        QCOMPARE(key.grab(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_K)), GlobalHotKey::Outcome::grabbed);
        Async::waitFor(key.desktopShortcutWritten());
        QCOMPARE(entryValue(GnomeDesktopShortcut::path(), QStringLiteral("binding")),
                 QStringLiteral("'<Primary><Alt>k'"));
        // Let go at the end of a run: the desktop keeps the shortcut.
        key.release();
        QVERIFY(gsettings({"get", listSchema, "custom-keybindings"}).contains(GnomeDesktopShortcut::path()));

        key.removeDesktopShortcut();
        Async::waitFor(key.desktopShortcutWritten());
        QVERIFY(!gsettings({"get", listSchema, "custom-keybindings"}).contains(GnomeDesktopShortcut::path()));
        // After removal the key is back where it started: grab asks for the shortcut again instead
        // of recreating it.
        QCOMPARE(key.grab(chosen), GlobalHotKey::Outcome::needsDesktopShortcut);
    }

    // A shortcut whose binding the user changed in GNOME's settings is read
    // back as that key.
    void keysInGnomesSpelling_data()
    {
        QTest::addColumn<QString>("accelerator");
        QTest::addColumn<QString>("key");
        QTest::newRow("the default") << "<Primary><Alt>space"
                                     << "Ctrl+Alt+Space";
        QTest::newRow("Super and a letter") << "<Super>k"
                                            << "Meta+K";
        QTest::newRow("a function key") << "<Shift><Alt>F12"
                                        << "Alt+Shift+F12";
        // <Control> and <Primary> both mean Ctrl, and a sign is spelled by name: "period" is the
        // "." key.
        QTest::newRow("Control spelled out") << "<Control><Shift>period"
                                             << "Ctrl+Shift+.";
        QTest::newRow("a digit") << "<Primary>7"
                                 << "Ctrl+7";
        QTest::newRow("a named key") << "<Primary><Alt>Page_Down"
                                     << "Ctrl+Alt+PgDown";
        QTest::newRow("a sign") << "<Super><Alt>equal"
                                << "Meta+Alt+=";
        // Above_Tab names a position on the keyboard, not a character; it is read as the
        // backquote.
        QTest::newRow("the key above Tab") << "<Super>Above_Tab"
                                           << "Meta+`";
        // Modifiers alone make no shortcut, so the result is empty.
        QTest::newRow("no key") << "<Primary>"
                                << "";
        // An unknown modifier makes the whole text unusable. Dropping just that part would leave a
        // plain A as the shortcut.
        QTest::newRow("an unknown modifier") << "<Hyper>a"
                                             << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void keysInGnomesSpelling()
    {
        QFETCH(QString, accelerator);
        QFETCH(QString, key);
        // PortableText reads the same names whatever the locale; an empty text gives the empty
        // sequence the last rows expect.
        const QKeySequence sequence(key, QKeySequence::PortableText);
        QCOMPARE(GnomeDesktopShortcut::fromAccelerator(accelerator), sequence);
        // The way back is compared as a key, not as text, since spellings may differ: "<Control>"
        // is read as Ctrl, which is written as "<Primary>". Rows without a key have nothing to
        // convert back.
        if (!key.isEmpty())
            QCOMPARE(GnomeDesktopShortcut::fromAccelerator(GnomeDesktopShortcut::accelerator(sequence)), sequence);
    }
};

QTEST_GUILESS_MAIN(GnomeDesktopShortcutTest)
#include "GnomeDesktopShortcutTest.moc"
