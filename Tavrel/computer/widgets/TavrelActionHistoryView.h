#pragma once

#include "Tavrel/computer/TavrelActionRecord.h"

#include <QList>
#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QStackedWidget;
class TavrelActionHistory;
class TavrelActionHistoryModel;

// The page "Historique des actions": the journal of actions on this
// computer, newest first, narrowed by a search text and a result filter,
// with the journal's write error under it. It only reads the journal, and
// follows every change of it at once.
class TavrelActionHistoryView : public QWidget {
    Q_OBJECT
public:
    // `history` nullptr: TavrelActionHistory::shared().
    explicit TavrelActionHistoryView(TavrelActionHistory *history = nullptr, QWidget *parent = nullptr);
    ~TavrelActionHistoryView() override;

    // The page as a managed window of its own ("TavrelActionHistoryView").
    static void open();
    static QString identity() { return QStringLiteral("TavrelActionHistoryView"); }

    // The entries shown: newest first, of the status (or every status for
    // "all"), whose title, provider and target, joined by blanks, contain
    // `search` in any letter case (the search is not trimmed).
    static QList<TavrelActionRecord> filtered(const QList<TavrelActionRecord> &records, const QString &search,
                                              const QString &status);
    QList<TavrelActionRecord> filtered() const;

    // The engine badge of a provider: the identifier of the engine of that
    // display name, or the provider text itself.
    static QString badgeEngine(const QString &provider);
    // The start of an entry as the list shows it, in the interface locale.
    static QString startedText(double started);

    QString search() const;
    QString status() const;

private:
    void refresh();
    void copyTarget();

    TavrelActionHistory *m_history;
    QLineEdit *m_search = nullptr;
    QComboBox *m_status = nullptr;
    QStackedWidget *m_body = nullptr;
    QListView *m_list = nullptr;
    TavrelActionHistoryModel *m_model = nullptr;
    QLabel *m_error = nullptr;
};
