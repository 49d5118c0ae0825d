#pragma once

#include "Tavrel/shell/TavrelColorScheme.h"

#include <QString>
#include <QWidget>

class QSvgRenderer;

// The product's logo, drawn from the bundled vector artwork of the current
// scheme ("Tavrel-light" in light, "Tavrel" otherwise), scaled to fit the
// frame it is given with its proportions kept and centred. Draws nothing
// when the artwork is missing.
class TavrelMark : public QWidget {
    Q_OBJECT
public:
    explicit TavrelMark(QWidget *parent = nullptr);

    // The resource drawn for a scheme.
    static QString resourceFor(TavrelColorScheme scheme);
    QString currentResource() const;

    QSize sizeHint() const override { return {64, 64}; }

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The application-icon tile: "BrandIconLight" in light, "BrandIconDark"
// otherwise, "BrandIcon" when that one is missing, nothing when all are.
class TavrelBrandTile : public QWidget {
    Q_OBJECT
public:
    explicit TavrelBrandTile(QWidget *parent = nullptr);

    // The resource drawn for a scheme among those in `folder`; empty when none.
    static QString resourceFor(TavrelColorScheme scheme, const QString &folder = QStringLiteral(":/icons"));
    QString currentResource() const;

    QSize sizeHint() const override { return {96, 96}; }

protected:
    void paintEvent(QPaintEvent *event) override;
};
