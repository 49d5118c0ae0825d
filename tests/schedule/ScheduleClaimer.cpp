// Claims the due tasks of a data folder and prints their ids, one a line:
// several of these race on one task file in the repository test.
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/schedule/ScheduleRepository.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3)
        return 2;
    QTextStream out(stdout);
    // A claim that waited past the lock's deadline claimed nothing; the
    // worker would try again at its next pass, and so does this one.
    for (int attempt = 0; attempt < 30; ++attempt) {
        try {
            for (const ScheduledTask &task : ScheduleRepository::claimDue(arguments[1], arguments[2].toDouble()))
                out << RecordJson::uuidText(task.id) << '\n';
            return 0;
        } catch (const std::exception &error) {
            QTextStream(stderr) << error.what() << '\n';
        }
    }
    return 1;
}
