// A harmless program that desktop-entry fixtures start: it appends its
// arguments and the desktop file it was started from to the file named by
// its first argument, then exits.
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    std::FILE *file = std::fopen(argv[1], "a");
    if (!file)
        return 1;
    for (int i = 2; i < argc; ++i)
        std::fprintf(file, "%s|", argv[i]);
    const char *desktop = std::getenv("GIO_LAUNCHED_DESKTOP_FILE");
    std::fprintf(file, "desktop=%s\n", desktop ? desktop : "");
    std::fclose(file);
    return 0;
}
