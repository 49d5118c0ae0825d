// Opens one managed window with sample content in a chosen appearance and
// saves a screenshot of it: shell_showcase <light|dark> <output.png>.
#include "Tavrel/library/TavrelDocument.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/shell/SessionPermission.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelPalette.h"
#include "Tavrel/shell/widgets/SessionPermissionRow.h"
#include "Tavrel/shell/widgets/PointerPreference.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "Tavrel/shell/widgets/TavrelAttachmentStrip.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/shell/widgets/TavrelMark.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"

#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// Returns the box without a parent; the chip and label become its children through the layout, so
// the caller only has to place the box in a layout of its own.
QWidget *swatch(const QString &name, const QColor &color)
{
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *chip = new QLabel;
    chip->setFixedSize(72, 40);
    // HexArgb puts the alpha first, so a translucent palette colour keeps its transparency in the
    // style sheet: red at alpha 128 becomes #80ff0000.
    chip->setStyleSheet(QStringLiteral("background: %1; border: 1px solid rgba(127,127,127,90); border-radius: 8px;")
                            .arg(color.name(QColor::HexArgb)));
    auto *label = new QLabel(name);
    label->setAlignment(Qt::AlignHCenter);
    layout->addWidget(chip, 0, Qt::AlignHCenter);
    layout->addWidget(label);
    return box;
}

// Reads the colour scheme once, while building, and the swatches keep those colours afterwards.
// The appearance therefore has to be settled before the window is opened with this function as its
// content factory.
QWidget *content()
{
    const TavrelColorScheme scheme = TavrelAppearance::shared().scheme();
    auto *root = new QWidget;
    auto *layout = new QVBoxLayout(root);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(16);

    auto *header = new QHBoxLayout;
    auto *mark = new TavrelMark;
    mark->setFixedSize(56, 56);
    auto *tile = new TavrelBrandTile;
    tile->setFixedSize(56, 56);
    auto *title = new QLabel(QStringLiteral("Tavrel"));
    QFont big = title->font();
    // Scales the font the label already has, so a 10 point default gives 18 points. This needs a
    // font sized in points: pointSizeF() is -1 for one sized in pixels.
    big.setPointSizeF(big.pointSizeF() * 1.8);
    big.setBold(true);
    title->setFont(big);
    header->addWidget(mark);
    header->addWidget(tile);
    header->addSpacing(8);
    header->addWidget(title);
    header->addStretch(1);
    layout->addLayout(header);

    auto *palette = new QGroupBox(QStringLiteral("Palette"));
    auto *swatches = new QHBoxLayout(palette);
    swatches->addWidget(swatch(QStringLiteral("canvas"), TavrelPalette::canvas(scheme)));
    swatches->addWidget(swatch(QStringLiteral("sidebar"), TavrelPalette::sidebar(scheme)));
    swatches->addWidget(swatch(QStringLiteral("card"), TavrelPalette::card(scheme)));
    swatches->addWidget(swatch(QStringLiteral("window"), TavrelPalette::window(scheme)));
    swatches->addStretch(1);
    layout->addWidget(palette);

    auto *engines = new QGroupBox(QStringLiteral("Moteurs"));
    auto *row = new QHBoxLayout(engines);
    for (const AIEngine engine : AIEngine::allCases()) {
        auto *button = new QToolButton;
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setIcon(TavrelIcons::icon(engine.symbol()));
        button->setIconSize(QSize(22, 22));
        button->setText(engine.name());
        button->setAutoRaise(true);
        row->addWidget(button);
    }
    row->addStretch(1);
    layout->addWidget(engines);

    auto *permissions = new QGroupBox(QStringLiteral("Autorisations"));
    auto *rows = new QVBoxLayout(permissions);
    for (const SessionPermission permission : SessionPermission::allCases())
        rows->addWidget(new SessionPermissionRow(permission));
    rows->addWidget(new PointerPreference);
    layout->addWidget(permissions);

    auto *strip = new TavrelAttachmentStrip;
    strip->setDocuments({TavrelDocument(QStringLiteral("Rapport trimestriel.pdf"), QStringLiteral("…")),
                         TavrelDocument(QStringLiteral("notes de réunion.txt"), QStringLiteral("…"))});
    layout->addWidget(strip);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(new QPushButton(QStringLiteral("Annuler")));
    auto *ok = new QPushButton(QStringLiteral("Enregistrer"));
    ok->setDefault(true);
    buttons->addWidget(ok);
    layout->addStretch(1);
    layout->addLayout(buttons);
    return root;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: shell_showcase <light|dark> <output.png>\n");
        return 2;
    }
    // Its own preferences: never the user's.
    QTemporaryDir config;
    // The variable has to be in place before Preferences is first used below. The folder is
    // declared ahead of the application, so it is removed only after the application object is
    // destroyed.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QApplication app(argc, argv);
    // An unknown name gives an empty result, which ends the program with 2, the same code as for a
    // wrong number of arguments.
    const auto choice = TavrelAppearanceChoice::fromRawValue(QString::fromLocal8Bit(argv[1]));
    if (!choice) {
        std::fprintf(stderr, "unknown appearance\n");
        return 2;
    }
    // Fixes the language so that translated texts match the French ones written out in content(),
    // whatever the machine's locale.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    // Stored before the style is installed and content() runs, because content() takes its scheme
    // from the shared appearance.
    Preferences::standard().set(QStringLiteral("appearance"), choice->rawValue());
    TavrelApplicationStyle::install();
    ZefraWindows::open(QStringLiteral("showcase"), QStringLiteral("Tavrel — aperçu"), QSize(720, 650), {}, content);
    const QString output = QString::fromLocal8Bit(argv[2]);
    // The delay leaves the event loop time to show and paint the window. The captures by reference
    // hold because main() stays inside exec() until the callback calls exit().
    QTimer::singleShot(1200, &app, [&] {
        QWidget *window = ZefraWindows::controller(QStringLiteral("showcase"))->window();
        // Takes the window as it stands on the screen. Where the platform does not allow that, as
        // on Wayland, the pixmap comes back null and the widget is rendered into a pixmap instead.
        QPixmap shot = window->screen()->grabWindow(window->winId());
        if (shot.isNull() || shot.width() < 10)
            shot = window->grab();
        // The image format follows the suffix of the output path; a failed write makes the exit
        // code 1.
        const bool saved = shot.save(output);
        app.exit(saved ? 0 : 1);
    });
    return app.exec();
}
