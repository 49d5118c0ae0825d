#pragma once

#include "Tavrel/conversations/TavrelSearchHit.h"
#include "Tavrel/library/Conversation.h"
#include "Tavrel/library/Project.h"

#include <QList>
#include <QString>

// The global search over projects, conversations, messages and documents:
// a scan of the given lists at each query, ignoring case and accents. Pure
// functions of their arguments, safe on any thread.
namespace TavrelSearchIndex {

inline constexpr qsizetype maximumHits = 300;

// Project hits first, then conversation by conversation from the most
// recently updated: its own hit, its message hits, its document hits.
QList<TavrelSearchHit> find(const QString &query, const QList<Conversation> &conversations,
                            const QList<Project> &projects, bool includeTrash = false);
// The first `limit` hits of find() (never more than maximumHits), the
// search stopping there.
QList<TavrelSearchHit> findFirst(qsizetype limit, const QString &query, const QList<Conversation> &conversations,
                                 const QList<Project> &projects, bool includeTrash = false);

// About 55 characters before the first match and 125 after it, "…" where the
// text goes on, line feeds as spaces; the first 180 characters when nothing
// matches.
QString excerpt(const QString &text, const QString &query);

} // namespace TavrelSearchIndex
