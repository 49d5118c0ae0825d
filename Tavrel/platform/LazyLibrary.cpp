#include "Tavrel/platform/LazyLibrary.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/ProgramParts.h"

#include <QFile>

#include <dlfcn.h>

LazyLibrary::LazyLibrary(const char *name, Origin origin)
{
    QByteArray file(name);
    if (origin == Origin::Program) {
        const QString path = ProgramParts::locate(name);
        if (path.isEmpty()) {
            m_complete = false;
            m_error = L("Une partie de Tavrel est introuvable (%@) : réinstallez l’application.", QString::fromUtf8(name));
            return;
        }
        file = QFile::encodeName(path);
    }
    // Called from our own code, so that the search follows this program's
    // run path like the linker's entry would; local, so that its symbols
    // cannot take the place of another library's.
    m_handle = ::dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        m_complete = false;
        const char *reason = ::dlerror();
        m_error = QString::fromLocal8Bit(reason ? reason : name);
    }
}

void *LazyLibrary::symbol(const char *name)
{
    if (!m_handle)
        return nullptr;
    ::dlerror();
    void *address = ::dlsym(m_handle, name);
    if (!address) {
        if (m_complete) {
            const char *reason = ::dlerror();
            m_error = QString::fromLocal8Bit(reason ? reason : name);
        }
        m_complete = false;
    }
    return address;
}
