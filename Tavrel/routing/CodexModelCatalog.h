#pragma once

#include "Tavrel/codex/CodexModelOption.h"
#include "Tavrel/library/CodexRunSettings.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class StoreTask;

// The Codex models the signed-in account may use, as Codex's app server
// lists them, loaded on demand through the bridge. Main thread only. A load
// never fails to its callers: a failure keeps the previous list and sets
// error(). Every change emits changed().
class CodexModelCatalog : public QObject {
    Q_OBJECT
public:
    // The application's catalogue; tests may make their own.
    static CodexModelCatalog &shared();
    explicit CodexModelCatalog(QObject *parent = nullptr);
    ~CodexModelCatalog() override;

    // The visible models of the last successful load, in the reply's order.
    const QList<CodexModelOption> &models() const { return m_models; }
    bool loading() const { return m_loading; }
    // In the interface language of the moment: the failure is kept, not its sentence.
    std::optional<QString> error() const;

    // Starts a load unless one runs or Codex is not signed in.
    void refresh();
    // Loads when the list is empty, then waits for the last load. Returns at
    // once when `token` is cancelled; the load itself goes on. Never throws.
    QCoro::Task<void> ensureLoaded(Cancellation::Token token = {});
    // Stops a running load (its late end changes nothing) and empties the list.
    void clear();

    // The option of the settings' model, else the default one, else the first.
    std::optional<CodexModelOption> option(const CodexRunSettings &settings) const;
    // `settings` completed from the catalogue: the option's model, the
    // requested effort when offered else its default, the tier only when
    // offered; unchanged with an empty catalogue. Stored values that could not
    // go onto a command line are dropped first.
    CodexRunSettings resolved(const CodexRunSettings &settings) const;

    static QString effortName(const QString &effort);
    static QString tierName(const QString &tier);

    // A load that has not ended after this long fails. Tests shorten it.
    static std::chrono::milliseconds loadDeadline();
    static void setLoadDeadline(std::chrono::milliseconds deadline);

Q_SIGNALS:
    void changed();

private:
    struct Outcome;
    static QCoro::Task<void> load(QPointer<CodexModelCatalog> catalog, quint64 generation, Cancellation::Token token);
    void finish(quint64 generation, const Outcome &outcome);

    QList<CodexModelOption> m_models;
    bool m_loading = false;
    bool m_failed = false;
    std::shared_ptr<StoreTask> m_task;
    // Raised by every load and every clear(): only the load of the current
    // generation may publish or end the loading state.
    quint64 m_generation = 0;
};
