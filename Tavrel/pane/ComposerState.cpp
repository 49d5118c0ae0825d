/*
 * Turns the state of an AssistantStore into what the composer displays: whether its buttons work
 * and what its status line says. The functions keep nothing between calls and take the store by
 * const reference, so they can run in any order and again after a store change. An empty optional
 * or list tells the caller that there is nothing to show.
 */
#include "Tavrel/pane/ComposerState.h"

#include "Tavrel/engines/QuotaTexts.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"

#include <QDateTime>

namespace ComposerState {

bool sendEnabled(const AssistantStore &store)
{
    return store.busy() || store.canSend();
}

bool attachEnabled(const AssistantStore &store)
{
    if (store.busy() || store.resetting())
        return false;
    const Conversation *selected = store.selected();
    // No selected conversation, or one without a document list, counts as 0 documents, so
    // attaching stays possible. With 9 attached the button still works; the tenth turns it off.
    const qsizetype documents = selected && selected->documents ? selected->documents->size() : 0;
    return documents <= 9;
}

QString engineLabel(const AssistantStore &store)
{
    const QString engine = store.engine();
    const std::optional<AIEngine> known = AIEngine::fromRawValue(engine);
    // The automatic mode is tested first, so the local engine gets the prefix too instead of its
    // own sentence. An unknown engine appears by its raw value here, but as the general label
    // below.
    if (store.automaticEngine())
        return QStringLiteral("Auto · ") + (known ? known->name() : engine);
    if (engine == QLatin1String("apple"))
        return L("Sur cet ordinateur");
    if (known)
        return known->name();
    return L("Orchestrateur");
}

bool showsProgress(const AssistantStore &store)
{
    return store.busy() || store.importing();
}

std::optional<QString> durationText(const AssistantStore &store)
{
    const std::optional<double> elapsed = store.elapsed();
    if (!elapsed)
        return std::nullopt;
    // A fixed format in every language, never the locale's decimal comma.
    return QString::number(*elapsed, 'f', 1) + QStringLiteral(" s");
}

QList<QuotaLine> quotaLines(const AssistantStore &store)
{
    QList<QuotaLine> lines;
    const std::optional<QuotaSnapshot> &quota = store.quota();
    if (!store.isConnected(QStringLiteral("codex")) || !quota)
        return lines;
    if (quota->credits)
        lines.append({QuotaTexts::creditsSummary(*quota->credits), QString()});
    for (const QuotaSnapshot::Window &window : quota->windows) {
        // 300 minutes are 5 hours and 10080 are 7 days; a window of another length gives no line.
        if (window.minutes != 300 && window.minutes != 10080)
            continue;
        QString toolTip;
        // Checked before converting: a time outside the calendar has no date.
        if (window.resetsAt && RecordDate::isRepresentable(RecordDate::fromUnixSeconds(*window.resetsAt))) {
            // The time is in seconds, possibly with a fraction, and Qt takes milliseconds: 1.5
            // becomes 1500.
            const QDateTime moment = QDateTime::fromMSecsSinceEpoch(qint64(*window.resetsAt * 1000.0));
            toolTip = AppLanguage::locale().toString(moment.toLocalTime(), QLocale::ShortFormat);
        }
        lines.append({L("%@ · %d %% restant", QuotaTexts::windowLabel(window), window.remaining), toolTip});
    }
    return lines;
}

} // namespace ComposerState
