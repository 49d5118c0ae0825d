// Claims the due tasks of a data folder and prints their ids, one a line,
// then "done": several of these race on one task file in the repository
// test. Like a worker busy with its runs, it stays until its standard input
// ends, so that no other claimer takes its runs for orphaned.
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/schedule/ScheduleRepository.h"

#include <QCoreApplication>
#include <QFile>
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
            out << "done\n";
            out.flush();
            QFile input;
            if (input.open(stdin, QIODevice::ReadOnly))
                input.readAll();
            return 0;
        } catch (const std::exception &error) {
            QTextStream(stderr) << error.what() << '\n';
        }
    }
    return 1;
}
