#pragma once

#include <QEvent>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QWidget>

// Counts the style changes each widget receives, installed on the
// application while a view is made.
class StyleChanges : public QObject {
public:
    QHash<const QObject *, int> counts;
    // Widgets of a class of their own styled again after they were made.
    QSet<const QObject *> restyledWhole;

    // The widgets of `view` a count can hold to: one with a style sheet of
    // its own is styled again as it is set, with what it holds.
    static QList<QWidget *> countable(QWidget *view)
    {
        const auto ownSheet = [view](const QWidget *widget) {
            for (; widget && widget != view; widget = widget->parentWidget()) {
                if (!widget->styleSheet().isEmpty())
                    return true;
            }
            return false;
        };
        QList<QWidget *> widgets = view->findChildren<QWidget *>();
        widgets.removeIf(ownSheet);
        return widgets;
    }

    // The first of `widgets` styled more than once, said, or nothing.
    QString styledTwice(const QList<QWidget *> &widgets) const
    {
        for (const QWidget *widget : widgets) {
            if (counts.value(widget) > 1)
                return QStringLiteral("%1 \"%2\" styled %3 times")
                    .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName())
                    .arg(counts.value(widget));
        }
        return {};
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::StyleChange && watched->isWidgetType()) {
            ++counts[watched];
            // While a widget is being made, its events reach QWidget's own
            // handlers: a picker styled then has nothing to redo (styled
            // later, it makes its popup list there and then).
            if (watched->metaObject() != &QWidget::staticMetaObject)
                restyledWhole.insert(watched);
        }
        return false;
    }
};
