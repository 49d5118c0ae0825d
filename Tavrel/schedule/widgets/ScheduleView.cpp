/*
 * Shows the task file as a list of rows and keeps the two in step. A switch writes through
 * ScheduleRepository, an editor works in its own window, and both end in reload(), which reads the
 * file again and lets rebuild() replace all rows. m_tasks is therefore a snapshot that is replaced
 * whole, not edited in place. Calls that may wait on the background service run on the shared
 * pool; a QFutureWatcher owned by the page brings their answers back, so widgets are touched on
 * the page's own thread.
 */
#include "Tavrel/shell/widgets/CentredColumn.h"
#include "Tavrel/schedule/widgets/ScheduleView.h"

#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/DamagedFile.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/pane/widgets/PaneSwitch.h"
#include "Tavrel/schedule/ScheduleRepository.h"
#include "Tavrel/schedule/ScheduleService.h"
#include "Tavrel/schedule/widgets/ScheduleEditor.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace {

// The task's name over its state; the whole block is one flat button.
QPushButton *taskButton(const ScheduledTask &task, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("taskButton"));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; }"));
    auto *lines = new QVBoxLayout(button);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    QLabel *name = WindowText::label(task.name, WindowText::Style::body, button);
    name->setObjectName(QStringLiteral("taskName"));
    QLabel *status = WindowText::label(ScheduleView::statusText(task), WindowText::Style::caption, button);
    status->setObjectName(QStringLiteral("taskStatus"));
    WindowText::secondary(status);
    for (QLabel *label : {name, status}) {
        // Mouse events pass through the labels to the button, so a click or hover on the text acts
        // on the whole block.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        lines->addWidget(label);
    }
    // QPushButton takes its size hint from its own text and icon, both empty here, and ignores a
    // layout placed inside it. Without this minimum the two lines could be squeezed.
    button->setMinimumHeight(lines->sizeHint().height());
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return button;
}

} // namespace

// The order matters: rebuild() needs m_rows and m_setAside, and checkService() needs
// m_serviceState, so both run only once every widget exists.
ScheduleView::ScheduleView(AssistantStore *store, QWidget *parent)
    : QWidget(parent), m_store(store), m_tasks(ScheduleRepository::load())
{
    setObjectName(QStringLiteral("scheduleView"));
    auto *layout = CentredColumn::install(this, contentWidth + 48);
    QWidget *column = layout->parentWidget();
    layout->setSpacing(16);

    auto *header = new QHBoxLayout;
    QLabel *title = WindowText::label(L("Tâches programmées"), WindowText::Style::title2, column);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    header->addWidget(title);
    header->addStretch(1);
    auto *add = new QPushButton(L("Nouvelle tâche"), column);
    add->setObjectName(QStringLiteral("newTaskButton"));
    connect(add, &QPushButton::clicked, this, &ScheduleView::newTask);
    header->addWidget(add);
    layout->addLayout(header);

    auto *list = new QScrollArea(column);
    list->setObjectName(QStringLiteral("taskList"));
    // The height is fixed, so a long list scrolls inside its own area and the switch and messages
    // below stay in place.
    list->setFixedHeight(listHeight);
    list->setWidgetResizable(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *rows = new QWidget;
    m_rows = new QVBoxLayout(rows);
    m_rows->setContentsMargins(8, 0, 8, 0);
    m_rows->setSpacing(0);
    list->setWidget(rows);
    layout->addWidget(list);

    m_background = new QCheckBox(L("Exécuter les tâches même lorsque Tavrel est fermée"), column);
    m_background->setObjectName(QStringLiteral("backgroundSwitch"));
    // Set before the connection below: toggled would otherwise call setBackground() and enable the
    // service again merely because the page was opened.
    m_background->setChecked(ScheduleService::installed());
    connect(m_background, &QCheckBox::toggled, this, &ScheduleView::setBackground);
    layout->addWidget(m_background);

    layout->addWidget(WindowText::note(L("L’ordinateur doit être allumé et votre session ouverte. Une tâche manquée "
                                         "pendant la veille reprend au réveil. Les actions sur l’ordinateur "
                                         "attendent votre validation."),
                                       column));
    m_serviceState = WindowText::label(QString(), WindowText::Style::caption, column);
    m_serviceState->setObjectName(QStringLiteral("scheduleServiceState"));
    m_serviceState->setWordWrap(true);
    // The text can carry a reason taken from the service status; as plain text it is shown letter
    // for letter, where the default would render anything resembling markup.
    m_serviceState->setTextFormat(Qt::PlainText);
    m_serviceState->hide();
    layout->addWidget(m_serviceState);
    m_setAside = WindowText::label(QString(), WindowText::Style::caption, column);
    m_setAside->setObjectName(QStringLiteral("scheduleSetAside"));
    m_setAside->setWordWrap(true);
    m_setAside->setTextFormat(Qt::PlainText);
    m_setAside->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_setAside->hide();
    layout->addWidget(m_setAside);
    m_error = WindowText::label(QString(), WindowText::Style::caption, column);
    m_error->setObjectName(QStringLiteral("scheduleError"));
    m_error->setWordWrap(true);
    WindowText::failure(m_error);
    m_error->hide();
    layout->addWidget(m_error);
    layout->addStretch(1);

    rebuild();
    checkService();
}

// Defined here because the header only forward-declares Cancellation, and the unique_ptr needs the
// full type to delete it. Cancelling does not wait for the worker.
ScheduleView::~ScheduleView()
{
    // A check still waiting for a thread or for systemctl has no page to
    // show its answer on.
    if (m_serviceCheckStop)
        m_serviceCheckStop->cancel();
}

void ScheduleView::checkService()
{
    // Numbers the checks so that only the latest may write to the page. The opening check is 1; if
    // a change of the switch starts check 2 before 1 has answered, the late answer finds 1 != 2
    // and is dropped.
    const quint64 generation = ++m_serviceCheck;
    if (m_serviceCheckStop)
        m_serviceCheckStop->cancel();
    // Each check has its own source, so stopping an older one leaves the new one running.
    m_serviceCheckStop = std::make_unique<Cancellation>();
    // The worker gets copies of all it reads; the watcher, a child of this
    // page, goes with it, and so does the answer.
    QFuture<ScheduleService::Status> asked = QtConcurrent::run(
        &BackgroundPool::shared(), [settings = ScheduleService::settings(), token = m_serviceCheckStop->token()] {
            try {
                return ScheduleService::status(settings, token);
            } catch (const CancellationError &) {
                // This value only completes the future. A check is cancelled when a newer one
                // starts or the page goes, and in both cases its answer is discarded.
                return ScheduleService::Status();
            }
        });
    auto *watcher = new QFutureWatcher<ScheduleService::Status>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        // Deleted later, not now, because this code runs inside the watcher's own signal.
        watcher->deleteLater();
        if (generation != m_serviceCheck)
            return;
        const ScheduleService::Status status = watcher->result();
        // Every state but notRunning clears the line, including a warning left by an earlier
        // check.
        if (status.state != ScheduleService::Status::State::notRunning) {
            m_serviceState->clear();
            m_serviceState->hide();
            return;
        }
        QString text = L("Le service en arrière-plan est configuré mais ne fonctionne pas : Tavrel exécute les tâches "
                         "dues tant qu’elle est ouverte.");
        if (!status.reason.isEmpty())
            text += QLatin1Char(' ') + status.reason;
        m_serviceState->setText(text);
        m_serviceState->show();
    });
    // Given the future only after connecting, so that a check that ends quickly cannot finish
    // unnoticed.
    watcher->setFuture(asked);
}

// The first match wins, so a pending approval, a run or a failure hides the next date even for an
// enabled task. "finished" counts only when the task is off: enabled and finished shows the next
// run, disabled and finished shows "Terminée", and any other disabled task shows "En pause".
QString ScheduleView::statusText(const ScheduledTask &task)
{
    if (task.lastState == QLatin1String("approval"))
        return L("Validation nécessaire");
    if (task.lastState == QLatin1String("running"))
        return L("En cours");
    if (task.lastState == QLatin1String("failed"))
        return L("Demande non terminée");
    if (task.enabled)
        return AppLanguage::locale().toString(RecordDate::toDateTime(task.nextRun).toLocalTime(), QLocale::ShortFormat);
    if (task.lastState == QLatin1String("finished"))
        return L("Terminée");
    return L("En pause");
}

QString ScheduleView::editorIdentity(const QUuid &id)
{
    return QStringLiteral("ScheduleEditor-") + RecordJson::uuidText(id);
}

void ScheduleView::reload()
{
    m_tasks = ScheduleRepository::load();
    rebuild();
}

void ScheduleView::showSetAside()
{
    // A list emptied by a damaged file says where the user's tasks went.
    const std::optional<QString> copy = ScheduleRepository::setAsideCopy();
    if (!copy) {
        m_setAside->hide();
        return;
    }
    const QString name = QFileInfo(*copy).fileName();
    const QDateTime when = DamagedFile::keptAt(*copy);
    // A copy whose time cannot be read as a date still gets the stamp text in the message.
    const QString date =
        when.isValid() ? AppLanguage::locale().toString(when, QLocale::ShortFormat) : DamagedFile::stamp(*copy);
    m_setAside->setText(L("Le fichier des tâches était illisible : il a été mis de côté le %@ sous le nom « %@ », "
                          "dans le dossier des données.",
                          date, name));
    m_setAside->show();
}

void ScheduleView::rebuild()
{
    showSetAside();
    // takeAt() hands over the layout item but not the widget in it, so the two are released
    // separately. The closing stretch is an item without a widget, hence the test.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        // A row may be mid-click: take it away now, delete it later.
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    for (const ScheduledTask &task : std::as_const(m_tasks)) {
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("taskRow"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 5, 0, 5);
        line->addWidget(new EngineMark(task.engine, EngineMark::defaultSize, row), 0, Qt::AlignVCenter);
        QPushButton *button = taskButton(task, row);
        // The task is captured by value: m_tasks is replaced on every reload, and a reference into
        // it would dangle.
        connect(button, &QPushButton::clicked, this, [this, task] { edit(task); });
        line->addWidget(button, 1, Qt::AlignVCenter);
        auto *toggle = new PaneSwitch(QString(), row);
        toggle->setObjectName(QStringLiteral("taskSwitch"));
        toggle->setChecked(task.enabled);
        const QUuid id = task.id;
        // Connected after setChecked(), so that filling a row is not taken for the user's switch,
        // which would write the file and start a rebuild inside this one.
        connect(toggle, &PaneSwitch::toggled, this, [this, id](bool on) { setTaskEnabled(id, on); });
        line->addWidget(toggle, 0, Qt::AlignVCenter);
        m_rows->addWidget(row);
    }
    m_rows->addStretch(1);
}

void ScheduleView::newTask()
{
    // Nothing is written here: the new task lives only in the editor's copy until it is saved
    // there.
    edit(ScheduledTask(QString(), QString()));
}

// m_editing remembers the task opened last, not all open ones. If A is opened and then B, it holds
// B; closing A leaves it alone because editorClosed() compares the ids.
void ScheduleView::edit(const ScheduledTask &task)
{
    if (m_editing && m_editing->id == task.id)
        return;
    m_editing = task;
    const QString identifier = editorIdentity(task.id);
    // The window's callbacks run later and may outlive the page or the store, so both are held by
    // QPointer. The editor is built from the store and a copy of the task, and does not need the
    // page.
    QPointer<ScheduleView> self(this);
    QPointer<AssistantStore> store(m_store);
    const QUuid id = task.id;
    ZefraWindows::open(
        identifier, ZefraWindows::titleSource(identifier), ZefraWindows::defaultSize,
        [self, id] {
            if (self)
                self->editorClosed(id);
        },
        [store, task] { return new ScheduleEditor(store.data(), task); });
}

void ScheduleView::editorClosed(const QUuid &id)
{
    if (m_editing && m_editing->id == id)
        m_editing.reset();
    // The callback does not say whether the task was saved, removed or left alone, so the file is
    // read again in each case.
    reload();
}

void ScheduleView::setTaskEnabled(const QUuid &id, bool enabled)
{
    try {
        // The change is made on the list the repository passes in, not on m_tasks, which may be
        // out of date. The task is found by id; if it has been removed meanwhile, nothing matches
        // and nothing is changed.
        ScheduleRepository::update([&](QList<ScheduledTask> &tasks) {
            for (ScheduledTask &task : tasks) {
                if (task.id != id)
                    continue;
                task.enabled = enabled;
                // A date already past would run at once: it starts in a minute.
                const double now = RecordDate::now();
                // With now = 5000, enabling a task due at 1000 moves it to 5060, while one due at
                // 9000 keeps its date. Disabling leaves the date untouched.
                if (enabled && task.nextRun < now)
                    task.nextRun = now + 60;
                return;
            }
        });
    } catch (const std::exception &) {
        // The reload shows what the file holds.
    }
    // Also runs after a failed write, which puts the switch back to the stored value.
    reload();
}

void ScheduleView::setBackground(bool on)
{
    // systemctl may take seconds: it runs on a worker, and the switch waits
    // for its answer without holding the window. An earlier change's error
    // no longer holds.
    m_background->setEnabled(false);
    m_error->clear();
    m_error->hide();
    // Runs to its end even when the page closes: a change stopped halfway
    // would leave a unit file without its service.
    QFuture<std::optional<QString>> change = QtConcurrent::run(
        &BackgroundPool::shared(), [on, settings = ScheduleService::settings()]() -> std::optional<QString> {
            // Failures become text here on the worker; nullopt means the change succeeded.
            // BridgeError comes first because it brings its own message as a QString.
            try {
                if (on)
                    ScheduleService::enableWith(settings);
                else
                    ScheduleService::disableWith(settings);
            } catch (const BridgeError &error) {
                return error.message();
            } catch (const std::exception &error) {
                return QString::fromUtf8(error.what());
            }
            return std::nullopt;
        });
    auto *watcher = new QFutureWatcher<std::optional<QString>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        const std::optional<QString> failure = watcher->result();
        if (failure) {
            m_error->setText(*failure);
            m_error->show();
        }
        // Without the blocker, correcting the switch would emit toggled and start another change.
        const QSignalBlocker blocker(m_background);
        // Shows what is installed, not what was asked for: if enabling fails and leaves nothing
        // installed, the switch returns to off.
        m_background->setChecked(ScheduleService::installed());
        m_background->setEnabled(true);
        // An installed service may still not be running, so the warning line is worked out again
        // after each change.
        checkService();
    });
    watcher->setFuture(change);
}
