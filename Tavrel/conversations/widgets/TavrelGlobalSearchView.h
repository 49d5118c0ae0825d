#pragma once

#include "Tavrel/conversations/TavrelSearchHit.h"
#include "Tavrel/library/Conversation.h"
#include "Tavrel/library/Project.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>

class AssistantStore;
class QCheckBox;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

// The global search window's content: a search field, the trash option and
// the results. A change of the text or the option restarts a short wait;
// only when it ends is the library searched, on a copy and off the main
// thread. A result that arrives after a newer change is dropped, so an
// earlier, slower search never replaces newer results. Clicking a result
// shows it in the main window and closes the search.
class TavrelGlobalSearchView : public QWidget {
    Q_OBJECT
public:
    using Search = std::function<QList<TavrelSearchHit>(const QString &query, const QList<Conversation> &conversations,
                                                        const QList<Project> &projects, bool includeTrash)>;

    static constexpr std::chrono::milliseconds defaultDebounce{180};
    static constexpr const char *windowIdentifier = "global-search";

    // `dismiss` empty: closes the managed window that shows the view.
    explicit TavrelGlobalSearchView(AssistantStore *store, std::function<void()> dismiss = {},
                                    QWidget *parent = nullptr);
    ~TavrelGlobalSearchView() override;

    // Opens the window "global-search", or brings the open one forward with
    // its query, option and results.
    static void open(AssistantStore *store);

    // Tests shorten or lengthen the wait and replace the search.
    void setDebounce(std::chrono::milliseconds debounce);
    std::chrono::milliseconds debounce() const;
    void setSearch(Search search);

    QString query() const;
    bool includeTrash() const;
    const QList<TavrelSearchHit> &hits() const { return m_hits; }
    // Which face shows: the introduction, no results, the list, or the
    // library still loading (searched once it is in).
    enum class Face { introduction, noResults, results, loading };
    Face face() const;
    // How many searches started (after their wait), for tests.
    int searchesStarted() const { return m_searchesStarted; }

    void choose(const TavrelSearchHit &hit);

Q_SIGNALS:
    void searchStarted(const QString &query, bool includeTrash);
    // After `hits` was replaced by a completed search.
    void hitsChanged();

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void paintBar();
    void restart();
    void runSearch();
    void showHits(QList<TavrelSearchHit> hits);
    void updateFace();
    void dismiss();

    QPointer<AssistantStore> m_store;
    std::function<void()> m_dismiss;
    Search m_search;
    QTimer *m_wait = nullptr;
    quint64 m_generation = 0;
    int m_searchesStarted = 0;
    bool m_shown = false;
    QList<TavrelSearchHit> m_hits;

    QWidget *m_bar = nullptr;
    QLineEdit *m_field = nullptr;
    QCheckBox *m_trash = nullptr;
    QStackedWidget *m_faces = nullptr;
    QLabel *m_noResultsText = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_rows = nullptr;
};
