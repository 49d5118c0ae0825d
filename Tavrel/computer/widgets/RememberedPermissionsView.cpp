/*
 * Shows the rules of a permission store as rows and passes withdrawals back to it. Data runs in a
 * circle: a button calls revoke() or reset(), these change the store, and the store's rulesChanged
 * signal brings rebuild(), which discards the rows and builds them anew. The two methods therefore
 * leave the rows alone and only report a failed write through fail(). The list's height follows
 * its content: fitList() runs after a rebuild and again when the viewport is resized.
 */
#include "Tavrel/computer/widgets/RememberedPermissionsView.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/computer/RememberedPermissions.h"
#include "Tavrel/computer/widgets/ClampedLabel.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace {

// Built without a parent: adding the row to the layout of the rows' host gives it one, and with it
// an owner. The view is the context of the button's connection, so the connection ends with the
// view.
QWidget *ruleRow(const RememberedPermission &rule, RememberedPermissionsView *view)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("rememberedRule"));
    row->setProperty("ruleID", rule.id);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto *label = new ClampedLabel(2, row);
    label->setObjectName(QStringLiteral("ruleLabel"));
    label->setText(rule.label);
    WindowText::apply(label, WindowText::Style::body);
    texts->addWidget(label);
    // An unset sessionOnly counts as false, so such a rule reads as remembered.
    const QString scope = rule.sessionOnly.value_or(false) ? L("Cette session") : L("Mémorisé");
    QLabel *detail = WindowText::note(rule.provider + QStringLiteral(" · ") + scope, row);
    detail->setObjectName(QStringLiteral("ruleDetail"));
    texts->addWidget(detail);
    layout->addLayout(texts, 1);

    auto *revoke = new QPushButton(L("Retirer l’accès"), row);
    revoke->setObjectName(QStringLiteral("revokeButton"));
    // `rule` refers to an entry of the store's own list, which the withdrawal changes; the lambda
    // needs a copy of the id that outlives it.
    const QString id = rule.id;
    QObject::connect(revoke, &QPushButton::clicked, view, [view, id] { view->revoke(id); });
    layout->addWidget(revoke, 0, Qt::AlignVCenter);
    return row;
}

} // namespace

// The store is used and not owned, so one passed in must live as long as the view.
RememberedPermissionsView::RememberedPermissionsView(RememberedPermissions *memory, QWidget *parent)
    : QWidget(parent), m_memory(memory ? memory : &RememberedPermissions::shared())
{
    setObjectName(QStringLiteral("rememberedPermissions"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    auto *header = new QHBoxLayout;
    header->addWidget(WindowText::label(L("Autorisations mémorisées"), WindowText::Style::headline, this));
    header->addStretch(1);
    m_count = WindowText::label(QString(), WindowText::Style::body, this);
    m_count->setObjectName(QStringLiteral("ruleCount"));
    WindowText::secondary(m_count);
    header->addWidget(m_count);
    layout->addLayout(header);

    layout->addWidget(WindowText::note(L("Accordées à un moteur pour une action précise. Elles "
                                         "restent sur cet ordinateur "
                                         "et peuvent être retirées à tout moment."),
                                       this));

    m_list = new QScrollArea(this);
    m_list->setObjectName(QStringLiteral("ruleList"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setWidgetResizable(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->viewport()->setAutoFillBackground(false);
    m_rowsHost = new QWidget;
    m_rowsHost->setAutoFillBackground(false);
    m_rows = new QVBoxLayout(m_rowsHost);
    m_rows->setContentsMargins(0, 4, 0, 4);
    m_rows->setSpacing(10);
    m_list->setWidget(m_rowsHost);
    // The viewport is watched rather than the scroll area, since its width is the one the rows
    // get, without the vertical scroll bar.
    m_list->viewport()->installEventFilter(this);
    layout->addWidget(m_list);

    m_reset = new QPushButton(L("Réinitialiser les autorisations mémorisées"), this);
    m_reset->setObjectName(QStringLiteral("resetButton"));
    connect(m_reset, &QPushButton::clicked, this, &RememberedPermissionsView::reset);
    layout->addWidget(m_reset, 0, Qt::AlignLeading);

    m_errorLabel = WindowText::note(QString(), this);
    m_errorLabel->setObjectName(QStringLiteral("ruleError"));
    m_errorLabel->hide();
    layout->addWidget(m_errorLabel);

    // The signal covers later changes only; the first rows come from the direct call below.
    connect(m_memory, &RememberedPermissions::rulesChanged, this, &RememberedPermissionsView::rebuild);
    rebuild();
}

void RememberedPermissionsView::revoke(const QString &id)
{
    // This runs as a slot, and Qt does not support exceptions that leave a slot, so a failure has
    // to end here as a message.
    try {
        m_memory->revoke(id);
    } catch (const std::exception &error) {
        fail(QString::fromUtf8(error.what()));
    }
}

void RememberedPermissionsView::reset()
{
    try {
        m_memory->clear();
    } catch (const std::exception &error) {
        fail(QString::fromUtf8(error.what()));
    }
}

void RememberedPermissionsView::fail(const QString &description)
{
    m_error = description;
    m_errorLabel->setText(description);
    m_errorLabel->show();
}

void RememberedPermissionsView::rebuild()
{
    const QList<RememberedPermission> &rules = m_memory->rules();
    m_count->setText(QString::number(rules.size()));

    // takeAt() hands over the layout item, which is why it is deleted below; that does not delete
    // its widget. The closing stretch is an item without a widget and goes the same way, so
    // stretches do not pile up from one rebuild to the next.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        // The row's own button may be mid-signal: take it away now, delete later.
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    for (const RememberedPermission &rule : rules)
        m_rows->addWidget(ruleRow(rule, this));
    // Takes up spare height, so that the rows stay together at the top.
    m_rows->addStretch(1);

    const bool any = !rules.isEmpty();
    m_list->setVisible(any);
    m_reset->setVisible(any);
    fitList();
}

void RememberedPermissionsView::fitList()
{
    if (m_memory->rules().isEmpty())
        return;
    // As tall as its rows, up to the limit; beyond it the rows scroll.
    const int width = m_list->viewport()->width();
    // Wrapped text makes the height depend on the width, so heightForWidth() is preferred once the
    // viewport has one; before that the size hint serves. Rows needing 120 pixels get 120, rows
    // needing 260 get 190 and a scroll bar.
    const int wanted =
        m_rows->hasHeightForWidth() && width > 0 ? m_rows->heightForWidth(width) : m_rows->sizeHint().height();
    m_list->setFixedHeight(std::min(wanted, maximumListHeight));
}

// Only observes: the event goes on to the base class. fitList() may itself resize the viewport and
// lead back here, but an unchanged width gives the same height, and the repetition ends.
bool RememberedPermissionsView::eventFilter(QObject *watched, QEvent *event)
{
    // The rows' height depends on the width they get: fit again once known.
    if (watched == m_list->viewport() && event->type() == QEvent::Resize)
        fitList();
    return QWidget::eventFilter(watched, event);
}
