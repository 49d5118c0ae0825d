#pragma once

#include <QLocale>
#include <QSortFilterProxyModel>

class HomeEntityListModel;

// The entities the page shows: those the application may act on whose name
// contains the search text, letter case ignored by the interface locale's
// rules and accents kept ("etage" does not find "Étage"). Only the name is
// searched, never the state, nor the identifier of a named entity.
class HomeEntityFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit HomeEntityFilter(HomeEntityListModel *source, QObject *parent = nullptr);

    void setSearch(const QString &search, const QLocale &locale);
    // The source row of a shown row.
    int sourceRow(int row) const;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    HomeEntityListModel *m_source;
    QString m_lowered;
};
