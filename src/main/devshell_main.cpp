/*
 * Starts the program as the devshell and returns its exit code.
 */
#include "src/main/program.h"

int main(int argc, char** argv) { return vorn::run_program(vorn::HostKind::kDevshell, argc, argv); }
