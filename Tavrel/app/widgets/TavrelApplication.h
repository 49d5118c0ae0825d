#pragma once

// The windowed application: one process per user, the store, the main
// window, the menus and the ordered termination.
namespace TavrelApplication {

// Runs the application to its end. A later launch hands its links to the
// running instance and returns at once. The status is always 0.
int main(int argc, char **argv);

} // namespace TavrelApplication
