#pragma once

#include "Tavrel/companion/widgets/CompanionBalloon.h"

class QLabel;

// A greeting in a balloon, tail at the bottom centre; the text shown as it
// is (plain text, not translated), read once by screen readers.
class CompanionNotice : public CompanionBalloon {
    Q_OBJECT
public:
    explicit CompanionNotice(const QString &text, QWidget *parent = nullptr);
    QString text() const;

private:
    QLabel *m_label;
};
