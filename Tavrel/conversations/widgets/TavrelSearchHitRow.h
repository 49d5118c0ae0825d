#pragma once

#include "Tavrel/conversations/TavrelSearchHit.h"

#include <QAbstractButton>

// One result of the global search as a borderless, full-width button: an
// icon and the title on one line, up to three lines of excerpt, and the
// location. Texts come from the library and are drawn as plain text.
class TavrelSearchHitRow : public QAbstractButton {
    Q_OBJECT
public:
    explicit TavrelSearchHitRow(TavrelSearchHit hit, QWidget *parent = nullptr);

    const TavrelSearchHit &hit() const { return m_hit; }
    // "text-x-generic" for a document, "folder" for a project, otherwise a
    // speech bubble.
    static QString symbolFor(const TavrelSearchHit &hit);
    // The excerpt as drawn at `width`: at most three lines, the last one
    // elided when the text goes on.
    QStringList excerptLines(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QFont titleFont() const;
    QFont excerptFont() const;
    QFont locationFont() const;
    int textWidth(int width) const;

    TavrelSearchHit m_hit;
    bool m_hovered = false;
};
