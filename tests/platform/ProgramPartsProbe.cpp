// Prints where the part named by its argument is found, seen from wherever
// this program was copied.
#include "Tavrel/platform/ProgramParts.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    std::printf("%s", ProgramParts::locate(argv[1]).toUtf8().constData());
    return 0;
}
