#pragma once

#include "Tavrel/home/HomeEntity.h"

#include <QAbstractListModel>
#include <QLocale>

// The Home Assistant entities the page loaded last, in the server's order.
// Each row also keeps its name lowered once, so that filtering thousands of
// rows on every keystroke only compares.
class HomeEntityListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { stateRole = Qt::UserRole + 1, loweredNameRole, actionableRole };

    explicit HomeEntityListModel(QObject *parent = nullptr);

    void setEntities(QList<HomeEntity> entities, const QLocale &locale);
    const QList<HomeEntity> &entities() const { return m_entities; }
    const HomeEntity &entity(int row) const { return m_entities.at(row); }
    const QString &loweredName(int row) const { return m_lowered.at(row); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    QList<HomeEntity> m_entities;
    QStringList m_lowered;
};
