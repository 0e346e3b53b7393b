/*
 * Carries out the page's update commands. Snoozing, skipping and the automatic-check switch change
 * the state inside with_state and save it there, so the file follows the changes in order.
 * Installing leaves that state alone: it builds an updater from the configuration, checks the
 * feed, downloads the package and runs the install step on a blocking worker. A failure that one
 * of these steps returns goes through report_install_error, which tells the windows and gives the
 * command its error.
 */
#include "src/update_manager/update_commands.h"

#include "config/app_context.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/update_manager/check.h"
#include "src/update_manager/installer.h"
#include "src/update_manager/rules.h"

namespace vorn::update_manager {

namespace {

// Sends the failure to every window and hands it back as the command's error.
Status report_install_error(host::App& app, const std::string& message) {
  json::Value payload = json::Value::object();
  payload["message"] = message;
  app.emit(kErrorEvent, std::move(payload));
  return fail(message);
}

// The running count and the first content length that a chunk carried.
struct DownloadProgress {
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
};

}  // namespace

json::Value update_get_state(Manager& manager) { return state_reply(manager.snapshot()); }

Status update_snooze(Manager& manager, StoreRegistry& stores, const Clock& clock) {
  return manager.with_state([&](UpdateState& state) -> Status {
    // Refused before anything changes, so an earlier snooze stays as it was. With no known update
    // there is nothing to refuse.
    if (state.latest_known && state.latest_known->mandatory) return fail(kCannotSnooze);
    // Whatever year the clock shows, before 1970 included: the end is that time plus a day.
    state.snoozed_until_unix = unix_seconds(clock.wide_now()) + kSnoozeSeconds;
    save_update_settings(stores, state);
    return ok();
  });
}

Status update_skip_version(Manager& manager, StoreRegistry& stores, const std::string& version) {
  return manager.with_state([&](UpdateState& state) -> Status {
    if (state.latest_known) {
      if (state.latest_known->mandatory) return fail(kCannotSkip);
      // The texts must be equal, not just rank alike: with "0.19.0" known, "0.19" is refused.
      if (state.latest_known->version != version) return fail(kVersionMismatch);
    }
    state.skipped_version = version;
    save_update_settings(stores, state);
    return ok();
  });
}

void update_set_auto_check(Manager& manager, StoreRegistry& stores, bool enabled) {
  manager.with_state([&](UpdateState& state) {
    state.auto_check_enabled = enabled;
    save_update_settings(stores, state);
  });
}

Status install_and_restart(const UpdateRecord& record, const std::string& package) {
  auto executable = running_executable();
  if (!executable) return fail(executable.error());
  // Finding the installation comes first: when that fails, install_release is not called. The
  // relaunch then needs the results of both steps.
  auto installation = locate_installation(*executable);
  if (!installation) return fail(installation.error());
  auto installed = install_release(*installation, package, record.version);
  if (!installed) return fail(installed.error());
  return relaunch(*installation, *installed, own_arguments());
}

boost::asio::awaitable<Status> update_install_and_relaunch(host::App& app) {
  // Lives in this coroutine's frame until the awaited overload ends, since that one takes it by
  // reference.
  const InstallStep install = install_and_restart;
  Status installed = co_await update_install_and_relaunch(app, install);
  co_return installed;
}

boost::asio::awaitable<Status> update_install_and_relaunch(host::App& app, const InstallStep& install) {
  auto settings = updater_settings(app.context().config);
  if (!settings) co_return report_install_error(app, settings.error());
  auto updater = Updater::create(std::move(*settings), app.clock());
  if (!updater) co_return report_install_error(app, updater.error());
  auto answer = co_await updater->check();
  if (!answer) co_return report_install_error(app, answer.error());
  // An empty optional means the feed has nothing newer, which this command reports as an error.
  if (!*answer) co_return report_install_error(app, kNoUpdate);
  UpdateRecord record = std::move(**answer);

  // Shared, because a std::function may be copied: every copy then adds to the same count.
  auto progress = std::make_shared<DownloadProgress>();
  ChunkProgress on_chunk = [&app, progress](std::size_t chunk, std::optional<uint64_t> content_length) {
    // Chunks of 1000 and 500 bytes with a content length of 1500 send 1000 and then 1500, both
    // with total 1500.
    progress->downloaded += chunk;
    if (!progress->total) progress->total = content_length;
    json::Value payload = json::Value::object();
    payload["downloaded"] = progress->downloaded;
    payload["total"] = progress->total ? json::Value(*progress->total) : json::Value(nullptr);
    app.emit(kProgressEvent, std::move(payload));
  };
  auto package = co_await updater->download(record, on_chunk);
  if (!package) co_return report_install_error(app, package.error());
  std::string verified = std::move(*package);
  // The captures by reference hold because the record, the package and the install step outlive
  // the co_await.
  Status installed = co_await app.runtime().blocking([&] { return install(record, verified); });
  if (!installed) co_return report_install_error(app, installed.error());
  co_return ok();
}

}  // namespace vorn::update_manager
