#pragma once

#include "Tavrel/library/LibraryPreload.h"

#include <QFuture>
#include <QPromise>
#include <QString>

// The launch's decode of a library file, held until opened: a store built
// meanwhile with Environment::libraryWhenLoaded starts loading. Opened at the
// latest when the test ends, so that no read is left waiting, and its decode,
// if nobody took it, dropped: the next test starts its own.
struct HeldLibraryDecode {
    QPromise<void> promise;
    QString path;

    HeldLibraryDecode() { promise.start(); }
    HeldLibraryDecode(const HeldLibraryDecode &) = delete;
    HeldLibraryDecode &operator=(const HeldLibraryDecode &) = delete;
    ~HeldLibraryDecode()
    {
        open();
        if (!path.isEmpty())
            (void)LibraryPreload::take(path);
    }

    // Starts the preload of `library`, its read waiting for open().
    void start(const QString &library)
    {
        path = library;
        LibraryPreload::start(path, promise.future());
    }
    void open()
    {
        if (!promise.future().isFinished())
            promise.finish();
    }
};
