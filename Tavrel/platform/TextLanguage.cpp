/*
 * Guesses a text's language by passing a bounded UTF-8 sample to one classifier shared by the
 * process. The library and its models are set up on the first call that needs them, and a mutex
 * then lets one thread classify at a time. Whatever prevents an answer ends as an empty result,
 * which forReading() replaces with the user's preference or English.
 */
#include "Tavrel/platform/TextLanguage.h"

#include "Tavrel/platform/LazyLibrary.h"
#include "Tavrel/platform/SystemLibraries.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <libexttextcat/textcat.h>

namespace {

// Classifying a few thousand bytes is enough and keeps long texts quick.
constexpr qsizetype sampleBytes = 4096;

struct Textcat {
    decltype(&::special_textcat_Init) special_textcat_Init;
    decltype(&::textcat_Classify) textcat_Classify;
    decltype(&::textcat_Done) textcat_Done;
};

const LazyLibrary::Functions<Textcat> textcatFunctions(SystemLibraries::textcat, [](LazyLibrary &library,
                                                                                    Textcat &functions) {
    functions.special_textcat_Init = TAVREL_LAZY_FUNCTION(library, special_textcat_Init);
    functions.textcat_Classify = TAVREL_LAZY_FUNCTION(library, textcat_Classify);
    functions.textcat_Done = TAVREL_LAZY_FUNCTION(library, textcat_Done);
});

// Without the library (or its data) no language is recognised.
struct Classifier {
    // Initialised before the constructor body, which relies on it; null means the library could
    // not be used, and the handle then stays null.
    const Textcat *textcat = textcatFunctions.get();
    void *handle = nullptr;
    QMutex mutex;

    Classifier()
    {
        if (!textcat)
            return;
        const QByteArray folder = qEnvironmentVariableIsSet("TAVREL_TEXTCAT_DIR")
                                      ? QFile::encodeName(qEnvironmentVariable("TAVREL_TEXTCAT_DIR"))
                                      : QByteArrayLiteral("/usr/share/libexttextcat");
        // The library puts its second argument directly in front of the model file names listed in
        // the configuration, hence the added slash.
        const QByteArray config = folder + "/fpdb.conf";
        if (QFile::exists(QFile::decodeName(config)))
            handle = textcat->special_textcat_Init(config.constData(), (folder + '/').constData());
    }
    ~Classifier()
    {
        if (handle)
            textcat->textcat_Done(handle);
    }
};

Classifier &classifier()
{
    // Built once, on first use, and C++ makes concurrent first calls wait for it. A failed setup
    // is therefore kept until the process ends.
    static Classifier instance;
    return instance;
}

// "[fr--utf8][ca--utf8]" → "fr"; "zh-Hans" style names keep only the language.
std::optional<QString> firstLanguage(const char *result)
{
    // The library answers with plain words instead of bracketed names when the text is too short
    // or unclear.
    if (!result || result[0] != '[')
        return std::nullopt;
    const QString text = QString::fromUtf8(result);
    const qsizetype close = text.indexOf(QLatin1Char(']'));
    // Covers both a missing bracket (-1) and an empty name, "[]" (1).
    if (close <= 1)
        return std::nullopt;
    const QString category = text.mid(1, close - 1);
    const QString language = category.section(QLatin1Char('-'), 0, 0).toLower();
    if (language.isEmpty())
        return std::nullopt;
    return language;
}

} // namespace

namespace TextLanguage {

std::optional<QString> dominant(const QString &text)
{
    QByteArray sample = text.toUtf8();
    if (sample.size() > sampleBytes) {
        // The byte at `cut` is the first one dropped. If a three-byte character starts at 4095,
        // byte 4096 is a continuation, so the cut moves back to 4095 and the whole character goes.
        qsizetype cut = sampleBytes;
        // Never cut inside a UTF-8 sequence.
        while (cut > 0 && (uchar(sample.at(cut)) & 0xC0) == 0x80)
            --cut;
        sample.truncate(cut);
    }
    Classifier &shared = classifier();
    // Held until firstLanguage() has copied the answer, since the library returns a pointer into
    // the handle's own buffer.
    QMutexLocker lock(&shared.mutex);
    if (!shared.handle || sample.trimmed().isEmpty())
        return std::nullopt;
    return firstLanguage(shared.textcat->textcat_Classify(shared.handle, sample.constData(), size_t(sample.size())));
}

QString forReading(const QString &text, const QStringList &preferred)
{
    if (const auto language = dominant(text))
        return *language;
    // Only the first preference counts, and it is returned unchanged, so a region such as in
    // "fr-CA" stays, unlike in a recognised language.
    if (!preferred.isEmpty() && !preferred.first().isEmpty())
        return preferred.first();
    return QStringLiteral("en");
}

} // namespace TextLanguage
