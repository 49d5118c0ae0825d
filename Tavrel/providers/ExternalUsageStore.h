#pragma once

#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/providers/ExternalUsageReport.h"

#include <QCoroTask>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

// The organisation usage reports of the providers while the application
// runs, per engine identifier: the last report, the sentence of the last
// failed attempt and whether a fetch runs. Fetches happen only when asked;
// nothing is kept on disk. Main thread.
class ExternalUsageStore : public QObject {
    Q_OBJECT
public:
    // A report this young is reused for every period it covers.
    static constexpr double reuseSeconds = 300;

    static ExternalUsageStore &shared();

    const QMap<QString, ExternalUsageReport> &reports() const { return m_reports; }
    const QMap<QString, QString> &errors() const { return m_errors; }
    const QSet<QString> &loading() const { return m_loading; }

    // Fetches the report of the last `days` UTC days unless a fresh one
    // covers them, the engine has no credential, or a fetch already runs (its
    // days are then queued for one follow-up, forced when any queued request
    // was). Never throws; cancelling the token records nothing.
    QCoro::Task<void> refresh(AIEngine engine, int days, bool force = false, Cancellation::Token token = {});
    // Drops the report and error at once; a fetch still running publishes nothing.
    void forget(AIEngine engine);

    void setClockForTesting(std::function<double()> clock);
    void resetForTesting();

Q_SIGNALS:
    void changed();

private:
    using QObject::QObject;

    enum class Decision { fetch, queued, fresh };
    Decision decide(const QString &key, int days, bool force, double start);
    double now() const;

    QMap<QString, ExternalUsageReport> m_reports;
    QMap<QString, QString> m_errors;
    QSet<QString> m_loading;
    QHash<QString, qint64> m_generations;
    struct Queued {
        int days = 0;
        bool force = false;
    };
    QHash<QString, Queued> m_pending;
    std::function<double()> m_clock;
};
