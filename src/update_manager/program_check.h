#pragma once
// The processes around a relaunch: the new version's program started once in its check mode
// before `current` is switched to it, and the old image's children reaped by the new one.
#include <chrono>
#include <filesystem>

#include "src/core/result.h"

namespace vorn::update_manager {

// How long the new version's program may take to answer its check mode.
inline constexpr std::chrono::seconds kProgramCheckLimit{30};

// Runs `program --version` once (standard input empty, the same environment) and waits for
// it: it must end with exit code 0 within `limit`, else it is killed. Fails with
// "its program does not start: `{name} --version` {what happened}[: {first line it wrote}]".
// Blocking; call it on a blocking worker.
Status check_program_starts(const std::filesystem::path& program, std::chrono::milliseconds limit = kProgramCheckLimit);

// Call first thing at start. A process that replaced its image (the relaunch after an
// update) keeps the children of the old image, which the new one knows nothing of: the
// web view's processes end once their links to the old image are gone, and would then stay
// as zombies. Every child this process has at the call is waited for on a thread of its
// own, and ended (SIGTERM) when it has not ended within `grace`.
void reap_inherited_children(std::chrono::milliseconds grace = std::chrono::seconds(30));

}  // namespace vorn::update_manager
