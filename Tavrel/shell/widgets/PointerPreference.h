#pragma once

#include <QCheckBox>

// The settings switch of the pointer trail ("pointerEffect", on by default).
class PointerPreference : public QCheckBox {
    Q_OBJECT
public:
    explicit PointerPreference(QWidget *parent = nullptr);
};
