// The rows of the updates: the check, the known update's state, the user's choices about
// it and the install.
#include "src/commands/rows.h"
#include "src/update_manager/check.h"
#include "src/update_manager/manager.h"
#include "src/update_manager/update_commands.h"

namespace vorn::commands::rows {

namespace {

// A plain bool is a boolean key, not an optional one, so the body needs no case for a missing
// value; the initializer only gives the member a defined start.
struct ForceArgs {
  bool force = false;
  static constexpr auto keys() { return std::tuple{key("force", &ForceArgs::force)}; }
};
struct VersionArgs {
  std::string version;
  static constexpr auto keys() { return std::tuple{key("version", &VersionArgs::version)}; }
};
struct EnabledArgs {
  bool enabled = false;
  static constexpr auto keys() { return std::tuple{key("enabled", &EnabledArgs::enabled)}; }
};

// The check replies null for every outcome: the page learns it from the events.
awaitable<R> update_check(Call& c, ForceArgs& a) {
  const bool force = a.force;
  // Held in the coroutine's frame, so the body has its own named reference to the manager for the
  // whole length of the check.
  SharedRef<update_manager::Manager> manager = c.services().updates;
  co_await update_manager::run_update_check(c.app(), manager, force);
  co_return null_answer();
}

// Replies only on failure: on success the process becomes the new version.
awaitable<R> update_install_and_relaunch(Call& c, NoArgs&) {
  // The namespace is needed for clarity as well as lookup: this row body bears the same name as
  // the function it awaits.
  Status installed = co_await update_manager::update_install_and_relaunch(c.app());
  co_return answer_of(installed);
}

}  // namespace

// The check and the install await their work and are task rows; the four rows between them answer
// at once on the UI thread.
std::vector<CommandRow> updates_rows() {
  using enum ReplyKind;
  return {
      task_row<ForceArgs>("update_check", kNull, &update_check),
      at_once_row<NoArgs>(
          "update_get_state", kJson,
          [](Call& c, NoArgs&) -> R { return Answer(update_manager::update_get_state(*c.services().updates)); }),
      at_once_row<NoArgs>("update_snooze", kNull,
                          [](Call& c, NoArgs&) -> R {
                            // Takes the clock beside the stores, which the skip and the auto-check
                            // rows do without.
                            return answer_of(update_manager::update_snooze(*c.services().updates, c.app().stores(),
                                                                           c.app().clock()));
                          }),
      at_once_row<VersionArgs>("update_skip_version", kNull,
                               [](Call& c, VersionArgs& a) -> R {
                                 // The version comes from the page and not from the manager's
                                 // known update, so the skip applies to the version the page
                                 // named.
                                 return answer_of(update_manager::update_skip_version(*c.services().updates,
                                                                                      c.app().stores(), a.version));
                               }),
      at_once_row<EnabledArgs>("update_set_auto_check", kNull,
                               [](Call& c, EnabledArgs& a) -> R {
                                 update_manager::update_set_auto_check(*c.services().updates, c.app().stores(),
                                                                       a.enabled);
                                 // The reply is null whatever the call above did, while the snooze
                                 // and the skip pass their outcome on through answer_of.
                                 return null_answer();
                               }),
      task_row<NoArgs>("update_install_and_relaunch", kNull, &update_install_and_relaunch),
  };
}

}  // namespace vorn::commands::rows
