#include "src/commands/draft_saving.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/transcribe/draft_recovery.h"
#include "src/vault/vault_commands.h"

namespace vorn::commands {

namespace {

struct Recovered {
  std::vector<std::string> lines;
  std::vector<transcribe::UnsavedDraft> unsaved;
};

boost::asio::awaitable<void> recover_drafts(host::App& app, SharedRef<vault::RecordingStore> store,
                                            UnsavedNotice notice) {
  Recovered recovered = co_await app.runtime().blocking([&store] {
    Recovered r;
    r.lines = transcribe::recover_recording_drafts(*store, &r.unsaved);
    return r;
  });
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
  co_return;
}

}  // namespace

void recover_drafts_in_background(host::App& app, SharedRef<vault::RecordingStore> store, UnsavedNotice notice) {
  app.runtime().spawn(recover_drafts(app, std::move(store), notice), "recover_recording_drafts");
}

void save_unsaved_drafts(host::App& app, SharedRef<vault::RecordingStore> store) {
  if (!store->drafts().claim_unsaved_retry(std::chrono::seconds(30))) return;
  recover_drafts_in_background(app, std::move(store), UnsavedNotice::kQuiet);
}

}  // namespace vorn::commands
