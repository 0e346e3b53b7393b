#include "src/system_audio/system_audio_capture.h"

#include <pthread.h>

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "src/core/error.h"
#include "src/core/log.h"

namespace vorn::system_audio {

namespace {

void name_this_thread() {
  std::string name(kCaptureThreadName);
  name.resize(std::min<size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

SystemAudioCapture::SystemAudioCapture(std::shared_ptr<audio::LoopbackSource> source, TaskGroup& tasks)
    : SystemAudioCapture(std::move(source), tasks, Options{}) {}

SystemAudioCapture::SystemAudioCapture(std::shared_ptr<audio::LoopbackSource> source, TaskGroup& tasks, Options options)
    : source_(std::move(source)), tasks_(tasks), options_(options) {}

SystemAudioCapture::~SystemAudioCapture() { (void)stop(); }

Result<std::thread> SystemAudioCapture::spawn(EventSink emit, StopReceiver stop, InitSender init,
                                              std::shared_ptr<ThreadEnd> end, TaskGroup::Member member) {
  try {
    return std::thread([source = source_, capture = options_.capture, emit = std::move(emit), end = std::move(end),
                        stop = std::move(stop), init = std::move(init), member = std::move(member)]() mutable {
      name_this_thread();
      try {
        loopback_capture_thread(*source, capture, emit, std::move(stop), std::move(init));
      } catch (const std::exception& error) {
        end->panicked = true;
        log_line(fmt::format("windows system-audio capture stopped: {}", error.what()));
      } catch (...) {
        end->panicked = true;
      }
      // The sink and the source go while the thread still counts as running: a quit that saw
      // it end may then destroy what they point at.
      emit = nullptr;
      source.reset();
      end->finished = true;
      member.reset();
    });
  } catch (const std::system_error& error) {
    return fail(fmt::format("start WASAPI capture thread: {}", error_message(error.code())));
  }
}

Status SystemAudioCapture::start(EventSink emit) {
  std::lock_guard lock(mutex_);
  if (slot_) {
    if (!slot_->end->finished.load()) return fail("System audio capture already running");
    // A thread that ended by an error while capturing: reap it and start afresh.
    slot_->thread.join();
    slot_.reset();
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  StopSender stop_sender(flag);
  auto [init_sender, init_receiver] = make_init_channel();
  auto end = std::make_shared<ThreadEnd>();
  TaskGroup::Member member = tasks_.enter(kCaptureThreadName, [flag] { flag->store(true); });
  // A capture started while the quit stops the others ends at its first look at the flag.
  tasks_.stop_if_stopping(member);
  uint64_t member_id = member.id();
  auto thread = spawn(std::move(emit), StopReceiver(flag), std::move(init_sender), end, std::move(member));
  if (!thread) return fail(thread.error());

  auto outcome = init_receiver.receive_for(options_.init_timeout);
  if (outcome && *outcome) {
    slot_.emplace(Running{std::move(stop_sender), std::move(*thread), std::move(end)});
    return ok();
  }
  if (outcome) {
    thread->join();  // it ends by itself after reporting
    return fail(outcome->error());
  }
  // Nobody knows when the thread will come back: tell it to stop and let it go, to the
  // group, which joins it once it has ended (or names it at the quit if it never does).
  stop_sender.send();
  tasks_.adopt_thread(std::move(*thread), member_id);
  const char* why = outcome.error() == InitReceiver::Failure::kTimedOut ? "timed out waiting on channel"
                                                                        : "channel is empty and sending half is closed";
  return fail(fmt::format("WASAPI capture initialization timed out: {}", why));
}

Status SystemAudioCapture::stop() {
  std::optional<Running> running;
  {
    std::lock_guard lock(mutex_);
    running.swap(slot_);
  }
  if (!running) return ok();
  running->stop.send();
  running->thread.join();
  if (running->end->panicked.load()) return fail("WASAPI capture thread panicked");
  return ok();
}

bool SystemAudioCapture::holds_thread() const {
  std::lock_guard lock(mutex_);
  return slot_.has_value();
}

bool SystemAudioCapture::running() const {
  std::lock_guard lock(mutex_);
  return slot_ && !slot_->end->finished.load();
}

Result<json::Value> start_system_audio_capture(SystemAudioCapture& capture, EventSink emit) {
  if (auto started = capture.start(std::move(emit)); !started) return fail(started.error());
  return json::Value(nullptr);
}

Result<json::Value> stop_system_audio_capture(SystemAudioCapture& capture) {
  if (auto stopped = capture.stop(); !stopped) return fail(stopped.error());
  return json::Value(nullptr);
}

}  // namespace vorn::system_audio
