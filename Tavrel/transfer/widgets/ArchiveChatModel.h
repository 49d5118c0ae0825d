#pragma once

#include "Tavrel/transfer/ExportArchive.h"

#include <QAbstractListModel>
#include <QSet>

// The conversations of an export archive as checkable rows (titles as
// stored), with the identifiers of the ticked ones. Filling it with 10,000
// conversations is one reset, so the list lays out once.
class ArchiveChatModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int IdRole = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;
    // Rows let go of (here and by setRows) are freed on a worker: those of a
    // large archive hold the last references to tens of thousands of texts.
    ~ArchiveChatModel() override;

    // The rows of an archive's conversations, prepared on a worker: for
    // 10,000 conversations this takes tens of milliseconds.
    struct Rows {
        QList<QString> ids;
        QList<QString> titles;
        qsizetype distinct = 0; // identifiers, an archive may repeat one
    };
    static Rows rowsOf(const QList<ExportArchive::Chat> &chats);

    // Replaces the rows; nothing is ticked afterwards.
    void setRows(Rows rows);
    void clear();
    const QSet<QString> &chosen() const { return m_chosen; }
    bool allTicked() const { return !m_rows.ids.isEmpty() && m_chosen.size() == m_rows.distinct; }
    // Every row, those a filter hides too.
    void setAllTicked(bool ticked);
    // Off, a row's tick no longer changes (its look stays).
    void setCheckable(bool checkable) { m_checkable = checkable; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

Q_SIGNALS:
    void chosenChanged();

private:
    Rows m_rows;
    QSet<QString> m_chosen;
    bool m_checkable = true;
};
