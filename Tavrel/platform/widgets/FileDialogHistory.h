#pragma once

#include <QString>
#include <QVariantMap>

// Qt's file dialogs write the folders they visited to Qt's shared settings
// (QtProject.conf in the configuration folder), which outlive an erase of
// everything and are read by every Qt program. Held around one of our
// dialogs (made before it, so that it ends after it), this puts those
// settings back as they were: our dialogs keep no history.
class FileDialogHistory {
public:
    FileDialogHistory();
    ~FileDialogHistory();
    FileDialogHistory(const FileDialogHistory &) = delete;
    FileDialogHistory &operator=(const FileDialogHistory &) = delete;

private:
    bool m_fileExisted = false;
    QVariantMap m_kept;
};
