#include "Tavrel/platform/ProgramParts.h"

#include <QDir>
#include <QFileInfo>

// Set for this file alone by the build.
namespace ProgramParts {

const char *const pdf = TAVREL_PART_PDF;
const char *const speech = TAVREL_PART_SPEECH;
const char *const charts = TAVREL_PART_CHARTS;
const char *const pipewire = TAVREL_PART_PIPEWIRE;

QString locate(const char *file)
{
    const QString name = QString::fromUtf8(file);
    // The executable itself, not QCoreApplication's idea of it: parts may be
    // opened before or without an application object.
    const QString folder = QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
    for (const QString &place :
         {folder + QStringLiteral("/../lib/tavrel"), folder, QStringLiteral(TAVREL_PARTS_BUILD_DIR)}) {
        const QString candidate = QDir::cleanPath(place + QLatin1Char('/') + name);
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return {};
}

} // namespace ProgramParts
