/*
 * Decides, after a microphone start, whether to open the recorder, by asking the meeting list and
 * then the user. The task arms an answer slot, queues the prompt window and waits; the command
 * that carries the user's choice reaches it through deliver(), which posts to a channel on the
 * strand the task receives on. The slot holds the channel weakly under a mutex, and the waiting
 * task keeps it alive. Arming has to come before the window opens, or an early answer would find
 * no channel. The JSON helpers pick the current meeting from a reply and read its title and its
 * auto-join flag.
 */
#include "src/meeting_notifications/meeting_start.h"
#include "src/core/run_on.h"

#include <fmt/format.h>

#include <date/date.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/cloud/service.h"
#include "src/core/runtime.h"
#include "src/core/text.h"
#include "src/core/time.h"
#include "src/core/timeout.h"
#include "src/meeting_notifications/prompts.h"
#include "src/meeting_notifications/requests.h"

namespace vorn::meeting_notifications {

namespace {

using boost::asio::awaitable;
constexpr const char* kCloudBackend = "morva";
constexpr const char* kLocalBackend = "local";
// Five minutes and sixty minutes in milliseconds, the unit of both `now_ms` and the parsed start
// times.
constexpr int64_t kBeforeStartMs = 300'000, kAfterStartMs = 3'600'000;

const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The current meeting of the reply: the latest start, the last of equal starts.
const json::Value* current_meeting(const json::Value& reply, int64_t now_ms) {
  // The returned pointer refers into `reply`, so the caller must keep the reply alive while using
  // it.
  const json::Value* meetings = member(reply, "meetings");
  if (!meetings || !meetings->is_array()) return nullptr;
  int64_t best = std::numeric_limits<int64_t>::min();
  const json::Value* current = nullptr;
  for (const json::Value& meeting : *meetings) {
    const json::Value* start_at = member(meeting, "start_at");
    // A meeting whose start is missing or cannot be parsed is passed over; the others are still
    // considered.
    if (!start_at || !start_at->is_string()) continue;
    auto instant = parse_rfc3339(start_at->get_ref<const std::string&>());
    if (!instant) continue;
    int64_t start = date::floor<std::chrono::milliseconds>(*instant).time_since_epoch().count();
    // Both ends are included: a meeting at 10:00 is current from 9:55 to 11:00. At 10:58, meetings
    // at 10:00 and 11:00 both match and the later start, 11:00, wins; `>=` lets the last of equal
    // starts replace the earlier one.
    if (start - kBeforeStartMs <= now_ms && now_ms <= start + kAfterStartMs && start >= best) {
      best = start;
      current = &meeting;
    }
  }
  return current;
}

bool truth_of(const json::Value* flag) {
  if (!flag) return false;
  if (flag->is_boolean()) return flag->get<bool>();
  // Tested before the signed case because the JSON library reports unsigned numbers as integers
  // too. A value beyond the signed 64-bit range is false instead of wrapping in a conversion.
  if (flag->is_number_unsigned())
    return flag->get<uint64_t>() != 0 && flag->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max());
  if (flag->is_number_integer()) return flag->get<int64_t>() != 0;
  if (flag->is_string()) return *flag == "1" || *flag == "true";
  return false;
}

// Rounds down, as current_meeting does with the start times, so both sides of its comparison are
// cut the same way.
int64_t millis(std::chrono::system_clock::time_point t) {
  return date::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

// The meeting list around now, or nothing (failure, time-out, not JSON).
awaitable<std::optional<json::Value>> meetings_around(const cloud::CloudService& service, const std::string& token,
                                                      std::chrono::system_clock::time_point now) {
  // Two hours to either side is wider than the span in which a meeting counts as current, so the
  // query's limits do not decide which one is chosen.
  std::string start = meeting_query_time(now - kMeetingListWindow);
  std::string end = meeting_query_time(now + kMeetingListWindow);
  co_return co_await fetch_meetings_in_range_unchecked(service, std::move(start), std::move(end), token);
}

}  // namespace

// The channel lives on a strand of its own: the waiting task, the command that answers and
// a newer prompt reach it from different threads.
struct MeetingPromptDecision::Answer {
  // Room for one value lets an answer sent before the task starts to receive wait in the channel.
  explicit Answer(boost::asio::any_io_executor executor)
      : strand(boost::asio::make_strand(executor)), channel(strand, 1) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::experimental::channel<void(boost::system::error_code, bool)> channel;

  void close() {
    // Posted, not called directly, because the channel itself is not thread-safe and is touched
    // only on its strand. The captured shared pointer keeps the channel alive until the handler
    // has run.
    boost::asio::post(strand, [self = this->shared()] { self->channel.close(); });
  }
  void send(bool record) {
    // The result of try_send is dropped: when the channel is full or closed, nobody is left to
    // take this answer.
    boost::asio::post(
        strand, [self = this->shared(), record] { (void)self->channel.try_send(boost::system::error_code(), record); });
  }
  std::shared_ptr<Answer> shared() { return self_.lock(); }
  // Weak, since a shared pointer to itself would keep the object alive for good. arm() must set it
  // before the object is put in the slot, because close() and send() go through it.
  std::weak_ptr<Answer> self_;
};

// The caller must hold the returned pointer while it waits; the slot's weak pointer does not keep
// the channel alive.
std::shared_ptr<MeetingPromptDecision::Answer> MeetingPromptDecision::arm(boost::asio::any_io_executor executor) {
  auto answer = std::make_shared<Answer>(executor);
  answer->self_ = answer;
  std::lock_guard lock(mutex_);
  if (auto held = held_.lock()) held->close();
  held_ = answer;
  return answer;
}

void MeetingPromptDecision::disarm() {
  std::lock_guard lock(mutex_);
  if (auto held = held_.lock()) held->close();
  held_.reset();
}

// Emptying the slot makes the answer one-shot: a second click finds nothing to send to. When the
// waiting task has already gone, the lock() fails and the answer is dropped.
void MeetingPromptDecision::deliver(bool record) {
  std::lock_guard lock(mutex_);
  if (auto held = held_.lock()) held->send(record);
  held_.reset();
}

namespace {

awaitable<std::optional<bool>> receive_answer(std::shared_ptr<MeetingPromptDecision::Answer> answer);

}  // namespace

awaitable<std::optional<bool>> MeetingPromptDecision::wait(Clock& clock, std::shared_ptr<Answer> answer,
                                                           Clock::Duration limit) {
  // The receive runs on the channel's strand; the time limit cancels it there.
  auto receiving = run_on(answer->strand, receive_answer(answer));
  auto answered = co_await within(clock, limit, std::move(receiving));
  // Two layers of optional: the outer one is empty on time-out, the inner one when the channel was
  // closed. Both come out as no answer, which differs from an answer of false.
  if (!answered) co_return std::nullopt;
  co_return *answered;
}

namespace {

awaitable<std::optional<bool>> receive_answer(std::shared_ptr<MeetingPromptDecision::Answer> answer) {
  // as_tuple turns a closed or cancelled receive into an error code instead of an exception.
  auto [ec, record] = co_await answer->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return record;
}

}  // namespace

bool current_meeting_auto_join(const json::Value& reply, int64_t now_ms) {
  const json::Value* meeting = current_meeting(reply, now_ms);
  return meeting && truth_of(member(*meeting, "auto_join_scheduled"));
}

// An empty or non-text title counts as none, so the prompt opens without a subtitle.
std::optional<std::string> current_meeting_title(const json::Value& reply, int64_t now_ms) {
  const json::Value* meeting = current_meeting(reply, now_ms);
  if (!meeting) return std::nullopt;
  const json::Value* title = member(*meeting, "title");
  if (!title || !title->is_string() || title->get_ref<const std::string&>().empty()) return std::nullopt;
  return title->get<std::string>();
}

// Uses the shortest of three, six or nine digits that loses nothing: 250,000,000 ns gives ".250",
// 12,000 ns gives ".000012" and 1,500 ns gives ".000001500".
std::string meeting_query_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down keeps the fraction from going negative for times before 1970.
  auto ns = date::floor<nanoseconds>(t);
  auto secs = date::floor<seconds>(ns);
  auto fraction = (ns - secs).count();
  std::string text = date::format("%Y-%m-%dT%H:%M:%S", secs);
  if (fraction % 1'000'000 == 0 && fraction != 0)
    text += fmt::format(".{:03}", fraction / 1'000'000);
  else if (fraction % 1'000 == 0 && fraction != 0)
    text += fmt::format(".{:06}", fraction / 1'000);
  else if (fraction != 0)
    text += fmt::format(".{:09}", fraction);
  return text + "+00:00";
}

awaitable<void> prompt_meeting_start(host::App& app, std::shared_ptr<const MeetingStartDeps> deps,
                                     bool record_by_default) {
  // `deps`, held by this frame, holds the service and the answer slot.
  const cloud::CloudService& service = *deps->service;
  MeetingPromptDecision& decision = *deps->decision;
  Clock& clock = service.clock();
  // A meeting that the service's assistant joins needs no prompt.
  if (deps->current_backend() == kCloudBackend) {
    if (auto token = service.load_session_token()) {
      // One `now` serves both the query and the choice of the current meeting, so time spent on
      // the request does not shift the result.
      auto now = clock.now();
      auto reply = co_await meetings_around(service, *token, now);
      // Only a reply that says so ends the task here; without a token or a reply the user is still
      // prompted.
      if (reply && current_meeting_auto_join(*reply, millis(now))) co_return;
    }
  }
  if (deps->current_backend() == kLocalBackend && !deps->local_models_ready()) {
    deps->show_model_prompt();
    co_return;
  }
  // The current meeting's title, asked again with a fresh now.
  std::optional<std::string> subtitle;
  if (deps->current_backend() == kCloudBackend) {
    if (auto token = service.load_session_token()) {
      auto now = clock.now();
      auto reply = co_await meetings_around(service, *token, now);
      // A failed request only costs the subtitle; the prompt opens all the same.
      if (reply) subtitle = current_meeting_title(*reply, millis(now));
    }
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // Armed before the window is queued, so that even an immediate answer finds the channel.
  // `answer` stays in this frame and keeps it alive during the wait.
  auto answer = decision.arm(executor);
  post_open_prompt(app, kMeetingPrompt, subtitle);
  Clock::Duration limit = kPromptAnswerWait;
  auto answered = co_await MeetingPromptDecision::wait(clock, answer, limit);
  // No answer in time (or a newer prompt took over): whatever the slot holds goes.
  if (!answered) decision.disarm();
  // The default applies only when there is no answer; an explicit false stays false.
  bool record = answered.value_or(record_by_default);
  post_close_prompt(app, kMeetingPrompt);
  // Checked after the wait, because a recording may have been started while the prompt was open.
  if (record && !deps->recording_active()) deps->open_automatic_recorder();
}

void MeetingStartPrompt::prompt_meeting_start(bool default_decision) {
  // The task gets its own share of `deps_`, so it does not depend on this object's lifetime, but
  // `app_` is passed by reference and must outlive the task.
  app_.runtime().spawn(meeting_notifications::prompt_meeting_start(app_, deps_, default_decision), "meeting-prompt");
}

}  // namespace vorn::meeting_notifications
