/*
 * Turns the drafts of recordings into saved recordings and, while the disk lacks room, runs a
 * watch that tries again until nothing waits. The recovery and the watch can start each other: a
 * recovery that leaves drafts unsaved calls tell_draft_room, and the watch starts a quiet recovery
 * when its write reports orphans. Both work on the store's draft book, which holds the state of
 * the disk, the waiting finalizes and the claim that keeps a second watch from starting. Recovery
 * and held writes run on the blocking pool, while events and notifications are posted to the UI
 * thread.
 */
#include "src/commands/draft_saving.h"

#include <sys/statvfs.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "config/windows.h"
#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/storage/names.h"
#include "src/transcribe/draft_recovery.h"
#include "src/transcribe/transcriber.h"
#include "src/vault/vault_commands.h"

namespace vorn::commands {

namespace {

struct Recovered {
  std::vector<std::string> lines;
  std::vector<transcribe::UnsavedDraft> unsaved;
};

// The shared references are taken by value, so the coroutine's frame keeps store and transcriber
// while it is suspended; app is a plain reference and must outlive the task.
boost::asio::awaitable<void> recover_drafts(host::App& app, SharedRef<vault::RecordingStore> store,
                                            SharedRef<transcribe::Transcriber> transcriber, UnsavedNotice notice) {
  Recovered recovered = co_await app.runtime().blocking([&store] {
    Recovered r;
    r.lines = transcribe::recover_recording_drafts(*store, &r.unsaved);
    return r;
  });
  // Three lines with two unsaved drafts mean something was added; two and two mean nothing was. It
  // has to be worked out before the move below, which empties the unsaved list: 2 > 0 would then
  // announce a change that did not happen.
  const bool added = recovered.lines.size() > recovered.unsaved.size();
  std::vector<transcribe::UnsavedDraft> unsaved =
      notice == UnsavedNotice::kNotify ? std::move(recovered.unsaved) : std::vector<transcribe::UnsavedDraft>{};
  app.run_on_ui([&app, added, unsaved = std::move(unsaved)] {
    if (added) app.emit(std::string(vault::kVaultChangedEvent), json::Value(nullptr));
    for (const transcribe::UnsavedDraft& draft : unsaved) {
      host::Notification shown{"A recording is kept only as a draft",
                               transcribe::unsaved_draft_notification_body(draft), nullptr};
      if (auto sent = app.notifier().notify(shown); !sent)
        log_line(fmt::format("notify of an unsaved draft: {}", sent.error()));
    }
  });
  // Asks the book and not the local list, which is empty for kQuiet. When the watch itself started
  // this recovery, its claim is still held and no second watch starts.
  if (store->drafts().unsaved_drafts() > 0) tell_draft_room(app, store, transcriber);
  co_return;
}

// Rounds up to whole MiB: 1 byte gives 1, 1048576 bytes give 1, 1048577 give 2, and 0 stays 0.
std::string mib_of(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); }

json::Value room_payload(const storage::DraftRoom& room) {
  json::Value payload = json::Value::object();
  payload["full"] = room.full;
  payload["heldBytes"] = room.held_bytes;
  payload["limitReached"] = room.limit_reached;
  payload["error"] = room.error;
  return payload;
}

void notify(host::App& app, std::string title, std::string body) {
  host::Notification shown{std::move(title), std::move(body), nullptr};
  if (auto sent = app.notifier().notify(shown); !sent) log_line(fmt::format("notify of a full disk: {}", sent.error()));
}

// Tells the change the drafts' book has for its state with the disk. On the UI thread, where
// the changes are taken one after the other, so that the window hears them in order.
void tell_change(host::App& app, SharedRef<vault::RecordingStore> store) {
  app.run_on_ui([&app, store] {
    std::optional<storage::DraftRoomChange> change = store->drafts().take_room_change();
    // Finding no change is normal, as callers ask after each write and not only when something
    // changed.
    if (!change) return;
    const storage::DraftRoom& before = change->before;
    const storage::DraftRoom& now = change->now;
    // The logs and notifications compare before with now, so a disk that stays full is reported
    // once and not at each look. A single change that raises both flags gives both notifications,
    // the full disk first.
    if (now.full && !before.full)
      log_line(fmt::format("draft: the disk is full ({}); the recording goes on in memory ({} bytes held)", now.error,
                           now.held_bytes));
    if (now.limit_reached && !before.limit_reached)
      log_line(
          fmt::format("draft: the disk is still full and {} bytes are held in memory, the most it holds; what "
                      "is recorded from now on is not kept until there is room",
                      now.held_bytes));
    if (!now.full && before.full) log_line("draft: the disk has room again; what was held in memory is written");
    // Sent for whichever change was taken, even if neither flag flipped. In the notice below, 0
    // held bytes are raised to 1, which mib_of turns into 1, so the user is not asked to free 0
    // MB.
    app.emit_to(std::string(kRecorderWindow.label), std::string(kDiskFullEvent), room_payload(now));
    if (now.full && !before.full)
      notify(app, "The disk is full",
             fmt::format("The recording is kept in memory and written to the disk by itself once there is room: free "
                         "at least {} MB ({}).",
                         mib_of(std::max<uint64_t>(now.held_bytes, 1)), now.error));
    if (now.limit_reached && !before.limit_reached)
      notify(app, "The recording is no longer kept",
             fmt::format("The disk is still full and {} MB of the recording are held in memory, the most it holds. "
                         "Free room on the disk to keep the rest.",
                         mib_of(now.held_bytes)));
  });
}

// Whether the watch has work: what waits in memory, or drafts of an earlier run not saved.
bool waits_for_room(const vault::RecordingStore& store) {
  return store.drafts().room().full || store.drafts().unsaved_drafts() > 0;
}

// Saves the finalizes that waited for room; false when one still finds none.
boost::asio::awaitable<bool> save_held_finalizes(host::App& app, SharedRef<vault::RecordingStore> store,
                                                 SharedRef<transcribe::Transcriber> transcriber) {
  std::vector<storage::HeldFinalize> waiting = store->drafts().held_finalizes();
  for (storage::HeldFinalize& held : waiting) {
    transcribe::FinalizeRequest request{std::move(held.audio), held.title,     held.created_at,
                                        held.duration_seconds, held.append_to, held.force_new};
    // Copied because it is used after the request is moved away, and in a UI callback that may run
    // once the waiting list is gone.
    const std::string created_at = held.created_at;
    log_line(fmt::format("draft: saving the recording of {} that waited for room", created_at));
    auto saved = co_await transcriber->local_finalize_recording(std::move(request));
    // Lack of room ends the whole pass. With three waiting and the second finding no room, the
    // first is released while the second and third stay in the book for a later look.
    if (!saved && storage::is_no_room_error(saved.error())) {
      log_line(fmt::format("draft: the recording of {} still finds no room: {}", created_at, saved.error()));
      co_return false;
    }
    // Reached after success and after errors other than lack of room, so a failure that free space
    // cannot cure is not tried again at each look.
    store->drafts().release_finalize(created_at);
    if (!saved) log_line(fmt::format("draft: the recording of {} was not saved: {}", created_at, saved.error()));
    app.run_on_ui([&app, created_at, ok = bool(saved)] {
      app.emit(std::string(vault::kVaultChangedEvent), json::Value(nullptr));
      if (!ok) return;
      json::Value payload = json::Value::object();
      payload["full"] = false;
      payload["saved"] = created_at;
      app.emit_to(std::string(kRecorderWindow.label), std::string(kDiskFullEvent), std::move(payload));
    });
  }
  co_return true;
}

// Whether the vault's disk has room for the drafts the recovery could not save, and a margin.
bool has_room_for_unsaved(const vault::RecordingStore& store) {
  // Starts from a margin of 1 MiB: waiting recordings of 5 MiB and 3 MiB need 9 MiB in all.
  uint64_t needed = uint64_t(1) << 20;
  for (const storage::WaitingRecording& waiting : store.drafts().waiting_recordings()) needed += waiting.bytes;
  auto vault = store.vault_dir();
  struct statvfs st {};
  if (!vault || ::statvfs(vault->c_str(), &st) != 0) return false;
  // Uses the blocks open to unprivileged users and widens before multiplying: 2560 blocks of 4096
  // bytes are 10 MiB, enough for a need of 9 MiB. A missing vault folder or a failed statvfs has
  // already counted as no room.
  return uint64_t(st.f_bavail) * st.f_frsize >= needed;
}

// Must be started with the watch claimed, as tell_draft_room does; from then on this task owns the
// claim and gives it back.
boost::asio::awaitable<void> watch_for_room(host::App& app, SharedRef<vault::RecordingStore> store,
                                            SharedRef<transcribe::Transcriber> transcriber) {
  // Released however the task ends (a quit cancels its sleep), so that a later one can start.
  struct End {
    storage::DraftBook& drafts;
    // False between the release and a new claim, so the destructor does not give back a claim that
    // another watch has taken meanwhile.
    bool claimed = true;
    ~End() {
      if (claimed) drafts.end_room_watch();
    }
  } end{store->drafts()};
  for (;;) {
    const Clock::Duration pause = kRoomCheck;
    co_await app.clock().sleep_for(pause);
    auto root = store->data_root_dir();
    // A data root that cannot be had does not end the watch; it keeps its claim and looks again
    // after the next pause.
    if (!root) continue;
    const bool written = co_await app.runtime().blocking([&store, &root] { return store->drafts().write_held(*root); });
    if (store->drafts().take_written_orphans() > 0)
      recover_drafts_in_background(app, store, transcriber, UnsavedNotice::kQuiet);
    if (written) {
      // Held finalizes go first, and the unsaved drafts are tried only if none of them ran out of
      // room, so the two do not compete for scarce space.
      const bool saved = co_await save_held_finalizes(app, store, transcriber);
      // A draft that could not be saved is read whole to be saved: only once there is room for it.
      if (saved && store->drafts().unsaved_drafts() > 0 && has_room_for_unsaved(*store)) {
        co_await app.runtime().blocking([&store] { (void)transcribe::recover_recording_drafts(*store); });
        app.run_on_ui([&app] { app.emit(std::string(vault::kVaultChangedEvent), json::Value(nullptr)); });
      }
    }
    tell_change(app, store);
    if (waits_for_room(*store)) continue;
    // Work that came between the look and the release would find the watch still claimed.
    store->drafts().end_room_watch();
    end.claimed = false;
    // Work that came before the release could not start a watch, so this second look picks it up.
    // If another task has claimed the watch since, that one carries on and this one ends.
    if (!waits_for_room(*store) || !store->drafts().claim_room_watch()) co_return;
    end.claimed = true;
  }
}

}  // namespace

void tell_draft_room(host::App& app, SharedRef<vault::RecordingStore> store,
                     SharedRef<transcribe::Transcriber> transcriber) {
  tell_change(app, store);
  // The order matters: claiming with no work would leave a claim that no watch is there to
  // release.
  if (!waits_for_room(*store) || !store->drafts().claim_room_watch()) return;
  app.runtime().spawn(watch_for_room(app, std::move(store), std::move(transcriber)), "watch_for_room");
}

bool hold_finalize_for_room(vault::RecordingStore& store, const transcribe::FinalizeRequest& request,
                            std::string_view error) {
  // The request is const, so the entry is built from copies and the caller's request stays whole
  // if the book refuses it.
  storage::HeldFinalize held{request.audio,     request.title,     request.created_at, request.duration_seconds,
                             request.append_to, request.force_new, std::string(error)};
  if (store.drafts().hold_finalize(std::move(held))) return true;
  log_line(fmt::format("draft: the recording of {} does not fit in memory beside what is held; its drafts stay",
                       request.created_at));
  return false;
}

void recover_drafts_in_background(host::App& app, SharedRef<vault::RecordingStore> store,
                                  SharedRef<transcribe::Transcriber> transcriber, UnsavedNotice notice) {
  app.runtime().spawn(recover_drafts(app, std::move(store), std::move(transcriber), notice),
                      "recover_recording_drafts");
}

void save_unsaved_drafts(host::App& app, SharedRef<vault::RecordingStore> store,
                         SharedRef<transcribe::Transcriber> transcriber) {
  // Runs after successful appends, which come often while a recording goes on; a refused claim
  // makes the call do nothing, so not each piece starts a recovery.
  if (!store->drafts().claim_unsaved_retry(std::chrono::seconds(30))) return;
  recover_drafts_in_background(app, std::move(store), std::move(transcriber), UnsavedNotice::kQuiet);
}

}  // namespace vorn::commands
