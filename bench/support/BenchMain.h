#pragma once

// Runs the benchmarks given on the command line with the interface in
// French, as the texts measured are; the caller has built its application.
int runBenchmarksInFrench(int &argc, char **argv);
