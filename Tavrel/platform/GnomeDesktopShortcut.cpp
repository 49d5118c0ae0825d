// GIO first: glib's headers use names that Qt turns into keywords.
#include <gio/gio.h>

#include "Tavrel/platform/GnomeDesktopShortcut.h"

#include "Tavrel/platform/LazyLibrary.h"
#include "Tavrel/platform/OffThread.h"
#include "Tavrel/platform/SystemLibraries.h"

#include <QStringList>

#include <memory>

namespace {

// The schema that holds the list of shortcut paths. It has a fixed place in the settings store, so
// g_settings_new() opens it by name alone.
const char *const listSchema = "org.gnome.settings-daemon.plugins.media-keys";
const char *const listKey = "custom-keybindings";
// The schema of one shortcut. It is relocatable, so it is opened with g_settings_new_with_path(),
// and the path picks the shortcut that is read or written.
const char *const entrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

// GIO is opened at the first look at GNOME's shortcuts, not at launch.
struct Gio {
    // The members bear the names of the GIO functions they point to. The leading :: picks the
    // global declaration rather than the member being declared.
    decltype(&::g_settings_schema_source_get_default) g_settings_schema_source_get_default;
    decltype(&::g_settings_schema_source_lookup) g_settings_schema_source_lookup;
    decltype(&::g_settings_schema_unref) g_settings_schema_unref;
    decltype(&::g_settings_new) g_settings_new;
    decltype(&::g_settings_new_with_path) g_settings_new_with_path;
    decltype(&::g_settings_get_strv) g_settings_get_strv;
    decltype(&::g_settings_set_strv) g_settings_set_strv;
    decltype(&::g_settings_get_string) g_settings_get_string;
    decltype(&::g_settings_set_string) g_settings_set_string;
    decltype(&::g_settings_reset) g_settings_reset;
    decltype(&::g_settings_sync) g_settings_sync;
    decltype(&::g_object_unref) g_object_unref;
};

// Runs once, inside the first gioFunctions.get(). One function that cannot be found leaves the
// library incomplete, and get() then gives nullptr for the whole table, so a table in hand has no
// null entry.
const LazyLibrary::Functions<Gio> gioFunctions(SystemLibraries::gio, [](LazyLibrary &library, Gio &functions) {
    functions.g_settings_schema_source_get_default =
        TAVREL_LAZY_FUNCTION(library, g_settings_schema_source_get_default);
    functions.g_settings_schema_source_lookup = TAVREL_LAZY_FUNCTION(library, g_settings_schema_source_lookup);
    functions.g_settings_schema_unref = TAVREL_LAZY_FUNCTION(library, g_settings_schema_unref);
    functions.g_settings_new = TAVREL_LAZY_FUNCTION(library, g_settings_new);
    functions.g_settings_new_with_path = TAVREL_LAZY_FUNCTION(library, g_settings_new_with_path);
    functions.g_settings_get_strv = TAVREL_LAZY_FUNCTION(library, g_settings_get_strv);
    functions.g_settings_set_strv = TAVREL_LAZY_FUNCTION(library, g_settings_set_strv);
    functions.g_settings_get_string = TAVREL_LAZY_FUNCTION(library, g_settings_get_string);
    functions.g_settings_set_string = TAVREL_LAZY_FUNCTION(library, g_settings_set_string);
    functions.g_settings_reset = TAVREL_LAZY_FUNCTION(library, g_settings_reset);
    functions.g_settings_sync = TAVREL_LAZY_FUNCTION(library, g_settings_sync);
    functions.g_object_unref = TAVREL_LAZY_FUNCTION(library, g_object_unref);
});

// A Settings exists only after gio() has given a table, so get() is not null here. unique_ptr does
// not call the deleter for a null pointer.
struct Unref {
    void operator()(GSettings *settings) const { gioFunctions.get()->g_object_unref(settings); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

// GSettings ends the process on a schema it does not know: both schemas
// (gnome-settings-daemon's) are looked for first.
bool schemasInstalled(const Gio &gio)
{
    // The default source is borrowed and is not released here, while a schema found by the lookup
    // is a new reference that must be. No source at all means no schema is installed.
    GSettingsSchemaSource *source = gio.g_settings_schema_source_get_default();
    if (!source)
        return false;
    for (const char *id : {listSchema, entrySchema}) {
        // TRUE makes the lookup go on into the parent sources, so a schema installed in another
        // data directory is found too.
        GSettingsSchema *schema = gio.g_settings_schema_source_lookup(source, id, TRUE);
        if (!schema)
            return false;
        gio.g_settings_schema_unref(schema);
    }
    return true;
}

// The way in for the methods below: nullptr means that GIO or a schema is missing, and no
// GSettings object may then be created. The answer is settled at the first call and kept for the
// life of the process, so schemas installed later are not noticed until a restart.
const Gio *gio()
{
    const Gio *functions = gioFunctions.get();
    static const bool installed = functions && schemasInstalled(*functions);
    return installed ? functions : nullptr;
}

QStringList list(const Gio &gio, GSettings *settings)
{
    // The array and its strings belong to the caller. They are copied into QStrings before
    // g_strfreev() frees both.
    gchar **values = gio.g_settings_get_strv(settings, listKey);
    QStringList paths;
    for (gchar **value = values; value && *value; ++value)
        paths.append(QString::fromUtf8(*value));
    g_strfreev(values);
    return paths;
}

// Replaces the whole list, so callers start from what list() read and change only their own path;
// otherwise the user's other shortcuts would drop out of it.
void setList(const Gio &gio, GSettings *settings, const QStringList &paths)
{
    // Owns the UTF-8 bytes that the pointers in `values` refer to, so it has to live until
    // g_settings_set_strv() returns.
    QList<QByteArray> bytes;
    for (const QString &path : paths)
        bytes.append(path.toUtf8());
    std::vector<const gchar *> values;
    for (const QByteArray &value : bytes)
        values.push_back(value.constData());
    // GIO finds the end of the array by this null entry. With no paths it is the only one, which
    // writes an empty list.
    values.push_back(nullptr);
    gio.g_settings_set_strv(settings, listKey, values.data());
}

QString text(const Gio &gio, GSettings *settings, const char *key)
{
    // The string is the caller's to free, once it has been copied.
    gchar *value = gio.g_settings_get_string(settings, key);
    const QString result = QString::fromUtf8(value);
    g_free(value);
    return result;
}

struct KeyName {
    Qt::Key key;
    const char *name;
};

// GTK's key names (X keysym names). Where two names read as one key, the
// last is the one written: mutter's "Above_Tab" (the key above Tab, whatever
// it types) is read as the grave accent it is on most layouts.
constexpr KeyName namedKeys[] = {
    {Qt::Key_Space, "space"},     {Qt::Key_Return, "Return"},
    {Qt::Key_Tab, "Tab"},         {Qt::Key_Period, "period"},
    {Qt::Key_Comma, "comma"},     {Qt::Key_Slash, "slash"},
    {Qt::Key_Escape, "Escape"},   {Qt::Key_Backspace, "BackSpace"},
    {Qt::Key_Delete, "Delete"},   {Qt::Key_Insert, "Insert"},
    {Qt::Key_Home, "Home"},       {Qt::Key_End, "End"},
    {Qt::Key_PageUp, "Page_Up"},  {Qt::Key_PageDown, "Page_Down"},
    {Qt::Key_Left, "Left"},       {Qt::Key_Right, "Right"},
    {Qt::Key_Up, "Up"},           {Qt::Key_Down, "Down"},
    {Qt::Key_Print, "Print"},     {Qt::Key_Minus, "minus"},
    {Qt::Key_Equal, "equal"},     {Qt::Key_QuoteLeft, "Above_Tab"},
    {Qt::Key_QuoteLeft, "grave"},
};

} // namespace

// Identifies the shortcut: key(), set() and remove() look for this exact string in the list.
// GSettings wants a path that begins and ends with a slash. With another path, a shortcut already
// stored under this one would no longer be found or removed.
QString GnomeDesktopShortcut::path()
{
    return QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/tavrel-quick-access/");
}

QString GnomeDesktopShortcut::accelerator(const QKeySequence &key)
{
    // A binding holds one chord. An empty sequence (count 0) and one of several chords both give
    // an empty string, which set() takes as nothing to write.
    if (key.count() != 1)
        return {};
    const QKeyCombination chord = key[0];
    const int code = chord.key();
    QString name;
    if (code >= Qt::Key_A && code <= Qt::Key_Z)
        name = QChar(u'a' + (code - Qt::Key_A));
    else if (code >= Qt::Key_0 && code <= Qt::Key_9)
        name = QChar(u'0' + (code - Qt::Key_0));
    else if (code >= Qt::Key_F1 && code <= Qt::Key_F24)
        name = QStringLiteral("F%1").arg(code - Qt::Key_F1 + 1);
    // Runs to the end without a break so that the last match wins: Key_QuoteLeft first gets
    // "Above_Tab", then "grave", which is the name written.
    for (const KeyName &named : namedKeys) {
        if (named.key == code)
            name = QString::fromLatin1(named.name);
    }
    if (name.isEmpty())
        return {};
    // Modifiers come first, in a fixed order, then the key: Ctrl+Alt+Space gives
    // "<Primary><Alt>space" and Meta+F5 gives "<Super>F5".
    QString text;
    const Qt::KeyboardModifiers modifiers = chord.keyboardModifiers();
    if (modifiers & Qt::ControlModifier)
        text += QStringLiteral("<Primary>");
    if (modifiers & Qt::AltModifier)
        text += QStringLiteral("<Alt>");
    if (modifiers & Qt::ShiftModifier)
        text += QStringLiteral("<Shift>");
    if (modifiers & Qt::MetaModifier)
        text += QStringLiteral("<Super>");
    return text + name;
}

// The reverse of accelerator(), but more tolerant, since the user may have edited the binding in
// GNOME's settings: modifiers may come in any order and case, and Ctrl has three spellings. What
// cannot be read in full gives an empty sequence.
QKeySequence GnomeDesktopShortcut::fromAccelerator(const QString &accelerator)
{
    QString rest = accelerator.trimmed();
    Qt::KeyboardModifiers modifiers;
    // Takes one modifier off the front per turn. For "<Super>F5", `end` is 6, mid(1, 5) is "Super"
    // and the rest becomes "F5". A "<" that is never closed ends the reading.
    while (rest.startsWith(QLatin1Char('<'))) {
        const qsizetype end = rest.indexOf(QLatin1Char('>'));
        if (end < 0)
            return {};
        const QString modifier = rest.mid(1, end - 1).toLower();
        // An unknown modifier refuses the whole binding: leaving it out would report a different
        // chord from the one GNOME listens for.
        if (modifier == QLatin1String("primary") || modifier == QLatin1String("control") ||
            modifier == QLatin1String("ctrl"))
            modifiers |= Qt::ControlModifier;
        else if (modifier == QLatin1String("alt"))
            modifiers |= Qt::AltModifier;
        else if (modifier == QLatin1String("shift"))
            modifiers |= Qt::ShiftModifier;
        else if (modifier == QLatin1String("super"))
            modifiers |= Qt::MetaModifier;
        else
            return {};
        rest = rest.mid(end + 1);
    }
    int code = 0;
    // Lower-cased so that "A" and "a" read as the same key. Zero stands for an empty rest, as in
    // "<Alt>" alone, which matches no branch.
    const char16_t first = rest.isEmpty() ? 0 : rest.at(0).toLower().unicode();
    if (rest.size() == 1 && first >= u'a' && first <= u'z')
        code = Qt::Key_A + (first - u'a');
    else if (rest.size() == 1 && rest.at(0).isDigit())
        code = Qt::Key_0 + (rest.at(0).unicode() - u'0');
    else if (rest.size() > 1 && rest.startsWith(QLatin1Char('F'))) {
        // A lone "F" was already taken as the letter. "F5" gives 5, so Key_F1 + 4, while "F25" or
        // "Foo" leaves the code at 0.
        bool ok = false;
        const int number = rest.mid(1).toInt(&ok);
        if (ok && number >= 1 && number <= 24)
            code = Qt::Key_F1 + number - 1;
    }
    // These names are compared with their case, so "space" is read and "Space" is not.
    for (const KeyName &named : namedKeys) {
        if (rest == QLatin1String(named.name))
            code = named.key;
    }
    if (!code)
        return {};
    return QKeySequence(QKeyCombination(modifiers, Qt::Key(code)));
}

bool GnomeDesktopShortcut::available() const
{
    return gio() != nullptr;
}

QKeySequence GnomeDesktopShortcut::key() const
{
    const Gio *functions = gio();
    if (!functions)
        return {};
    // An entry can hold values without being listed, and GNOME runs only listed ones, so the list
    // is asked before the binding is read.
    const Settings settings(functions->g_settings_new(listSchema));
    if (!list(*functions, settings.get()).contains(path()))
        return {};
    const Settings entry(functions->g_settings_new_with_path(entrySchema, path().toUtf8().constData()));
    return fromAccelerator(text(*functions, entry.get(), "binding"));
}

void GnomeDesktopShortcut::set(const QString &name, const QString &command, const QKeySequence &key)
{
    // Without GIO, or for a key that has no name here, nothing is written and a shortcut stored
    // earlier stays as it was.
    const Gio *functions = gio();
    const QString binding = accelerator(key);
    if (!functions || binding.isEmpty())
        return;
    // The entry first: the list names only whole shortcuts.
    const Settings entry(functions->g_settings_new_with_path(entrySchema, path().toUtf8().constData()));
    functions->g_settings_set_string(entry.get(), "name", name.toUtf8().constData());
    functions->g_settings_set_string(entry.get(), "command", command.toUtf8().constData());
    functions->g_settings_set_string(entry.get(), "binding", binding.toUtf8().constData());
    const Settings settings(functions->g_settings_new(listSchema));
    QStringList paths = list(*functions, settings.get());
    // The path is added only when absent, so setting the shortcut again rewrites the entry and
    // leaves the list alone.
    if (!paths.contains(path())) {
        paths.append(path());
        setList(*functions, settings.get(), paths);
    }
}

// Undoes set() in the opposite order: the path leaves the list before the entry is emptied, so the
// list does not name a shortcut with missing values.
void GnomeDesktopShortcut::remove()
{
    const Gio *functions = gio();
    if (!functions)
        return;
    const Settings settings(functions->g_settings_new(listSchema));
    QStringList paths = list(*functions, settings.get());
    // removeAll() also takes out duplicates. The list is written back only if it changed.
    if (paths.removeAll(path()) > 0)
        setList(*functions, settings.get(), paths);
    // Done even when the path was not listed, which clears values left by an entry that is no
    // longer in use.
    const Settings entry(functions->g_settings_new_with_path(entrySchema, path().toUtf8().constData()));
    for (const char *key : {"name", "command", "binding"})
        functions->g_settings_reset(entry.get(), key);
}

QCoro::Task<void> GnomeDesktopShortcut::written()
{
    // The task may run on another thread because the table it points to is a static one that stays
    // in place once resolved.
    const Gio *functions = gio();
    if (!functions)
        co_return;
    // The store's answers arrive on this thread's loop, which keeps running
    // while another thread waits for them.
    QCoro::Task<void> waiting = OffThread::run([functions] { functions->g_settings_sync(); });
    co_await std::move(waiting);
}
