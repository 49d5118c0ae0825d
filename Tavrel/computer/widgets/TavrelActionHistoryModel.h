#pragma once

#include "Tavrel/computer/TavrelActionRecord.h"

#include <QAbstractListModel>
#include <QList>

// The entries the history page shows, in the order given. The display role
// is the entry's title; the page's delegate reads whole records.
class TavrelActionHistoryModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    void setRecords(QList<TavrelActionRecord> records);
    const QList<TavrelActionRecord> &records() const { return m_records; }
    // Nothing for an index outside the list.
    const TavrelActionRecord *record(const QModelIndex &index) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    QList<TavrelActionRecord> m_records;
};
