#include "Tavrel/pane/widgets/ConversationArea.h"

#include "Tavrel/host/widgets/MainWindowHost.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/pane/widgets/EmptyHistoryView.h"
#include "Tavrel/pane/widgets/MessageColumnView.h"
#include "Tavrel/pane/widgets/MessageListModel.h"
#include "Tavrel/pane/widgets/WelcomeView.h"

#include <QScrollArea>
#include <QStackedLayout>

namespace {

// The empty states scroll when the pane is too short for them.
QScrollArea *scrolling(QWidget *content)
{
    auto *area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setBackgroundRole(QPalette::NoRole);
    area->viewport()->setAutoFillBackground(false);
    area->setWidget(content);
    // The scroll area makes its content opaque; the canvas must show through.
    content->setAutoFillBackground(false);
    return area;
}

} // namespace

ConversationArea::ConversationArea(MainWindowHost &view, QWidget *parent) : PaneCanvasWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("conversationArea"));
    // The canvas shows through the empty states, which are not opaque.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    m_pages = new QStackedLayout(this);
    m_column = new MessageColumnView(view.store());
    m_welcome = new WelcomeView(view);
    m_pages->addWidget(m_column);
    m_pages->addWidget(scrolling(m_welcome));
    AssistantStore &store = view.store();
    for (auto signal : {&AssistantStore::conversationsChanged, &AssistantStore::selectionChanged,
                        &AssistantStore::listViewChanged, &AssistantStore::loadingChanged})
        connect(&store, signal, this, &ConversationArea::refresh);
    refresh();
}

QWidget *ConversationArea::current() const
{
    QWidget *page = m_pages->currentWidget();
    if (auto *area = qobject_cast<QScrollArea *>(page))
        return area->widget();
    return page;
}

void ConversationArea::refresh()
{
    // The column follows the store first (its own connection was made
    // earlier), so its row count is the store's.
    int page = 0;
    // While the library loads, which conversation opens is not known yet:
    // the canvas stays quiet rather than showing the welcome first.
    if (m_column->model()->rowCount() == 0 && !m_view.store().loading())
        page = m_view.store().historyMode() == QLatin1String("active") ? 1 : 2;
    // The archive's and the trash's empty state is made when first shown:
    // a start opens on the active view.
    if (page == 2 && !m_empty) {
        m_empty = new EmptyHistoryView(m_view.store());
        m_pages->addWidget(scrolling(m_empty));
    }
    if (m_pages->currentIndex() != page)
        m_pages->setCurrentIndex(page);
}
