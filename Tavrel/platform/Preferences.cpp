#include "Tavrel/platform/Preferences.h"

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/DamagedFile.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/FileLock.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QThreadPool>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <vector>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr qint64 preferencesCap = 16 * 1024 * 1024;

std::unique_ptr<Preferences> &standardInstance()
{
    static std::unique_ptr<Preferences> instance;
    return instance;
}

QMutex &standardMutex()
{
    static QMutex mutex;
    return mutex;
}

QJsonObject preferencesApplied(QJsonObject values, const QJsonObject &changes, const QStringList &removals)
{
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        values.insert(it.key(), it.value());
    for (const QString &key : removals)
        values.remove(key);
    return values;
}

// The kernel's notices of changes in the preferences' folders, so that a read
// learns whether its file changed without asking the file system: views read
// preferences many times a frame. One inotify descriptor for the process
// (instances are few per user); never destroyed.
class FolderNotices {
public:
    static FolderNotices &shared()
    {
        static auto *const instance = new FolderNotices;
        return *instance;
    }

    // A count that moves whenever `name` in `folder` may have changed since it
    // was last given. Every notice the kernel queued before this call is
    // counted: a change made after it moves the count again. Nothing when the
    // folder cannot be watched (absent, remote, no descriptor left): the
    // caller then compares the file's stamp.
    std::optional<quint64> mark(const QByteArray &folder, const QByteArray &name)
    {
        QMutexLocker lock(&m_mutex);
        if (m_fd < 0) {
            if (m_failed)
                return std::nullopt;
            m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (m_fd < 0) {
                m_failed = true;
                return std::nullopt;
            }
        }
        drainLocked();
        auto it = m_folders.find(folder);
        if (it == m_folders.end()) {
            if (!isLocal(folder))
                return std::nullopt;
            const int watch =
                ::inotify_add_watch(m_fd, folder.constData(),
                                    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
            // The same folder by another path shares its watch: left to stamps.
            if (watch < 0 || m_byWatch.contains(watch))
                return std::nullopt;
            // Whatever happened before the watch is unknown: a new count.
            it = m_folders.insert(folder, Folder{watch, ++m_count, {}});
            m_byWatch.insert(watch, folder);
        }
        return it->names.value(name, it->since);
    }

private:
    struct Folder {
        int watch = -1;
        quint64 since = 0;
        QHash<QByteArray, quint64> names;
    };

    // Network and user-space file systems do not tell of other computers'
    // or servers' changes.
    static bool isLocal(const QByteArray &folder)
    {
        struct statfs info {};
        if (::statfs(folder.constData(), &info) != 0)
            return false;
        switch (static_cast<unsigned long>(info.f_type)) {
        case 0x6969UL:     // NFS
        case 0x517BUL:     // SMB
        case 0xFF534D42UL: // CIFS
        case 0xFE534D42UL: // SMB2
        case 0x65735546UL: // FUSE
        case 0x00C36400UL: // Ceph
        case 0x01021997UL: // 9P
            return false;
        default:
            return true;
        }
    }

    void forgetLocked(int watch)
    {
        const auto path = m_byWatch.constFind(watch);
        if (path == m_byWatch.constEnd())
            return;
        m_folders.remove(*path);
        m_byWatch.erase(path);
    }

    void drainLocked()
    {
        alignas(struct inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
            if (length <= 0)
                return;
            for (ssize_t at = 0; at < length;) {
                const auto *notice = reinterpret_cast<const struct inotify_event *>(buffer + at);
                at += ssize_t(sizeof(struct inotify_event)) + notice->len;
                if (notice->mask & IN_Q_OVERFLOW) {
                    // Notices were lost: every file may have changed.
                    for (Folder &folder : m_folders) {
                        folder.since = ++m_count;
                        folder.names.clear();
                    }
                    continue;
                }
                if (notice->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    // The folder is gone or elsewhere: the next read watches
                    // what is at its path then, under a new count.
                    if (notice->mask & IN_MOVE_SELF)
                        ::inotify_rm_watch(m_fd, notice->wd);
                    forgetLocked(notice->wd);
                    continue;
                }
                const auto path = m_byWatch.constFind(notice->wd);
                if (path == m_byWatch.constEnd() || notice->len == 0)
                    continue;
                m_folders[*path].names.insert(QByteArray(notice->name), ++m_count);
            }
        }
    }

    QMutex m_mutex;
    int m_fd = -1;
    bool m_failed = false;
    quint64 m_count = 0;
    QHash<QByteArray, Folder> m_folders;
    QHash<int, QByteArray> m_byWatch;
};

} // namespace

Preferences::Preferences(QString filePath) : m_path(std::move(filePath))
{
    const QFileInfo info(m_path);
    m_folderName = QFile::encodeName(info.absolutePath());
    m_fileName = QFile::encodeName(info.fileName());
}

Preferences::~Preferences()
{
    finishWrites();
}

Preferences &Preferences::standard()
{
    QMutexLocker lock(&standardMutex());
    auto &instance = standardInstance();
    if (!instance)
        instance = std::make_unique<Preferences>(DataPaths::configFolder() + QStringLiteral("/preferences.json"));
    return *instance;
}

void Preferences::resetStandard()
{
    // Objects may still hold the earlier instance: it stays alive (and keeps
    // its file) rather than dangle.
    static std::vector<std::unique_ptr<Preferences>> retired;
    QMutexLocker lock(&standardMutex());
    if (!standardInstance())
        return;
    // Its writes end in the file it was made for, as at the end of a process.
    standardInstance()->finishWrites();
    retired.push_back(std::move(standardInstance()));
}

Preferences::Stamp Preferences::stampOfFile() const
{
    struct stat info {};
    if (::stat(QFile::encodeName(m_path).constData(), &info) != 0)
        return {};
    return {qint64(info.st_dev), qint64(info.st_ino), qint64(info.st_size),
            qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

Preferences::Contents Preferences::readFile() const
{
    Contents contents;
    try {
        if (const auto bytes = AtomicFile::readCapped(m_path, preferencesCap)) {
            QJsonParseError error{};
            const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
            if (error.error == QJsonParseError::NoError && document.isObject())
                contents.values = document.object();
            else
                contents.unreadable = !bytes->trimmed().isEmpty();
        }
    } catch (const FileError &) {
        contents.unreadable = true;
    }
    return contents;
}

void Preferences::publishLocked(const QJsonObject &fileValues, bool unreadable, const Stamp &stamp) const
{
    const QJsonObject values = m_expected.isEmpty() ? fileValues : preferencesApplied(fileValues, m_expected, {});
    if (values != m_values || !m_loaded)
        ++m_revision;
    m_values = values;
    m_unreadable = unreadable;
    m_stamp = stamp;
    m_loaded = true;
    m_racy = isRacy(stamp);
}

// File times advance in coarse ticks and a replaced file may reuse the
// inode number of an earlier one, so two writes by another process within one
// tick can leave the same stamp. While the file is that young its stamp is not
// trusted and reads look at the content again.
bool Preferences::isRacy(const Stamp &stamp)
{
    if (stamp.mtimeNs < 0)
        return false;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const qint64 nowNs = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    return nowNs - stamp.mtimeNs < 2000000000;
}

void Preferences::refreshLocked() const
{
    // Erased preferences live in memory: only another process's new file
    // replaces them, which the stamp tells.
    if (!m_erased && !m_linked) {
        if (const std::optional<quint64> mark = FolderNotices::shared().mark(m_folderName, m_fileName)) {
            if (m_loaded && m_marked && *mark == m_mark)
                return;
            struct stat link {};
            // A link's target changes where the folder's notices do not tell.
            if (::lstat(QFile::encodeName(m_path).constData(), &link) == 0 && S_ISLNK(link.st_mode)) {
                m_linked = true;
            } else {
                const Stamp stamp = stampOfFile();
                const Contents contents = readFile();
                publishLocked(contents.values, contents.unreadable, stamp);
                m_mark = *mark;
                m_marked = true;
                return;
            }
        }
    }
    m_marked = false;
    const Stamp stamp = stampOfFile();
    if (!m_loaded || m_racy || !(stamp == m_stamp)) {
        const Contents contents = readFile();
        publishLocked(contents.values, contents.unreadable, stamp);
    }
}

QJsonValue Preferences::value(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    refreshLocked();
    const auto it = m_values.constFind(key);
    return it == m_values.constEnd() ? QJsonValue(QJsonValue::Undefined) : it.value();
}

bool Preferences::contains(const QString &key) const
{
    return !value(key).isUndefined();
}

std::optional<bool> Preferences::boolean(const QString &key) const
{
    const QJsonValue v = value(key);
    return v.isBool() ? std::optional<bool>(v.toBool()) : std::nullopt;
}

std::optional<qint64> Preferences::integer(const QString &key) const
{
    const QJsonValue v = value(key);
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (d != d || d < -9.0e15 || d > 9.0e15 || double(qint64(d)) != d)
        return std::nullopt;
    return qint64(d);
}

std::optional<double> Preferences::number(const QString &key) const
{
    const QJsonValue v = value(key);
    return v.isDouble() ? std::optional<double>(v.toDouble()) : std::nullopt;
}

std::optional<QString> Preferences::string(const QString &key) const
{
    const QJsonValue v = value(key);
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

std::optional<QStringList> Preferences::stringList(const QString &key) const
{
    const QJsonValue v = value(key);
    if (!v.isArray())
        return std::nullopt;
    QStringList result;
    for (const QJsonValue &item : v.toArray()) {
        if (!item.isString())
            return std::nullopt;
        result.append(item.toString());
    }
    return result;
}

std::optional<QJsonObject> Preferences::object(const QString &key) const
{
    const QJsonValue v = value(key);
    return v.isObject() ? std::optional<QJsonObject>(v.toObject()) : std::nullopt;
}

bool Preferences::set(const QString &key, const QJsonValue &value)
{
    if (value.isUndefined())
        return remove(key);
    return update(QJsonObject{{key, value}});
}

bool Preferences::remove(const QString &key)
{
    return update({}, {key});
}

void Preferences::keepInMemory(const QJsonObject &changes, const QStringList &removals)
{
    QMutexLocker lock(&m_mutex);
    const QJsonObject values = preferencesApplied(m_values, changes, removals);
    if (values != m_values)
        ++m_revision;
    m_values = values;
}

void Preferences::expect(const QJsonObject &changes)
{
    QMutexLocker lock(&m_mutex);
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        m_expected.insert(it.key(), it.value());
    const QJsonObject values = preferencesApplied(m_values, changes, {});
    if (values != m_values)
        ++m_revision;
    m_values = values;
}

void Preferences::updateInBackground(const QJsonObject &changes)
{
    expect(changes);
    QMutexLocker lock(&m_writerMutex);
    if (!m_writer) {
        m_writer = std::make_unique<QThreadPool>();
        m_writer->setObjectName(QStringLiteral("Tavrel preferences"));
        m_writer->setMaxThreadCount(1);
    }
    ++m_backgroundWrites;
    m_writer->start([this, changes] {
        write(changes, {});
        --m_backgroundWrites;
    });
}

void Preferences::finishWrites()
{
    if (m_backgroundWrites.load() == 0)
        return;
    // Not a wait on a write's future: that would run a write not yet
    // started on this thread, beside (and before) an earlier one.
    QMutexLocker lock(&m_writerMutex);
    if (m_writer)
        m_writer->waitForDone();
}

bool Preferences::update(const QJsonObject &changes, const QStringList &removals)
{
    finishWrites();
    return write(changes, removals);
}

bool Preferences::write(const QJsonObject &changes, const QStringList &removals)
{
    QMutexLocker writing(&m_writeMutex);
    // Once this update has published, an expected value it carried is no
    // longer ahead of the file (or, the write failing, is kept in memory).
    const auto settle = qScopeGuard([this, &changes] {
        if (changes.isEmpty())
            return;
        QMutexLocker lock(&m_mutex);
        for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
            const auto expected = m_expected.constFind(it.key());
            if (expected != m_expected.constEnd() && expected.value() == it.value())
                m_expected.remove(it.key());
        }
    });
    if (m_erased) {
        keepInMemory(changes, removals);
        return false;
    }
    std::optional<Contents> current;
    Stamp before;
    try {
        AtomicFile::ensureFolder(QFileInfo(m_path).absolutePath());
        FileLock fileLock(m_path + QStringLiteral(".lock"));
        // Another process may have written since our last read.
        before = stampOfFile();
        current = readFile();
        if (current->unreadable) {
            // Keep a damaged file for the user instead of replacing it.
            // A file that cannot be moved stays as it is: the change is kept
            // in memory only.
            if (fileLock.held())
                DamagedFile::moveAside(m_path);
        }
        const QJsonObject values = preferencesApplied(current->values, changes, removals);
        if (values == current->values && !current->unreadable && AtomicFile::exists(m_path)) {
            QMutexLocker lock(&m_mutex);
            publishLocked(current->values, false, before);
            return true;
        }
        bool written = false;
        if (fileLock.held()) {
            AtomicFile::write(m_path, QJsonDocument(values).toJson(QJsonDocument::Indented), 0600);
            written = true;
        }
        const Stamp after = stampOfFile();
        QMutexLocker lock(&m_mutex);
        publishLocked(values, false, after);
        return written;
    } catch (const FileError &) {
        if (current) {
            QMutexLocker lock(&m_mutex);
            publishLocked(current->values, current->unreadable, before);
        }
        keepInMemory(changes, removals);
    }
    return false;
}

bool Preferences::eraseForReset()
{
    QMutexLocker writing(&m_writeMutex);
    QMutexLocker lock(&m_mutex);
    m_erased = true;
    m_expected = {};
    bool gone = true;
    for (const QString &path : {m_path, m_path + QStringLiteral(".lock")}) {
        if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
            gone = false;
    }
    if (!m_values.isEmpty())
        ++m_revision;
    m_values = {};
    m_unreadable = false;
    m_loaded = true;
    m_stamp = {};
    m_racy = false;
    return gone;
}

QJsonObject Preferences::snapshot() const
{
    QMutexLocker lock(&m_mutex);
    refreshLocked();
    return m_values;
}

quint64 Preferences::revision() const
{
    QMutexLocker lock(&m_mutex);
    refreshLocked();
    return m_revision;
}
