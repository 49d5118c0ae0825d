/*
 * Copies one settings group when constructed and puts that copy back when destroyed, so changes
 * made to the group in between are dropped.
 */
#include "Tavrel/platform/widgets/FileDialogHistory.h"

#include <QFile>
#include <QSettings>

namespace {

const QString group = QStringLiteral("FileDialog");

} // namespace

FileDialogHistory::FileDialogHistory()
{
    QSettings settings(QSettings::UserScope, QStringLiteral("QtProject"));
    m_fileExisted = QFile::exists(settings.fileName());
    settings.beginGroup(group);
    for (const QString &key : settings.allKeys())
        m_kept.insert(key, settings.value(key));
}

FileDialogHistory::~FileDialogHistory()
{
    QSettings settings(QSettings::UserScope, QStringLiteral("QtProject"));
    // Clearing the group first removes keys added in between, which writing the kept ones back
    // would leave.
    settings.remove(group);
    settings.beginGroup(group);
    for (auto it = m_kept.cbegin(); it != m_kept.cend(); ++it)
        settings.setValue(it.key(), it.value());
    settings.endGroup();
    const bool empty = settings.allKeys().isEmpty();
    // Pending changes are written before the removal, so they cannot recreate the file afterwards.
    settings.sync();
    // A file that only our dialog made goes with it.
    if (!m_fileExisted && empty)
        QFile::remove(settings.fileName());
}
