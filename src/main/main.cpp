/*
 * Starts the program as the desktop and returns its exit code.
 */
#include "src/main/program.h"

int main(int argc, char** argv) { return vorn::run_program(vorn::HostKind::kDesktop, argc, argv); }
