#pragma once

#include "Tavrel/codex/BridgeOptions.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/transfer/ExportArchive.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

// What a successful "ask" used, handed to the usage recorder.
struct CodexUsageEvent {
    QString model;
    std::optional<qint64> inputTokens;
    std::optional<qint64> outputTokens;
    std::optional<qint64> cachedTokens;
    double seconds = 0;
};

// One request to the Codex bridge. The request's "op" key names the
// operation ("ask", "connect", "disconnect", "status", "models", "quota",
// "export", "list", "read", "projectRead", "projects"); the reply is the
// compact bytes of one JSON object. The work runs on a thread of its own, so
// awaiting a job never blocks the caller's event loop. Callers hold the job
// (usually through a shared_ptr) only to cancel it.
class BridgeJob {
public:
    BridgeJob();
    explicit BridgeJob(BridgeOptions options);
    ~BridgeJob();
    BridgeJob(const BridgeJob &) = delete;
    BridgeJob &operator=(const BridgeJob &) = delete;

    // Throws BridgeError with a localised message, FileError for a file that
    // cannot be read, or CancellationError when cancel() was called before or
    // during the run. Returns only once the operation has ended (its child
    // stopped and reaped), also after a cancellation.
    QCoro::Task<QByteArray> run(QMap<QString, QString> request);
    // "export" of the file at `path`, read straight into its archive on the
    // job's thread (ExportReader::archive): an export reaches 150 MB, and its
    // caller is spared a JSON reply to encode or walk. The file's bytes and
    // the parser's buffers are freed there too. Throws as run(), and
    // DecodingError for a document the archive's records refuse.
    QCoro::Task<ExportArchive> readExport(QString path);
    // A page of the local Codex history: "list" with a Boolean "archived".
    QCoro::Task<QByteArray> list(std::optional<QString> cursor, bool archived);

    // Safe at any time and from any thread, also before run() or after it
    // finished. The running child is stopped (SIGTERM, grace, SIGKILL);
    // every later child of this job is refused.
    void cancel();
    bool isCancelled() const;

    // Receives the address a "connect" asks the user to open, on the main
    // thread, while the sign-in still waits. Set before run().
    void onSignInAddress(std::function<void(const QString &)> handler);

    // The Codex program: TAVREL_CODEX_PATH when set (tests), otherwise the
    // first executable of "helpers/codex" beside our executable,
    // "~/.local/bin/codex", "/usr/local/bin/codex", "/usr/bin/codex". PATH
    // is not searched. Throws BridgeError when none is executable.
    static QString executable();

    // Receives one event per successful "ask", on the thread that awaited
    // the job. The usage journal installs it at start-up.
    using UsageRecorder = std::function<void(const CodexUsageEvent &)>;
    static void setUsageRecorder(UsageRecorder recorder);

private:
    struct Reply {
        QByteArray bytes;                     // the compact encoding of the reply
        std::optional<ExportArchive> archive; // for readExport()
    };
    QCoro::Task<Reply> runObject(QJsonObject request, bool archive);

    struct Shared;
    std::shared_ptr<Shared> m_shared;
};
