#pragma once

#include "Tavrel/library/ChatMessage.h"

#include <QAbstractListModel>
#include <QList>

// The quick conversation's messages, one row each: who speaks, then the
// text, as plain text.
class QuickMessageModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    void setMessages(const QList<ChatMessage> &messages);
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    QList<ChatMessage> m_messages;
};
