/*
 * Deletes one leftover folder under each of two base directories, where failure on the first does
 * not keep the second from being tried.
 */
#include "src/host/gtk/old_web_data.h"

#include <system_error>

#include <fmt/format.h>

#include "src/core/log.h"

namespace vorn::host::gtk {

void remove_old_web_data(const std::filesystem::path& data_home, const std::filesystem::path& cache_home,
                         std::string_view identifier) {
  for (const std::filesystem::path& home : {data_home, cache_home}) {
    std::filesystem::path folder = home / identifier / "webkit";
    // With an error code remove_all does not throw on filesystem errors, and a missing folder
    // counts as success.
    std::error_code error;
    // remove_all takes a link away without following it.
    std::filesystem::remove_all(folder, error);
    if (error)
      log_line(fmt::format("web data of an earlier version: cannot remove {}: {}", folder.string(), error.message()));
  }
}

}  // namespace vorn::host::gtk
