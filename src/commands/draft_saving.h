#pragma once
// The recovery of the drafts (transcribe/draft_recovery.h) as a task of its own: at the start,
// once the windows answer, and again after a write succeeds while a draft could not be saved
// (space came free).
#include "src/core/shared_ref.h"
#include "src/host/app.h"
#include "src/vault/recording_store.h"

namespace vorn::commands {

// How the user hears of a draft the recovery could not save.
enum class UnsavedNotice { kNotify, kQuiet };

// Starts the recovery on the blocking pool. What it adds reaches an open library through
// "vault://changed"; with kNotify each draft it could not save is a desktop notification
// naming the recording and the space it needs.
void recover_drafts_in_background(host::App& app, SharedRef<vault::RecordingStore> store, UnsavedNotice notice);

// After a write that succeeded: tries the drafts again when one could not be saved.
void save_unsaved_drafts(host::App& app, SharedRef<vault::RecordingStore> store);

}  // namespace vorn::commands
