#pragma once

#include <QString>

#include <mutex>

// A system library opened at its first use rather than linked: at launch the
// dynamic loader maps, relocates and initialises every linked library and
// everything those pull in, whether the first window needs them or not.
// A system library is found like a linked library (by its soname, through
// the system's library path); a part of this program (ProgramParts) by its
// file name, relative to the executable. Either stays loaded for the rest of
// the process.
//
//   static const LazyLibrary::Functions<Sodium> sodium(SystemLibraries::sodium, [](LazyLibrary &l, Sodium &f) {
//       f.sodium_init = TAVREL_LAZY_FUNCTION(l, sodium_init);
//   });
class LazyLibrary {
public:
    enum class Origin { System, Program };
    explicit LazyLibrary(const char *name, Origin origin = Origin::System);

    // The function `name`, nullptr (and the library then incomplete) when
    // the library or the function is missing.
    void *symbol(const char *name);
    bool complete() const { return m_complete; }
    // Why the library is incomplete, for the feature's error message.
    const QString &error() const { return m_error; }

    // A table of one library's functions, resolved once on first use, from
    // any thread.
    template <class Table> class Functions {
    public:
        using Resolve = void (*)(LazyLibrary &, Table &);
        Functions(const char *name, Resolve resolve, Origin origin = Origin::System)
            : m_name(name), m_resolve(resolve), m_origin(origin)
        {
        }
        // Every function of the table, or nullptr when one is missing.
        const Table *get() const
        {
            ensure();
            return m_complete ? &m_table : nullptr;
        }
        QString error() const
        {
            ensure();
            return m_error;
        }

    private:
        void ensure() const
        {
            // Once, on whichever thread asks first.
            std::call_once(m_once, [this] {
                LazyLibrary library(m_name, m_origin);
                m_resolve(library, m_table);
                m_complete = library.complete();
                m_error = library.error();
            });
        }
        const char *m_name;
        Resolve m_resolve;
        Origin m_origin;
        mutable std::once_flag m_once;
        mutable Table m_table{};
        mutable bool m_complete = false;
        mutable QString m_error;
    };

private:
    void *m_handle = nullptr;
    bool m_complete = true;
    QString m_error;
};

// `name`'s address with the type its header declares.
#define TAVREL_LAZY_FUNCTION(library, name) reinterpret_cast<decltype(&::name)>((library).symbol(#name))
