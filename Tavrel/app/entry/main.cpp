#include "Tavrel/app/ZefraEntry.h"
#include "Tavrel/app/widgets/TavrelApplication.h"
#include "Tavrel/library/LoadHeap.h"

int main(int argc, char *argv[])
{
    // First of all, before any thread allocates.
    LoadHeap::oneArena();
    return ZefraEntry::main(argc, argv, TavrelApplication::main);
}
