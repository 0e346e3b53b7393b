#pragma once
// Installing a verified release on Linux and starting it.
//
// An installed program lives in versioned folders beside each other:
//
//   <root>/versions/0.18.2/vorn     the build folder of each installed release
//   <root>/versions/0.19.0/vorn
//   <root>/current -> versions/0.19.0   (a symbolic link; start <root>/current/vorn)
//
// A release package is a tar archive of the build folder. Installing unpacks the verified
// bytes into a private staging folder (0700) under versions/, refusing absolute paths, ".."
// and links that lead outside the folder, checks that the program is there, moves the
// folder to versions/<version> and then switches `current` with one atomic rename of a
// fresh link; before the switch the new program is started once with `--version` and must
// answer. Until that rename the old version is what `current` starts: a crash at any
// earlier point leaves it runnable (and the next install clears the leftover staging).
//
// Relaunching replaces the running process (exec) with the new version's program, so the
// new version keeps the process and the single-instance lock cannot take it for a second
// launch.
//
// Threads: blocking file work; call it on a blocking worker.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/result.h"
#include "src/update_manager/program_check.h"
#include "src/update_manager/tar_reader.h"

namespace vorn::update_manager {

struct Installation {
  std::filesystem::path root;  // holds versions/ and current
  std::string program;         // the running program's file name
};

// The running program's executable (its resolved path).
Result<std::filesystem::path> running_executable();

// The installation `executable` belongs to: it must lie at <root>/versions/<version>/<name>
// with <root>/current a symbolic link. Fails with "this copy of vorn is not an installed
// release ({path}); install the new version by hand".
Result<Installation> locate_installation(const std::filesystem::path& executable);

struct InstallHooks {
  // Called after each entry has been written (tests stop the process here).
  std::function<void(const TarEntry&)> after_entry;
  // How long the new program may take to answer `--version`.
  std::chrono::milliseconds check_limit = kProgramCheckLimit;
};

struct InstalledRelease {
  std::filesystem::path program;  // <root>/current/<program>
  std::string previous;           // the text `current` held before ("versions/0.18.2")
};

// Installs `package` (already verified) as `version`: unpacks it, starts its program once
// with `--version` (it must answer with exit code 0, see check_program_starts) and only
// then switches `current` to it. Failures leave `current` as it was and remove the staging
// folder.
Result<InstalledRelease> install_release(const Installation& installation, std::string_view package,
                                         std::string_view version, const InstallHooks& hooks = {});

// This process's arguments after the program name (from /proc/self/cmdline).
std::vector<std::string> own_arguments();

// Replaces this process with the installed program and `arguments`, with the same
// environment; descriptors other than 0, 1 and 2 are closed across the exec. Returns only
// when the exec fails: `current` is then switched back to `installed.previous` ("start
// {path}: {system message}; went back to the previous version ({previous})").
Status relaunch(const Installation& installation, const InstalledRelease& installed,
                const std::vector<std::string>& arguments);

}  // namespace vorn::update_manager
