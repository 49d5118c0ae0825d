#pragma once

#include "Tavrel/usage/ActivityBucket.h"
#include "Tavrel/usage/UsageEvent.h"

#include <QList>
#include <QString>

#include <functional>

// Keeps the desktop widgets' seven-day snapshot in step with the default
// usage journal: rewrites "activity.json" when the days or the language
// changed, and asks the widgets to reload at most once every 300 seconds
// per process, a later change being shown by one trailing reload. The file
// is written on a worker thread; snapshots asked for while a write runs are
// coalesced into one more. Main thread; never reports a failure.
namespace ZefraWidgets {

inline constexpr double reloadInterval = 300;

// `source` is the journal's file: only the default journal feeds the
// widgets. `now` is seconds since 2001.
void publish(const QList<UsageEvent> &events, const QString &source, double now);
// Whether the journal on `source` feeds the widgets: only the default one,
// and nothing after a reset.
bool feeds(const QString &source);
// The reading of the clock a publication is dated with.
double now();
// Publishes the week as UsageDashboard::make(events, 7, "all", now) counts
// it from a journal that feeds().
void publishWeek(const QList<ActivityBucket> &days, double now);
// Waits until the last snapshot asked for is written (or failed) and its
// reload requested; runs at quit.
void flush();
// From the reset on nothing is written and a pending reload never happens.
void stopForReset();

// Seams for tests: the clock now() and the delayed reload read, and how a reload is
// delayed (it returns a function that cancels it). Empty restores the
// defaults; resetForTesting() also forgets the last reload and the reset.
using Clock = std::function<double()>;
using Delay = std::function<std::function<void()>(double seconds, std::function<void()> fire)>;
void setClockForTesting(Clock clock);
void setDelayForTesting(Delay delay);
// Run on the worker before each write (empty: none).
void setWriteGateForTesting(std::function<void()> gate);
void resetForTesting();

} // namespace ZefraWidgets
