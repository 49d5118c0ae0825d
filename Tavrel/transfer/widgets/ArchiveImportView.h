#pragma once

#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/transfer/ExportArchive.h"
#include "Tavrel/transfer/widgets/ArchiveChatModel.h"

#include <QCoroTask>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class AssistantStore;
class BridgeJob;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QSortFilterProxyModel;

// Imports conversations ticked in an export file (a ChatGPT data export or
// one of ours, ZIP or JSON), optionally with the archive's projects.
class ArchiveImportView : public QWidget {
    Q_OBJECT
public:
    explicit ArchiveImportView(AssistantStore *store, QWidget *parent = nullptr);
    // Closing cancels a reading under way (a ZIP entry being inflated
    // stops); its reply changes nothing.
    ~ArchiveImportView() override;

    QPushButton *chooseButton() const { return m_choose; }
    QLineEdit *searchField() const { return m_search; }
    QListView *list() const { return m_list; }
    QCheckBox *projectsToggle() const { return m_keepProjects; }
    QLabel *errorLabel() const { return m_error; }
    QPushButton *selectAllButton() const { return m_selectAll; }
    QPushButton *importButton() const { return m_import; }
    QPushButton *cancelButton() const { return m_cancel; }
    QProgressBar *progressBar() const { return m_progress; }
    bool loading() const { return m_loading; }
    // The chosen conversations are being built on a worker; the window
    // closes once the library has them.
    bool importing() const { return m_importStop != nullptr; }
    const QSet<QString> &chosen() const;
    int shownCount() const;
    // Ticks or unticks the conversation shown at that row.
    void setTicked(int shownRow, bool ticked);

    // Asks for one export file and reads it.
    void choose();

private:
    static QCoro::Task<void> read(QPointer<ArchiveImportView> self, std::shared_ptr<BridgeJob> job, QString path);
    void loaded(ExportArchive archive, ArchiveChatModel::Rows rows);
    // Forgets the archive read; its memory (up to the size of a 150 MB
    // export) is given back on a worker.
    void dropArchive();
    void failed(const QString &message);
    void toggleAll();
    void import();
    static QCoro::Task<void> runImport(QPointer<ArchiveImportView> self, QPointer<AssistantStore> store,
                                       ExportArchive archive, QSet<QString> chosen, bool keepProjects,
                                       Cancellation::Token stop);
    static QCoro::Task<void> greyList(QPointer<ArchiveImportView> self);
    void importProgress(qsizetype done, qsizetype total);
    int projectCount() const;
    void render();

    QPointer<AssistantStore> m_store;
    std::shared_ptr<BridgeJob> m_job;
    std::optional<ExportArchive> m_archive;
    bool m_loading = false;
    // Set a turn after the import's click.
    bool m_listGreyed = false;
    std::unique_ptr<Cancellation> m_importStop;
    QPushButton *m_choose = nullptr;
    QLineEdit *m_search = nullptr;
    ArchiveChatModel *m_model = nullptr;
    QSortFilterProxyModel *m_filter = nullptr;
    QListView *m_list = nullptr;
    QCheckBox *m_keepProjects = nullptr;
    QLabel *m_error = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_selectAll = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_import = nullptr;
};
