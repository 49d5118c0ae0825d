/*
 * Turns picked files into documents, enforcing the limits on count, size and length, either on the
 * calling thread or on a pool worker under a deadline. The synchronous path handles one file at a
 * time: a stat check, PDF extraction or UTF-8 decoding, then the text checks; the first exception
 * discards the whole list. The background path shares a mutex-guarded state between the worker and
 * the awaiting coroutine. Worker, deadline timer and cancellation all wake that coroutine through
 * one relay signal, and it then works out the outcome from the shared state, not from who woke it.
 */
#include "Tavrel/conversations/TavrelDocumentImport.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/LazyLibrary.h"
#include "Tavrel/platform/PdfPart.h"
#include "Tavrel/platform/ProgramParts.h"
#include "Tavrel/platform/TextUnits.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <sys/stat.h>

namespace {

[[noreturn]] void tooLarge()
{
    throw BridgeError(L("Le fichier est trop volumineux."));
}

// Declared ahead because pdfText measures the text after each page.
bool longerThanLimit(QStringView text);

// Entry points of the PDF part, looked up at run time. decltype takes each pointer type from the
// declared function, so a changed signature cannot go unnoticed here.
struct Pdf {
    decltype(&::tavrel_pdf_open) open;
    decltype(&::tavrel_pdf_page_count) pageCount;
    decltype(&::tavrel_pdf_page_text) pageText;
    decltype(&::tavrel_pdf_close) close;
};

const LazyLibrary::Functions<Pdf> pdfFunctions(
    ProgramParts::pdf,
    [](LazyLibrary &library, Pdf &functions) {
        functions.open = TAVREL_LAZY_FUNCTION(library, tavrel_pdf_open);
        functions.pageCount = TAVREL_LAZY_FUNCTION(library, tavrel_pdf_page_count);
        functions.pageText = TAVREL_LAZY_FUNCTION(library, tavrel_pdf_page_text);
        functions.close = TAVREL_LAZY_FUNCTION(library, tavrel_pdf_close);
    },
    LazyLibrary::Origin::Program);

// The text of a PDF, page after page. A PDF that cannot be opened says why;
// the reading stops at the first page that takes the text past the limit.
QString pdfText(const QString &path, const Cancellation::Token &stop)
{
    const Pdf *pdf = pdfFunctions.get();
    if (!pdf)
        throw BridgeError(L("La lecture des PDF n’est pas disponible : %@", pdfFunctions.error()));
    const QString name = QFileInfo(path).fileName();
    // Starts as Failed, so an outcome that open does not write ends in an error.
    PdfOpening opening = PdfOpening::Failed;
    // The part's own close function is the deleter, so an opened document is also closed when
    // cancellation or the length limit throws out of the page loop. unique_ptr does not call it
    // for a null pointer.
    const std::unique_ptr<void, decltype(pdf->close)> document(pdf->open(path, &opening), pdf->close);
    switch (opening) {
    case PdfOpening::Opened:
        break;
    case PdfOpening::NotPdf:
        throw BridgeError(L("Le fichier « %@ » n’est pas un PDF lisible.", name));
    case PdfOpening::Protected:
        throw BridgeError(L("Le PDF « %@ » est protégé par un mot de passe.", name));
    case PdfOpening::Failed:
        throw BridgeError(L("Impossible d’ouvrir le PDF « %@ ».", name));
    }
    QString text;
    QString page;
    const int pages = pdf->pageCount(document.get());
    for (int index = 0; index < pages; ++index) {
        stop.throwIfCancelled();
        if (index > 0)
            text.append(QLatin1Char('\n'));
        pdf->pageText(document.get(), index, &page);
        text.append(page);
        // Cheap for most of the reading: up to 100,000 UTF-16 units the size alone answers, and
        // characters are counted only beyond that.
        if (longerThanLimit(text))
            throw BridgeError(L("Ce document dépasse la limite de 100 000 caractères."));
    }
    return text;
}

QString utf8Text(const QString &path)
{
    // readCapped opens without blocking and refuses anything but a regular
    // file, also one swapped in after the size check.
    const std::optional<QByteArray> bytes = AtomicFile::readCapped(path, TavrelDocumentImport::maximumFileBytes);
    if (!bytes)
        throw FileError(QString::fromLocal8Bit(std::strerror(ENOENT)));
    const std::optional<QString> text = TextUnits::decodeUtf8(*bytes);
    if (!text)
        throw FileError(L("Le fichier « %@ » n’est pas un texte UTF-8 valide.", QFileInfo(path).fileName()));
    return *text;
}

// Only a text longer than the limit in UTF-16 units can exceed it in
// characters. A prefix is counted first: cutting a text never adds
// characters, so a prefix over the limit settles it without counting the rest.
bool longerThanLimit(QStringView text)
{
    using TavrelDocumentImport::maximumCharacters;
    if (text.size() <= maximumCharacters)
        return false;
    // The prefix is 400,004 units long. For 1,000,000 plain letters, counting it is enough to
    // refuse the text; the whole is counted only when the prefix holds 100,000 characters or
    // fewer, as with long runs of combining marks.
    const QStringView prefix = text.left(4 * (maximumCharacters + 1));
    const qsizetype counted = TextUnits::graphemeCount(prefix);
    if (counted > maximumCharacters)
        return true;
    return prefix.size() < text.size() && TextUnits::graphemeCount(text) > maximumCharacters;
}

// Woken on the awaiting thread when the reading ends, the caller stops or
// the deadline passes.
class ReadingRelay : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void ended();
};

// Held by shared_ptr from both sides, because the worker may outlive the coroutine after a
// timeout. The mutex guards done, documents and failure; the worker takes its token from stop
// without locking.
struct BackgroundReading {
    QMutex mutex;
    bool done = false;
    QList<TavrelDocument> documents;
    std::exception_ptr failure;
    Cancellation stop;
};

// Emits `ended` on the relay's thread, if the relay still exists then.
void wakeReading(const QPointer<ReadingRelay> &relay)
{
    // Posting to the application object runs the null check and the signal on the thread where the
    // relay lives and dies, so it cannot vanish between the two. Queuing also means that a worker
    // finishing very early is heard only after the coroutine has suspended and the event loop runs
    // again, so its signal is not lost.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [relay] {
            if (relay)
                Q_EMIT relay->ended();
        },
        Qt::QueuedConnection);
}

} // namespace

namespace TavrelDocumentImport {

void checkCount(qsizetype count)
{
    if (count > maximumDocuments)
        throw BridgeError(L("Une conversation peut contenir jusqu’à 10 documents."));
}

void checkText(const QString &text)
{
    // Trimming serves this test alone: the length check below counts the text with its surrounding
    // blanks.
    if (TextUnits::trimmed(text).isEmpty())
        throw BridgeError(L("Ce document ne contient pas de texte lisible."));
    if (longerThanLimit(text))
        throw BridgeError(L("Ce document dépasse la limite de 100 000 caractères."));
}

QList<TavrelDocument> admitted(const QList<TavrelDocument> &documents)
{
    checkCount(documents.size());
    QList<TavrelDocument> fresh;
    fresh.reserve(documents.size());
    for (const TavrelDocument &document : documents) {
        checkText(document.text);
        // Carries over only the name and the text; nothing else of the imported document is kept.
        fresh.append(TavrelDocument(document.name, document.text));
    }
    return fresh;
}

QList<TavrelDocument> read(const QStringList &paths)
{
    return read(paths, Cancellation::Token());
}

QList<TavrelDocument> read(const QStringList &paths, const Cancellation::Token &stop)
{
    checkCount(paths.size());
    QList<TavrelDocument> documents;
    documents.reserve(paths.size());
    for (const QString &path : paths) {
        stop.throwIfCancelled();
        struct stat info {};
        // stat looks at the file without opening it, so a FIFO cannot block here.
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            throw FileError(QString::fromLocal8Bit(std::strerror(errno)));
        // Exactly 10,000,000 bytes still pass. Folders, FIFOs and devices get the same message as
        // an oversized file.
        if (!S_ISREG(info.st_mode) || info.st_size > maximumFileBytes)
            tooLarge();
        const QString name = QFileInfo(path).fileName();
        QString text;
        // Only what follows the last dot decides: "a.b.PDF" is read as a PDF, "a.pdf.txt" as
        // UTF-8.
        if (QFileInfo(path).suffix().toLower() == QLatin1String("pdf")) {
            text = pdfText(path, stop);
        } else {
            // The cause is recognised by comparing messages, so these must be the system's own
            // texts for the three codes. Other errors, such as invalid UTF-8, pass on unchanged.
            try {
                text = utf8Text(path);
            } catch (const FileError &error) {
                // The file grew past the limit, or was replaced by something
                // that is not a file, between the check and the read.
                if (error.description() == QString::fromLocal8Bit(std::strerror(EFBIG)) ||
                    error.description() == QString::fromLocal8Bit(std::strerror(EINVAL)) ||
                    error.description() == QString::fromLocal8Bit(std::strerror(EISDIR)))
                    tooLarge();
                throw;
            }
        }
        checkText(text);
        documents.append(TavrelDocument(name, text));
    }
    return documents;
}

QCoro::Task<QList<TavrelDocument>> readInBackground(QStringList paths, Cancellation::Token token,
                                                    std::chrono::milliseconds deadline)
{
    // The paths are captured by value because the worker may still be reading after the caller has
    // gone.
    Reading work = [paths](const Cancellation::Token &stop) { return read(paths, stop); };
    return readInBackground(std::move(work), std::move(token), deadline);
}

QCoro::Task<QList<TavrelDocument>> readInBackground(Reading work, Cancellation::Token token,
                                                    std::chrono::milliseconds deadline)
{
    token.throwIfCancelled();
    auto reading = std::make_shared<BackgroundReading>();
    // Owned by the coroutine alone. The worker, the timer and the token callback hold a QPointer,
    // which turns null once the relay is destroyed.
    auto relay = std::make_unique<ReadingRelay>();
    const QPointer<ReadingRelay> target(relay.get());
    BackgroundPool::shared().start([reading, work = std::move(work), target] {
        QList<TavrelDocument> documents;
        std::exception_ptr failure;
        try {
            documents = work(reading->stop.token());
        } catch (...) {
            // Kept for the awaiting side to rethrow, since an exception cannot leave the worker's
            // thread by itself.
            failure = std::current_exception();
        }
        {
            // The result is published under the lock before the wake-up, so a coroutine woken by
            // the worker finds done set.
            QMutexLocker lock(&reading->mutex);
            reading->documents = std::move(documents);
            reading->failure = failure;
            reading->done = true;
        }
        wakeReading(target);
    });
    // With the relay as context object, the timer dies with it when the reading ends first.
    QTimer::singleShot(deadline, relay.get(), [target] { wakeReading(target); });
    Cancellation::Registration cancelled = token.onCancel([target] { wakeReading(target); });
    auto ended = qCoro(relay.get(), &ReadingRelay::ended);
    co_await ended;
    cancelled.reset();
    QMutexLocker lock(&reading->mutex);
    // Cancellation wins even over a finished result. A deadline does not: if the worker finished
    // just before the coroutine resumed, its documents are still returned.
    if (token.isCancelled() || !reading->done) {
        // A page being read cannot be interrupted: the worker ends it alone
        // and stops before the next one; nobody waits for it.
        reading->stop.cancel();
        if (token.isCancelled())
            throw CancellationError();
        throw BridgeError(L("La lecture du document a pris trop de temps. Essayez un fichier plus petit."));
    }
    if (reading->failure)
        std::rethrow_exception(reading->failure);
    // Moving out is fine here, as done means the worker has written its last to this state.
    co_return std::move(reading->documents);
}

} // namespace TavrelDocumentImport

#include "TavrelDocumentImport.moc"
