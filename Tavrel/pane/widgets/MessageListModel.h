#pragma once

#include "Tavrel/library/ChatMessage.h"

#include <QAbstractListModel>
#include <QList>
#include <QUuid>

#include <optional>

class AssistantStore;

// The selected conversation's messages as a list model. It follows the
// store with the smallest change it can tell: a message whose text grows
// (a streamed answer) is one changed row, messages added at the end are
// inserted rows, another conversation resets the model.
class MessageListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, RoleRole, EngineRole };

    explicit MessageListModel(AssistantStore &store, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    const ChatMessage &message(int row) const { return m_messages.at(row); }
    const QList<ChatMessage> &messages() const { return m_messages; }
    std::optional<QUuid> conversationID() const { return m_conversationID; }
    // The engine an answer without its own is shown with.
    QString fallbackEngine() const { return m_fallbackEngine; }
    int rowOf(const QUuid &messageID) const;

    // Takes the store's current messages.
    void refresh();

Q_SIGNALS:
    // The answers' fallback engine changed: every caption may read differently.
    void captionsChanged();

private:
    AssistantStore &m_store;
    std::optional<QUuid> m_conversationID;
    QList<ChatMessage> m_messages;
    QString m_fallbackEngine;
};
