#include "Tavrel/shell/QtTranslations.h"

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/shell/WindowLocale.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

namespace QtTranslations {

namespace {

struct State {
    // The language last asked for, and its catalogue when the system has one.
    std::optional<QString> requested;
    QPointer<QTranslator> translator;
    std::optional<QString> folder;
};

State &state()
{
    static State value;
    return value;
}

QString folder()
{
    return state().folder.value_or(QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

} // namespace

bool follow(const QString &code)
{
    State &current = state();
    if (current.requested == code)
        return code == QLatin1String("en") || current.translator;
    current.requested = code;
    if (current.translator) {
        QCoreApplication::removeTranslator(current.translator);
        delete current.translator;
    }
    if (code == QLatin1String("en"))
        return true;
    auto *translator = new QTranslator(QCoreApplication::instance());
    // One small file of the system's: quick enough to read where asked.
    if (!translator->load(QLocale(code), QStringLiteral("qtbase"), QStringLiteral("_"), folder())) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    current.translator = translator;
    return true;
}

void install()
{
    static bool following = false;
    follow(AppLanguage::current());
    if (following)
        return;
    following = true;
    QObject::connect(&WindowLocale::shared(), &WindowLocale::revisionChanged, QCoreApplication::instance(),
                     [] { follow(AppLanguage::current()); });
}

QString installed()
{
    const State &current = state();
    return current.translator ? current.requested.value_or(QString()) : QString();
}

void setFolderForTesting(std::optional<QString> folder)
{
    state().folder = std::move(folder);
    // The next follow() reads the catalogue again, from the new folder.
    state().requested.reset();
}

} // namespace QtTranslations
