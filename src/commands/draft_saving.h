#pragma once
// The recovery of the drafts (transcribe/draft_recovery.h) as a task of its own: at the start,
// once the windows answer, and again after a write succeeds while a draft could not be saved
// (space came free).
#include <chrono>
#include <string_view>

#include "src/core/shared_ref.h"
#include "src/host/app.h"
#include "src/storage/draft.h"
#include "src/vault/recording_store.h"

namespace vorn::transcribe {
class Transcriber;
struct FinalizeRequest;
}  // namespace vorn::transcribe

namespace vorn::commands {

// How the user hears of a draft the recovery could not save.
enum class UnsavedNotice { kNotify, kQuiet };

// Starts the recovery on the blocking pool. What it adds reaches an open library through
// "vault://changed"; with kNotify each draft it could not save is a desktop notification
// naming the recording and the space it needs.
// A draft it could not save starts the watch for room (tell_draft_room).
void recover_drafts_in_background(host::App& app, SharedRef<vault::RecordingStore> store,
                                  SharedRef<transcribe::Transcriber> transcriber, UnsavedNotice notice);

// After a write that succeeded: tries the drafts again when one could not be saved.
void save_unsaved_drafts(host::App& app, SharedRef<vault::RecordingStore> store,
                         SharedRef<transcribe::Transcriber> transcriber);

// The event that tells the recorder window where its drafts stand with the disk:
// {"full", "heldBytes", "limitReached", "error"}, and "saved" (the start of a recording whose
// finalize waited for room and is saved now) when one is.
inline constexpr std::string_view kDiskFullEvent = "recorder://disk-full";
// How often a disk without room is looked at again.
inline constexpr std::chrono::seconds kRoomCheck{3};

// After a write of the drafts (a piece handed over, a finalize that found no room): a change
// of their state with the disk is told at once. The recorder window hears kDiskFullEvent, the
// log names it, and the disk running out of room and the memory bound being reached are each
// a desktop notification. While the disk has no room, a watch on the App's clock looks every
// kRoomCheck whether it has again: it writes out what waits in memory, then saves the
// finalizes that waited, without a click. Any thread.
void tell_draft_room(host::App& app, SharedRef<vault::RecordingStore> store,
                     SharedRef<transcribe::Transcriber> transcriber);

// A local finalize failed for lack of room: its request is kept in memory (bounded) so that
// the watch saves it once there is room. False when it does not fit in the bound.
bool hold_finalize_for_room(vault::RecordingStore& store, const transcribe::FinalizeRequest& request,
                            std::string_view error);

}  // namespace vorn::commands
