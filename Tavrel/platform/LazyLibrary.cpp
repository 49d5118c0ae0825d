#include "Tavrel/platform/LazyLibrary.h"

#include <dlfcn.h>

LazyLibrary::LazyLibrary(const char *soname)
{
    // Called from our own code, so that the search follows this program's
    // run path like the linker's entry would; local, so that its symbols
    // cannot take the place of another library's.
    m_handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        m_complete = false;
        const char *reason = ::dlerror();
        m_error = QString::fromLocal8Bit(reason ? reason : soname);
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
