#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/PamOwnerAuthenticator.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using Result = OwnerAuthenticator::Result;

namespace {

const QString pamMatrix = QStringLiteral("/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so");
const QString service = QStringLiteral("tavrel-test");

// Answers each question with the next scripted text; nothing cancels.
class AnsweringPrompt : public PasswordPrompt {
public:
    QList<std::optional<QByteArray>> answers;
    QList<Request> asked;
    int dismissals = 0;

    void ask(const Request &request, Answer answer) override
    {
        asked.append(request);
        answer(answers.isEmpty() ? std::nullopt : answers.takeFirst());
    }
    void dismiss() override { ++dismissals; }
};

// A PAM configuration of our own: the service checks a throwaway password
// file through pam_matrix; no system account is ever asked.
struct PamWorld {
    QTemporaryDir folder;
    std::shared_ptr<AnsweringPrompt> prompt = std::make_shared<AnsweringPrompt>();
    std::unique_ptr<PamOwnerAuthenticator> authenticator;

    PamWorld()
    {
        const QString passwords = folder.filePath(QStringLiteral("passdb"));
        QFile database(passwords);
        if (database.open(QIODevice::WriteOnly))
            database.write(QStringLiteral("tavreltester:bon-mot-de-passe:%1\n").arg(service).toUtf8());
        QFile config(folder.filePath(service));
        if (config.open(QIODevice::WriteOnly))
            config.write(QStringLiteral("auth required %1 passdb=%2\n").arg(pamMatrix, passwords).toUtf8());
        PamOwnerAuthenticator::Setup setup;
        setup.service = service;
        setup.user = QStringLiteral("tavreltester");
        setup.configFolder = folder.path();
        authenticator = std::make_unique<PamOwnerAuthenticator>(setup, prompt);
    }
};

} // namespace

class PamAuthenticatorTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (!QFile::exists(pamMatrix))
            QSKIP("libpam-wrapper is not installed: the PAM exchange is not exercised");
    }

    void answers_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("typed");
        QTest::addColumn<int>("result");
        QTest::newRow("right password") << std::optional<QByteArray>("bon-mot-de-passe") << int(Result::authenticated);
        QTest::newRow("wrong password") << std::optional<QByteArray>("mauvais") << int(Result::refused);
        QTest::newRow("empty password") << std::optional<QByteArray>("") << int(Result::refused);
        QTest::newRow("dialog cancelled") << std::optional<QByteArray>() << int(Result::cancelled);
    }
    void answers()
    {
        QFETCH(std::optional<QByteArray>, typed);
        QFETCH(int, result);
        PamWorld world;
        world.prompt->answers = {typed};
        const Result outcome = Async::waitFor(world.authenticator->authenticate(QStringLiteral("Pourquoi")));
        QCOMPARE(int(outcome), result);
        QCOMPARE(world.prompt->asked.size(), 1);
        QCOMPARE(world.prompt->asked.first().reason, QStringLiteral("Pourquoi"));
        QVERIFY(!world.prompt->asked.first().echo);
    }

    void missingServiceIsRefusedOrUnavailable()
    {
        PamWorld world;
        PamOwnerAuthenticator::Setup setup;
        setup.service = QStringLiteral("absent-service");
        setup.user = QStringLiteral("tavreltester");
        setup.configFolder = world.folder.path();
        PamOwnerAuthenticator missing(setup, world.prompt);
        const Result outcome = Async::waitFor(missing.authenticate(QStringLiteral("Pourquoi")));
        QVERIFY(outcome == Result::unavailable || outcome == Result::refused);
        QVERIFY(outcome != Result::authenticated);
    }
};

QTEST_GUILESS_MAIN(PamAuthenticatorTest)
#include "PamAuthenticatorTest.moc"
