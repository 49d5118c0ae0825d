/*
 * Passes TavrelApplication::main to ZefraEntry::main and exits with its result.
 */
#include "Tavrel/app/ZefraEntry.h"
#include "Tavrel/app/widgets/TavrelApplication.h"

int main(int argc, char *argv[])
{
    return ZefraEntry::main(argc, argv, TavrelApplication::main);
}
