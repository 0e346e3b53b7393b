#include "src/mic_capture/recording_capture.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>

#include <fmt/format.h>

#include "src/core/log.h"

namespace vorn::mic_capture {

namespace {

int64_t wall_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

RecordingCapture::Options with_defaults(RecordingCapture::Options options) {
  if (!options.now_ms) options.now_ms = wall_now_ms;
  return options;
}

// How often a stream's new sound goes to the page, at most.
constexpr uint32_t kDeliveriesPerSecond = 20;
// An open device that brings nothing for longer than this (the server suspended it, its driver
// stalled) may have lost that time: what it brings next goes where the clock says.
constexpr int64_t kQuietGapMs = 500;
// A reader that did not run for a while (a loaded machine) finds what came meanwhile waiting at
// the server and has it within this time; a stream still that far behind the clock then lost it.
constexpr int64_t kGapSettleMs = 400;
// A device whose first sound comes later than this after the click is said to have missed it.
constexpr int64_t kLateFirstSoundMs = 250;
// How far behind the clock a stream may be and still count as having all of its time: the
// device's latency and a read's turn vary by this much.
constexpr int64_t kCaughtUpMs = 100;

const char* name_of(Source source) { return source == Source::kMicrophone ? "the microphone" : "the system sound"; }

}  // namespace

uint64_t timeline_to(uint64_t frames, uint32_t rate) { return (frames * rate + kTimelineRate / 2) / kTimelineRate; }

namespace {

// One source's stream: the samples held for the page, from `base` on.
struct Stream {
  Source source = Source::kMicrophone;
  bool wanted = false;
  uint32_t rate = 0;
  std::vector<int16_t> held;
  uint64_t base = 0;
  uint64_t delivered = 0;  // fed to the attached page up to here
  bool open = false;       // its device is open now
  bool opened = false;     // it opened at least once
  bool place = true;       // the next samples begin a stretch: put them where the clock says
  int64_t heard_ms = 0;    // wall time of the last sample kept
  bool limit_said = false;
  // Where the stream brought nothing for a while, until it shows whether that time was lost:
  // nothing from `at` on goes to the page before it does.
  struct Gap {
    uint64_t at = 0;
    int64_t seen_ms = 0;
    int64_t lag_before = 0;  // how far the stream was behind the clock before it, in frames
  };
  std::optional<Gap> gap;
  bool read_to_stop = false;  // after a Stop: it has what was heard up to it
  uint64_t end() const { return base + held.size(); }
  uint64_t deliverable() const { return gap ? std::max(gap->at, base) : end(); }
};

}  // namespace

struct RecordingCapture::Capture {
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<Listener> listener;
  uint64_t id = 0;
  int64_t origin_ms = 0;
  uint64_t held_limit_seconds = 0;
  // All guarded by mutex:
  bool finished = false;  // its threads end: stopped, failed or let go
  bool stopped = false;
  bool stopping = false;  // a Stop waits for what its sources heard before it
  int64_t stop_ms = 0;
  bool attached = false;
  bool attached_before = false;
  bool let_go = false;  // by drop(): its window went, no page takes it any more
  bool paused = false;
  int64_t paused_total_ms = 0;
  int64_t paused_since_ms = 0;
  uint64_t acknowledged = 0;
  std::optional<std::string> failure;
  bool server_lost = false;
  int64_t lost_since_ms = 0;
  Stream microphone;
  Stream system;

  Stream& stream(Source source) { return source == Source::kMicrophone ? microphone : system; }

  // The timeline frame of wall time `at_ms` at `rate`.
  int64_t timeline_at(int64_t at_ms, uint32_t rate) const {
    int64_t paused_ms = paused_total_ms + (paused ? at_ms - paused_since_ms : 0);
    return std::llround(double(at_ms - origin_ms - paused_ms) * rate / 1000.0);
  }

  // Feeds the attached page what it has not had of `s`.
  void deliver(Stream& s) {
    const uint64_t until = s.deliverable();
    if (!attached || s.delivered >= until || !listener->audio) return;
    if (s.delivered < s.base) s.delivered = s.base;
    std::vector<int16_t> fresh(s.held.begin() + long(s.delivered - s.base), s.held.begin() + long(until - s.base));
    const uint64_t at = s.delivered;
    s.delivered = until;
    listener->audio(s.source, at, fresh);
  }

  // How many frames `s` is behind the clock at wall time `at_ms`.
  int64_t lag(const Stream& s, int64_t at_ms) const { return timeline_at(at_ms, s.rate) - int64_t(s.end()); }

  // Decides the open gap of `s` by how far behind the clock the stream is at `at_ms`: the time it
  // is behind beyond where it was before the gap was lost, and is silence where the gap began.
  void settle_gap(Stream& s, int64_t at_ms) {
    if (!s.gap) return;
    const int64_t lost = lag(s, at_ms) - s.gap->lag_before;
    if (lost > kCaughtUpMs * s.rate / 1000) {
      const uint64_t at = std::max(s.gap->at, s.base);
      s.held.insert(s.held.begin() + long(at - s.base), size_t(lost), int16_t{0});
      log_line(fmt::format("recorder: {} brought nothing for {:.1f} s; that time is silent in the recording",
                           name_of(s.source), double(lost) / s.rate));
    }
    s.gap.reset();
  }

  // Keeps `block`, whose last sample was heard at `now_ms`.
  void keep(Stream& s, std::vector<int16_t>& block, int64_t now_ms) {
    size_t skip = 0;
    const int64_t first_at_ms = now_ms - int64_t(block.size()) * 1000 / s.rate;
    if (s.place) {
      settle_gap(s, s.heard_ms);
      const int64_t target = std::max<int64_t>(0, timeline_at(first_at_ms, s.rate));
      const auto end = int64_t(s.end());
      if (target > end) {
        // The device's first sound came late (its open took that long on a busy machine): kept as
        // time, and said, since nobody heard it.
        if (end == 0 && target > int64_t(kLateFirstSoundMs * s.rate / 1000))
          log_line(
              fmt::format("recorder: {} brought its first sound {:.2f} s after the click; that time is silent "
                          "in the recording",
                          name_of(s.source), double(target) / s.rate));
        s.held.insert(s.held.end(), size_t(target - end), int16_t{0});
      }
      // Only a stretch's beginning may overlap what is held.
      if (target < end) skip = std::min(block.size(), size_t(end - target));
      s.place = false;
    } else if (!s.gap && first_at_ms - s.heard_ms > kQuietGapMs) {
      // Without this the stream would stay behind the other one by the time lost, for good; but
      // a reader's stall looks the same until its backlog comes.
      s.gap = Stream::Gap{.at = s.end(), .seen_ms = now_ms, .lag_before = lag(s, s.heard_ms)};
    }
    s.heard_ms = now_ms;
    s.held.insert(s.held.end(), block.begin() + long(skip), block.end());
    if (s.gap) {
      if (lag(s, now_ms) - s.gap->lag_before <= kCaughtUpMs * s.rate / 1000) {
        s.gap.reset();
      } else if (now_ms - s.gap->seen_ms >= kGapSettleMs) {
        settle_gap(s, now_ms);
      }
    }
    const uint64_t limit = held_limit_seconds * s.rate;
    if (s.held.size() > limit) {
      const size_t excess = s.held.size() - size_t(limit);
      s.held.erase(s.held.begin(), s.held.begin() + long(excess));
      s.base += excess;
      if (!s.limit_said)
        log_line(fmt::format("recorder: no recorder page took {} for {} s; the oldest is dropped", name_of(s.source),
                             held_limit_seconds));
      s.limit_said = true;
    }
    // Every event costs the page's process a turn: a few a second carry the sound as well.
    if (s.deliverable() >= s.delivered + s.rate / kDeliveriesPerSecond) deliver(s);
  }

  // What a read after the Stop brings that was heard before it, up to the Stop's place on the
  // timeline. A read that brings nothing, or the stream at that place, has all of it.
  void keep_until_stop(Stream& s, std::vector<int16_t>& block, int64_t now_ms) {
    if (s.read_to_stop) return;
    const int64_t room = timeline_at(stop_ms, s.rate) - int64_t(s.end());
    if (!block.empty() && room > 0) {
      if (size_t(room) < block.size()) block.resize(size_t(room));
      keep(s, block, std::min(now_ms, stop_ms));
    }
    if (block.empty() || room <= int64_t(block.size())) s.read_to_stop = true;
  }
  bool read_up_to_stop() const {
    for (const Stream* s : {&microphone, &system})
      if (s->wanted && s->open && !s->read_to_stop) return false;
    return true;
  }

  bool all_open() const { return (!microphone.wanted || microphone.open) && (!system.wanted || system.open); }
  bool all_opened() const { return (!microphone.wanted || microphone.opened) && (!system.wanted || system.opened); }
};

namespace {

// One source's thread: opens its device, keeps what it hears until the capture finishes, and
// reconnects when the sound server goes away.
void run_source(const std::shared_ptr<RecordingCapture::Capture>& capture, Source source,
                const std::shared_ptr<audio::MicrophoneSource>& device, const RecordingCapture::Options& options);

}  // namespace

RecordingCapture::RecordingCapture(std::shared_ptr<audio::MicrophoneSource> microphone,
                                   std::shared_ptr<audio::MicrophoneSource> system, TaskGroup& tasks, Options options)
    : microphone_(std::move(microphone)),
      system_(std::move(system)),
      tasks_(tasks),
      options_(with_defaults(std::move(options))),
      listener_(std::make_shared<Listener>()) {}

RecordingCapture::~RecordingCapture() { drop(); }

void RecordingCapture::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::make_shared<Listener>(std::move(listener));
}

std::shared_ptr<RecordingCapture::Capture> RecordingCapture::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

namespace {

void finish(RecordingCapture::Capture& capture) {
  {
    std::lock_guard lock(capture.mutex);
    capture.finished = true;
  }
  capture.changed.notify_all();
}

}  // namespace

void RecordingCapture::begin(Sources wanted) {
  auto capture = std::make_shared<Capture>();
  capture->origin_ms = options_.now_ms();
  capture->held_limit_seconds = uint64_t(options_.held_limit.count());
  capture->microphone =
      Stream{.source = Source::kMicrophone, .wanted = wanted.microphone, .rate = options_.microphone.sample_rate};
  capture->system = Stream{.source = Source::kSystem, .wanted = wanted.system, .rate = options_.system.sample_rate};
  std::shared_ptr<Capture> earlier;
  {
    std::lock_guard lock(mutex_);
    capture->listener = listener_;
    capture->id = ++last_id_;
    earlier = std::exchange(current_, capture);
    if (earlier) keep_earlier(earlier);
  }
  if (earlier) finish(*earlier);
  auto launch = [&](Source source, const std::shared_ptr<audio::MicrophoneSource>& device, const char* name) {
    auto stop = [capture] { finish(*capture); };
    tasks_.start_thread(
        name, [capture, source, device, options = options_] { run_source(capture, source, device, options); },
        std::move(stop));
  };
  if (wanted.microphone) launch(Source::kMicrophone, microphone_, kMicrophoneThreadName);
  if (wanted.system) launch(Source::kSystem, system_, kSystemThreadName);
}

void RecordingCapture::start(Sources wanted) { begin(wanted); }

Result<Attached> RecordingCapture::attach_or_start(Sources wanted) {
  std::shared_ptr<Capture> capture = oldest_waiting_for_its_page();
  if (!capture) capture = current();
  auto reusable = [](Capture& held) {
    std::lock_guard lock(held.mutex);
    if (held.failure) return false;
    return !held.stopped || !held.attached_before;
  };
  if (!capture || !reusable(*capture)) {
    begin(wanted);
    capture = current();
  }
  std::unique_lock lock(capture->mutex);
  capture->changed.wait_for(lock, options_.open_wait,
                            [&] { return capture->failure.has_value() || capture->all_opened() || capture->stopped; });
  if (capture->failure) return fail(*capture->failure);
  if (!capture->all_opened() && !capture->stopped) return fail(std::string("the sound server did not answer in time"));
  capture->attached = true;
  capture->attached_before = true;
  for (Stream* s : {&capture->microphone, &capture->system}) s->delivered = s->base;
  Attached out{.id = capture->id,
               .started_at_ms = capture->origin_ms,
               .sources = {capture->microphone.wanted, capture->system.wanted},
               .from = capture->acknowledged,
               .paused = capture->paused,
               .ended = capture->stopped};
  capture->deliver(capture->microphone);
  capture->deliver(capture->system);
  return out;
}

void RecordingCapture::detach() {
  std::shared_ptr<Capture> capture = current();
  if (!capture) return;
  std::lock_guard lock(capture->mutex);
  capture->attached = false;
}

void RecordingCapture::pause() {
  std::shared_ptr<Capture> capture = current();
  if (!capture) return;
  std::lock_guard lock(capture->mutex);
  if (capture->paused || capture->stopped) return;
  const int64_t now = options_.now_ms();
  for (Stream* s : {&capture->microphone, &capture->system}) capture->settle_gap(*s, s->heard_ms);
  capture->paused = true;
  capture->paused_since_ms = now;
}

void RecordingCapture::resume() {
  std::shared_ptr<Capture> capture = current();
  if (!capture) return;
  std::lock_guard lock(capture->mutex);
  if (!capture->paused) return;
  capture->paused_total_ms += options_.now_ms() - capture->paused_since_ms;
  capture->paused = false;
  // What comes next is put where the clock says: the other stream begins again there too.
  capture->microphone.place = capture->system.place = true;
}

StreamEnds RecordingCapture::stop(std::optional<uint64_t> id) {
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard lock(mutex_);
    capture = id ? held_locked(*id) : current_;
  }
  if (!capture) return {};
  bool ended_while_lost = false;
  int64_t missed_ms = 0;
  StreamEnds ends;
  {
    std::unique_lock lock(capture->mutex);
    if (!capture->stopped && !capture->stopping) {
      capture->stopping = true;
      capture->stop_ms = options_.now_ms();
    }
    // Sound heard before the Stop may still wait at the server for a reader that did not run:
    // it is the meeting's, and read in first.
    if (!capture->stopped && !capture->paused) {
      capture->changed.notify_all();
      capture->changed.wait_for(lock, options_.stop_drain,
                                [&] { return capture->finished || capture->read_up_to_stop(); });
    }
    if (!capture->stopped) {
      const int64_t now = capture->stop_ms;
      // Whatever a stream is behind at its last read is the meeting's time: silence.
      for (Stream* s : {&capture->microphone, &capture->system}) capture->settle_gap(*s, s->heard_ms);
      if (capture->paused) capture->paused_total_ms += now - capture->paused_since_ms;
      capture->paused = false;
      capture->stopped = true;
      capture->finished = true;
      if (capture->server_lost) {
        ended_while_lost = true;
        missed_ms = now - capture->lost_since_ms;
        capture->server_lost = false;
        // The time since it went is the meeting's too: silence up to the Stop.
        for (Stream* s : {&capture->microphone, &capture->system}) {
          if (!s->wanted) continue;
          const int64_t target = capture->timeline_at(now, s->rate);
          if (target > int64_t(s->end())) s->held.insert(s->held.end(), size_t(target - int64_t(s->end())), 0);
          capture->deliver(*s);
        }
      }
    }
    // What the last reads brought is the page's too.
    capture->deliver(capture->microphone);
    capture->deliver(capture->system);
    ends = {capture->microphone.end(), capture->system.end()};
    if (ended_while_lost && capture->listener->server)
      capture->listener->server(ServerChange::kEndedWhileLost, missed_ms);
  }
  capture->changed.notify_all();
  return ends;
}

void RecordingCapture::acknowledge(std::optional<uint64_t> id, uint64_t frames) {
  std::shared_ptr<Capture> capture = id ? held(*id) : current();
  if (!capture) return;
  std::lock_guard lock(capture->mutex);
  if (frames <= capture->acknowledged) return;
  capture->acknowledged = frames;
  for (Stream* s : {&capture->microphone, &capture->system}) {
    const uint64_t upto = std::min(timeline_to(frames, s->rate), s->end());
    if (upto <= s->base) continue;
    s->held.erase(s->held.begin(), s->held.begin() + long(upto - s->base));
    s->base = upto;
    s->delivered = std::max(s->delivered, s->base);
  }
}

std::optional<uint64_t> RecordingCapture::current_id() const {
  std::shared_ptr<Capture> capture = current();
  if (!capture) return std::nullopt;
  return capture->id;
}

void RecordingCapture::drop(std::optional<uint64_t> id) {
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard lock(mutex_);
    if (!id || (current_ && current_->id == *id)) {
      capture = std::exchange(current_, nullptr);
      if (capture) keep_earlier(capture);
    } else {
      capture = held_locked(*id);
    }
  }
  if (!capture) return;
  {
    std::lock_guard lock(capture->mutex);
    capture->let_go = true;
  }
  finish(*capture);
}

bool RecordingCapture::running() const {
  std::shared_ptr<Capture> capture = current();
  if (!capture) return false;
  std::lock_guard lock(capture->mutex);
  return !capture->finished;
}

bool RecordingCapture::stopped() const {
  std::shared_ptr<Capture> capture = current();
  if (!capture) return false;
  std::lock_guard lock(capture->mutex);
  return capture->stopped;
}

bool RecordingCapture::paused() const {
  std::shared_ptr<Capture> capture = current();
  if (!capture) return false;
  std::lock_guard lock(capture->mutex);
  return capture->paused;
}

StreamEnds RecordingCapture::ends() const {
  std::shared_ptr<Capture> capture = current();
  if (!capture) return {};
  std::lock_guard lock(capture->mutex);
  return {capture->microphone.end(), capture->system.end()};
}

bool RecordingCapture::page_attached(std::optional<uint64_t> id) const {
  std::shared_ptr<Capture> capture = id ? held(*id) : current();
  if (!capture) return false;
  std::lock_guard lock(capture->mutex);
  return capture->attached_before;
}

std::shared_ptr<RecordingCapture::Capture> RecordingCapture::held(uint64_t id) const {
  std::lock_guard lock(mutex_);
  return held_locked(id);
}

std::shared_ptr<RecordingCapture::Capture> RecordingCapture::held_locked(uint64_t id) const {
  if (current_ && current_->id == id) return current_;
  for (const std::shared_ptr<Capture>& one : earlier_)
    if (one->id == id) return one;
  return nullptr;
}

namespace {

// Stopped before any page attached, and not let go: its own page is still to come.
bool is_waiting_for_its_page(RecordingCapture::Capture& capture) {
  std::lock_guard lock(capture.mutex);
  return capture.stopped && !capture.attached_before && !capture.let_go;
}

}  // namespace

void RecordingCapture::keep_earlier(std::shared_ptr<Capture> capture) {
  // The last one stays for its page's stop; the others only while their page is to come.
  std::erase_if(earlier_, [](const std::shared_ptr<Capture>& one) { return !is_waiting_for_its_page(*one); });
  earlier_.push_back(std::move(capture));
}

std::optional<int64_t> RecordingCapture::started_at_ms(uint64_t id) const {
  std::shared_ptr<Capture> capture = held(id);
  if (!capture) return std::nullopt;
  return capture->origin_ms;
}

bool RecordingCapture::waits_for_its_page(uint64_t id) const {
  std::shared_ptr<Capture> capture = held(id);
  return capture && is_waiting_for_its_page(*capture);
}

std::shared_ptr<RecordingCapture::Capture> RecordingCapture::oldest_waiting_for_its_page() const {
  std::lock_guard lock(mutex_);
  for (const std::shared_ptr<Capture>& one : earlier_)
    if (is_waiting_for_its_page(*one)) return one;
  return nullptr;
}

namespace {

// The stream's samples from timeline frame `from` for `frames` frames, at the timeline's rate: a
// sample of a slower stream is read between its neighbours at the frame's exact place.
std::vector<int16_t> on_timeline(const Stream& s, uint64_t from, uint64_t frames) {
  std::vector<int16_t> out(frames, 0);
  for (uint64_t f = 0; f < frames; ++f) {
    const double at = double(from + f) * s.rate / kTimelineRate;
    const auto below = uint64_t(at);
    if (below < s.base || below >= s.end()) continue;
    const double x0 = s.held[below - s.base];
    const double x1 = below + 1 < s.end() ? s.held[below + 1 - s.base] : x0;
    out[f] = int16_t(std::lround(x0 + (x1 - x0) * (at - double(below))));
  }
  return out;
}

}  // namespace

std::optional<HeldSound> RecordingCapture::held_sound(std::optional<uint64_t> id) const {
  std::shared_ptr<Capture> capture = id ? held(*id) : current();
  if (!capture) return std::nullopt;
  std::lock_guard lock(capture->mutex);
  HeldSound held;
  held.started_at_ms = capture->origin_ms;
  held.from = capture->acknowledged;
  uint64_t end = 0;
  for (const Stream* s : {&capture->microphone, &capture->system})
    if (s->wanted) end = std::max(end, (s->end() * kTimelineRate + s->rate / 2) / s->rate);
  if (end <= held.from) return std::nullopt;
  held.frames = end - held.from;
  if (capture->microphone.wanted) held.microphone = on_timeline(capture->microphone, held.from, held.frames);
  if (capture->system.wanted) held.system = on_timeline(capture->system, held.from, held.frames);
  return held;
}

namespace {

// Opens the device of `s`. The first failure of a capture's first open fails the capture; a
// failure to reopen (the server still away) waits and tries again.
std::unique_ptr<audio::MicrophoneStream> open_source(RecordingCapture::Capture& capture, Stream& s,
                                                     audio::MicrophoneSource* device,
                                                     const RecordingCapture::Options& options) {
  const audio::MicrophoneFormat& format = s.source == Source::kMicrophone ? options.microphone : options.system;
  Result<std::unique_ptr<audio::MicrophoneStream>> opened =
      device != nullptr ? device->open(format) : fail(std::string("this build has no such source"));
  std::unique_lock lock(capture.mutex);
  if (opened) {
    s.open = s.opened = true;
    s.place = true;
    if (capture.server_lost && capture.all_open()) {
      capture.server_lost = false;
      const int64_t missed = options.now_ms() - capture.lost_since_ms;
      log_line(fmt::format("recorder: the sound server is back after {:.1f} s; that time is silent in the recording",
                           double(missed) / 1000.0));
      if (capture.listener->server) capture.listener->server(ServerChange::kBack, missed);
    }
    capture.changed.notify_all();
    return std::move(*opened);
  }
  if (!s.opened) {
    const std::string error = fmt::format("Could not record {}: {}", name_of(s.source), opened.error());
    log_line(fmt::format("recorder: {}", error));
    capture.failure = error;
    capture.finished = true;
    capture.changed.notify_all();
    if (capture.listener->start_failed) capture.listener->start_failed(error);
    return nullptr;
  }
  capture.changed.wait_for(lock, options.reconnect_wait, [&] { return capture.finished; });
  return nullptr;
}

void lose_server(RecordingCapture::Capture& capture, Stream& s, const std::string& error, int64_t now_ms) {
  std::lock_guard lock(capture.mutex);
  s.open = false;
  if (capture.finished) return;
  log_line(fmt::format("recorder: the capture of {} on the sound server broke ({}); reconnecting", name_of(s.source),
                       error));
  if (capture.server_lost) return;
  capture.server_lost = true;
  capture.lost_since_ms = now_ms;
  if (capture.listener->server) capture.listener->server(ServerChange::kLost, 0);
}

void run_source(const std::shared_ptr<RecordingCapture::Capture>& capture, Source source,
                const std::shared_ptr<audio::MicrophoneSource>& device, const RecordingCapture::Options& options) {
  pthread_setname_np(
      pthread_self(),
      std::string(source == Source::kMicrophone ? kMicrophoneThreadName : kSystemThreadName).substr(0, 15).c_str());
  Stream& s = capture->stream(source);
  std::unique_ptr<audio::MicrophoneStream> stream;
  std::vector<int16_t> block;
  for (;;) {
    {
      std::lock_guard lock(capture->mutex);
      if (capture->finished) break;
    }
    if (!stream) {
      stream = open_source(*capture, s, device.get(), options);
      continue;
    }
    block.clear();
    auto read = stream->read(block, options.read_wait);
    const int64_t now = options.now_ms();
    if (!read) {
      stream.reset();
      lose_server(*capture, s, read.error(), now);
      continue;
    }
    std::lock_guard lock(capture->mutex);
    // Nothing heard after a Stop or during a pause is kept.
    if (capture->finished) break;
    if (capture->paused) continue;
    if (capture->stopping) {
      capture->keep_until_stop(s, block, now);
      capture->changed.notify_all();
      continue;
    }
    if (block.empty()) continue;
    capture->keep(s, block, now);
  }
  stream.reset();
  std::lock_guard lock(capture->mutex);
  s.open = false;
}

}  // namespace

}  // namespace vorn::mic_capture
