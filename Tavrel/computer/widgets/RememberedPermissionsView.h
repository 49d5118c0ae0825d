#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class RememberedPermissions;

// The remembered permissions of the actions settings page: one row per rule
// of the shared store, oldest first, each with a button that withdraws it,
// and a button that withdraws them all. Redraws whenever the store changes,
// whoever changed it. A failed write shows its description under the list
// and stays there for the life of the section.
class RememberedPermissionsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int maximumListHeight = 190;

    // `memory` nullptr: RememberedPermissions::shared().
    explicit RememberedPermissionsView(RememberedPermissions *memory = nullptr, QWidget *parent = nullptr);

    std::optional<QString> error() const { return m_error; }

    void revoke(const QString &id);
    void reset();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    void fitList();
    void fail(const QString &description);

    RememberedPermissions *m_memory;
    std::optional<QString> m_error;
    QLabel *m_count = nullptr;
    QScrollArea *m_list = nullptr;
    QWidget *m_rowsHost = nullptr;
    QVBoxLayout *m_rows = nullptr;
    QPushButton *m_reset = nullptr;
    QLabel *m_errorLabel = nullptr;
};
