#pragma once

#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Cancellation.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

class StoreTask;

// The chat models each hosted engine offers to the stored credential, read
// from the provider's model list once per engine until a forced reload or a
// clear, kept in memory only. Main thread only. Loads never fail to their
// callers: a failure keeps the previous list and leaves a message in
// errors(). Every change emits changed().
class ProviderModelCatalog : public QObject {
    Q_OBJECT
public:
    // The accepted identifiers of one reply page and the cursor of the next.
    struct Page {
        QStringList models;
        std::optional<QString> next;
    };

    struct Limits {
        std::chrono::milliseconds request{25'000}; // per page, without progress and in all
        std::chrono::milliseconds load{60'000};    // the whole load, all pages
    };

    static constexpr int maximumPages = 12;
    // A reply of this size or more is refused while it is read.
    static constexpr qint64 maximumBytes = 10'000'000;

    // The application's catalogue; tests may make their own.
    static ProviderModelCatalog &shared();
    explicit ProviderModelCatalog(QObject *parent = nullptr);
    ~ProviderModelCatalog() override;

    // Engine identifier to its list; no entry: not loaded; empty: loaded,
    // nothing compatible.
    const QMap<QString, QStringList> &models() const { return m_models; }
    const QMap<QString, QString> &errors() const { return m_errors; }
    const QSet<QString> &loading() const { return m_loading; }

    // Loads the engine's list unless it is loaded (or `force`) and a
    // credential is stored; joins a running load whatever `force` says.
    // Returns when that load has ended, or at once when `token` is cancelled
    // (the load goes on for the others). Never throws.
    QCoro::Task<void> ensure(AIEngine engine, bool force = false, Cancellation::Token token = {});
    // Forgets the engine's list and message and stops its running load.
    void clear(AIEngine engine);

    // One whole load: every page, de-duplicated and ordered. Throws
    // BridgeError, or CancellationError when `token` is cancelled.
    static QCoro::Task<QStringList> fetch(AIEngine engine, Cancellation::Token token = {});
    // One reply page. Throws BridgeError when it is not of the expected shape.
    static Page decode(const QByteArray &data, AIEngine provider);
    // De-duplicated, higher versions first, in a total order.
    static QStringList ordered(const QStringList &models);

    static Limits limits();
    // Tests shorten the time limits; the application keeps the defaults.
    static void setLimits(Limits limits);

Q_SIGNALS:
    void changed();

private:
    struct Outcome;
    static QCoro::Task<void> load(QPointer<ProviderModelCatalog> catalog, AIEngine engine, quint64 epoch,
                                  Cancellation::Token token);
    void finish(const QString &engine, quint64 epoch, const Outcome &outcome);

    QMap<QString, QStringList> m_models;
    QMap<QString, QString> m_errors;
    QSet<QString> m_loading;
    QHash<QString, std::shared_ptr<StoreTask>> m_jobs;
    // Raised by clear(): a load of an older epoch changes nothing when it ends.
    QHash<QString, quint64> m_epochs;
};
