#pragma once
// The web views' data folders of earlier versions, which kept their website data on disk.
#include <filesystem>
#include <string_view>

namespace vorn::host::gtk {

// Removes `<data_home>/<identifier>/webkit` and `<cache_home>/<identifier>/webkit`: the web
// views keep their data in memory now, and nothing reads these folders any more. A folder
// that is a symbolic link loses the link only, never what it points to. Failures are logged;
// the program starts all the same.
void remove_old_web_data(const std::filesystem::path& data_home, const std::filesystem::path& cache_home,
                         std::string_view identifier);

}  // namespace vorn::host::gtk
