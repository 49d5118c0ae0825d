#pragma once

#include <QWidget>

// A centred notice where content would stand: a symbol, a title and a
// sentence in the secondary colour.
class UsagePlaceholder : public QWidget {
    Q_OBJECT
public:
    static constexpr int symbolSize = 34;

    UsagePlaceholder(const QString &symbol, const QString &title, const QString &description,
                     QWidget *parent = nullptr);
    QString title() const { return m_title; }

private:
    QString m_title;
};
