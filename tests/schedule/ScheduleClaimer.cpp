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
    try {
        for (const ScheduledTask &task : ScheduleRepository::claimDue(arguments[1], arguments[2].toDouble()))
            out << RecordJson::uuidText(task.id) << '\n';
    } catch (const std::exception &) {
        return 1;
    }
    return 0;
}
