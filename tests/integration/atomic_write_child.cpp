// A writer for the crash tests: `atomic_write_child TARGET MEBIBYTES` writes that many
// mebibytes of 'n' over TARGET through the program's atomic write, then exits 0 (1 when the
// write failed). With VORN_TEST_CRASH_AT_STEP=1 the crash hook kills it between writing its
// temporary file and the rename.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/core/atomic_write.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: atomic_write_child TARGET MEBIBYTES\n");
    return 2;
  }
  const std::string bytes(std::strtoul(argv[2], nullptr, 10) << 20, 'n');
  auto written = vorn::write_file_atomic(argv[1], bytes);
  if (!written) std::fprintf(stderr, "atomic_write_child: %s\n", written.error().c_str());
  return written ? 0 : 1;
}
