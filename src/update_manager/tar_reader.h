#pragma once
// Reading a tar archive held in memory: POSIX ustar with the GNU long-name records and pax
// extended headers that GNU tar writes. Only what a program folder holds is accepted:
// regular files, folders and symbolic links. Pure; any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "src/core/result.h"

namespace vorn::update_manager {

struct TarEntry {
  enum class Kind { kFile, kFolder, kLink };
  Kind kind = Kind::kFile;
  std::string path;         // as stored, with a leading "./" removed; folders without a trailing '/'
  std::string link_target;  // Link only
  uint32_t mode = 0;        // permission bits as stored
  std::string_view data;    // File only: a view into the archive
};

// Calls `each` for every entry in archive order; the first failure (of the archive or of
// `each`) ends the walk. Archive faults: "invalid update package: {why}" (a bad checksum, a
// truncated entry, an entry kind other than the three above, such as a hard link or a device).
Status read_tar(std::string_view archive, const std::function<Status(const TarEntry&)>& each);

}  // namespace vorn::update_manager
