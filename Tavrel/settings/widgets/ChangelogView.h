#pragma once

#include "Tavrel/settings/ChangelogEntry.h"

#include <QList>
#include <QWidget>

#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

// The release-notes page: the shipped history, searchable, as a list beside
// the chosen release's notes when there is room (650 wide or more), or as a
// version picker above them. The history is read when the page is built.
class ChangelogView : public QWidget {
    Q_OBJECT
public:
    explicit ChangelogView(QWidget *parent = nullptr);

    static constexpr int twoPaneWidth = 650;

    const QList<ChangelogEntry> &entries() const { return m_entries; }
    const std::optional<QString> &selected() const { return m_selected; }
    QString search() const;
    void setSearch(const QString &text);
    void select(const QString &version);

    QList<ChangelogEntry> filtered() const;
    std::optional<ChangelogEntry> current() const;
    // Which body shows: "placeholder", "panes" or "picker".
    QString layoutShown() const;
    // The release detail's scroll area, rebuilt for every release shown.
    QScrollArea *detail() const { return m_detail; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void fillRelease();
    void chooseLayout();
    QWidget *buildRelease(const ChangelogEntry &entry) const;

    QList<ChangelogEntry> m_entries;
    std::optional<QString> m_selected;
    std::optional<QString> m_shownVersion;
    QLineEdit *m_search = nullptr;
    QStackedWidget *m_body = nullptr;
    QLabel *m_placeholder = nullptr;
    QWidget *m_panes = nullptr;
    QListWidget *m_list = nullptr;
    QWidget *m_narrow = nullptr;
    QComboBox *m_picker = nullptr;
    QWidget *m_releaseHolder = nullptr;
    QVBoxLayout *m_wideRelease = nullptr;
    QVBoxLayout *m_narrowRelease = nullptr;
    QScrollArea *m_detail = nullptr;
    bool m_filling = false;
};
