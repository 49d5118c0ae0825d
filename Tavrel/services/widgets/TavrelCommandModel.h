/*
 * Declares the read-only list model between the palette and its view: it holds the commands and
 * one selected row number, and views read both through item roles.
 */
#pragma once

#include "Tavrel/services/TavrelCommand.h"

#include <QAbstractListModel>
#include <QList>

// The palette's rows: one per command, plain text only.
class TavrelCommandModel : public QAbstractListModel {
    Q_OBJECT
public:
    // Counting from Qt::UserRole + 1 keeps these values clear of Qt's own roles.
    enum Role { DetailRole = Qt::UserRole + 1, SymbolRole, IdRole, SelectedRole };

    using QAbstractListModel::QAbstractListModel;

    void setCommands(QList<TavrelCommand> commands);
    void setSelection(int position);
    const QList<TavrelCommand> &commands() const { return m_commands; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    QList<TavrelCommand> m_commands;
    int m_selection = 0;
};
