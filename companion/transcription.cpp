#include "companion/transcription.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "companion/audio_input.h"
#include "companion/library_output.h"
#include "companion/notes.h"
#include "companion/voices.h"

namespace morva {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFrame = kModelRate / 100;  // 10 ms
constexpr size_t kPauseFrames = 10;          // a pause is judged over 100 ms
constexpr size_t kPause = kPauseFrames * kFrame;
// Of each speaker's turns in a window, this much audio gives its voice: enough for an
// embedding to know the speaker again, little beside the window's own work.
constexpr double kVoiceSeconds = 15.0;

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

double energy(const float* samples, size_t at, size_t count) {
  double sum = 0;
  for (size_t i = at; i < at + count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return sum;
}

// The middle of the quietest 100 ms that starts in [lo, hi - 100 ms] (hi > lo + 100 ms).
// A running sum over 10 ms frames: each sample is read once, whatever the span.
size_t quietest(const float* samples, size_t lo, size_t hi) {
  std::vector<double> frames;
  frames.reserve((hi - lo) / kFrame + 1);
  for (size_t at = lo; at + kFrame <= hi; at += kFrame) frames.push_back(energy(samples, at, kFrame));
  size_t best = hi - kPause / 2;
  double best_energy = INFINITY;
  double window = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    window += frames[i];
    if (i >= kPauseFrames) window -= frames[i - kPauseFrames];
    if (i + 1 < kPauseFrames) continue;
    if (window < best_energy) {
      best_energy = window;
      best = lo + (i + 1 - kPauseFrames) * kFrame + kPause / 2;
    }
  }
  return best;
}

// A stretch of the recording, its samples from `offset` on.
struct Window {
  size_t index = 0;
  size_t offset = 0;
  std::vector<float> samples;
  bool whole = false;  // the whole recording: no other window to know its speakers in
};

// What a window said, in the window's speaker numbers and the recording's samples.
struct Said {
  int speaker = 0;
  std::string text;
  size_t begin = 0;
  size_t end = 0;
};

struct WindowResult {
  std::vector<Said> said;
  std::vector<std::vector<float>> voices;  // per speaker of the window
  std::string language;
  size_t turns = 0;
  Clock::duration speakers{}, voicing{}, words{};
};

// The samples a turn spans in a window of `count` samples, cut to the window.
std::pair<size_t, size_t> samples_of(const Turn& turn, size_t count) {
  const auto at = [count](double seconds) {
    return std::min(count, static_cast<size_t>(std::max(seconds, 0.0) * kModelRate));
  };
  return {at(turn.start), at(turn.end)};
}

// The voice of each speaker of the window, from the first kVoiceSeconds of its turns.
std::expected<std::vector<std::vector<float>>, std::string> voices_of(SpeechRuntime& rt, const Window& w,
                                                                      const std::vector<Turn>& turns) {
  const size_t most = static_cast<size_t>(kVoiceSeconds * kModelRate);
  std::vector<std::vector<float>> audio;
  for (const Turn& t : turns) {
    const auto s = static_cast<size_t>(std::max(t.speaker, 0));
    if (s >= audio.size()) audio.resize(s + 1);
    const auto [begin, end] = samples_of(t, w.samples.size());
    const size_t take = std::min(end > begin ? end - begin : 0, most - std::min(most, audio[s].size()));
    audio[s].insert(audio[s].end(), w.samples.begin() + begin, w.samples.begin() + begin + take);
  }
  std::vector<std::vector<float>> voices;
  for (const auto& a : audio) {
    auto v = rt.embed(a.data(), a.size());
    if (!v) return std::unexpected(v.error());
    voices.push_back(std::move(*v));
  }
  return voices;
}

// Tells the window's speakers apart and recognises their turns (a worker, on its own thread).
std::expected<WindowResult, std::string> work_on(SpeechRuntime& rt, size_t worker, const Window& w) {
  WindowResult r;
  const auto t0 = Clock::now();
  auto turns = rt.diarize(worker, w.samples.data(), w.samples.size());
  if (!turns) return std::unexpected(turns.error());
  r.turns = turns->size();
  const auto t1 = Clock::now();
  if (!w.whole) {
    auto voices = voices_of(rt, w, *turns);
    if (!voices) return std::unexpected(voices.error());
    r.voices = std::move(*voices);
  }
  const auto t2 = Clock::now();
  for (const Turn& turn : *turns) {
    const auto [begin, end] = samples_of(turn, w.samples.size());
    if (end <= begin) continue;
    for (const Piece& piece : split_at_pauses(w.samples.data(), begin, end)) {
      auto words = rt.recognize(w.samples.data() + piece.begin, piece.end - piece.begin);
      if (!words) return std::unexpected(words.error());
      std::string text = trimmed(words->text);
      if (r.language.empty()) r.language = words->language;
      // A turn the diarization heard but with no words (a cough, a door) adds nothing to the
      // transcript.
      if (text.empty()) continue;
      r.said.push_back({turn.speaker, std::move(text), w.offset + piece.begin, w.offset + piece.end});
    }
  }
  r.speakers = t1 - t0;
  r.voicing = t2 - t1;
  r.words = Clock::now() - t2;
  return r;
}

// Windows handed from the reader to the workers, and their results back. At most one window
// waits for a worker, so the reader holds back once the workers fall behind: the memory is
// that of the workers' windows, one waiting and the one being read.
class Windows {
 public:
  // The reader: blocks while a window waits; false once a worker failed.
  bool put(Window w) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.empty() || failure_; });
    if (failure_) return false;
    waiting_.push_back(std::move(w));
    changed_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // A worker: the next window, or none once the reader closed and nothing waits.
  std::optional<Window> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !waiting_.empty() || closed_ || failure_; });
    if (waiting_.empty() || failure_) return std::nullopt;
    Window w = std::move(waiting_.front());
    waiting_.pop_front();
    changed_.notify_all();
    return w;
  }
  // A worker: the window's samples, worked on, whose memory the reader fills again (new
  // memory is paid for by a page fault per page, and the reader is the run's slowest part).
  void give_back(std::vector<float> samples) {
    std::lock_guard lock(mutex_);
    samples.clear();
    spare_.push_back(std::move(samples));
  }
  // The reader: memory for the next window.
  std::vector<float> spare() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<float> samples = std::move(spare_.back());
    spare_.pop_back();
    return samples;
  }
  void done(size_t index, std::expected<WindowResult, std::string> result) {
    std::lock_guard lock(mutex_);
    if (!result) {
      if (!failure_) failure_ = result.error();
    } else {
      if (results_.size() <= index) results_.resize(index + 1);
      results_[index] = std::move(*result);
    }
    changed_.notify_all();
  }
  // After the workers ended.
  const std::optional<std::string>& failure() const { return failure_; }
  std::vector<std::optional<WindowResult>>& results() { return results_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Window> waiting_;                        // guarded by mutex_
  bool closed_ = false;                               // guarded by mutex_
  std::optional<std::string> failure_;                // guarded by mutex_: the first worker's
  std::vector<std::optional<WindowResult>> results_;  // guarded by mutex_, by window
  std::vector<std::vector<float>> spare_;             // guarded by mutex_
};

struct ReadOutcome {
  size_t samples = 0;  // of the whole recording
  Clock::duration reading{};
};

// Reads the recording window by window into `windows` (the reader, on the calling thread).
std::expected<ReadOutcome, std::string> read_windows(AudioReader& reader, Windows& windows, double window_seconds) {
  ReadOutcome out;
  const size_t length = static_cast<size_t>(window_seconds * kModelRate);
  const size_t span = std::min(length / 2, static_cast<size_t>(kWindowCutSpan * kModelRate));
  std::vector<float> buffer;
  buffer.reserve(length + kModelRate);
  bool more = true;
  for (size_t index = 0; more; ++index) {
    const auto t0 = Clock::now();
    while (more && buffer.size() < length) {
      auto read = reader.read(buffer);
      if (!read) return std::unexpected(read.error());
      more = *read;
    }
    out.reading += Clock::now() - t0;
    const size_t cut = more ? quietest(buffer.data(), length - span, length) : buffer.size();
    // The window keeps the buffer; what follows the cut starts the next one.
    std::vector<float> next = windows.spare();
    next.reserve(length + kModelRate);
    next.assign(buffer.begin() + cut, buffer.end());
    buffer.resize(cut);
    Window w{index, out.samples, std::move(buffer), !more && index == 0};
    buffer = std::move(next);
    out.samples += cut;
    if (w.samples.empty()) break;
    if (!windows.put(std::move(w))) break;
  }
  return out;
}

}  // namespace

int speech_threads(const std::filesystem::path& models) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(speech_model_files(models).encoder, ec);
  const int by_size = ec ? 1 : static_cast<int>(size / (128u << 20)) + 1;
  return std::min(default_threads(), by_size);
}

int speech_workers(int threads) { return std::max(1, default_threads() / std::max(threads, 1)); }

std::vector<Piece> split_at_pauses(const float* samples, size_t begin, size_t end) {
  std::vector<Piece> pieces;
  const size_t longest = static_cast<size_t>(kLongestPiece * kModelRate);
  const size_t shortest = static_cast<size_t>(kShortestPiece * kModelRate);
  while (end - begin > longest) {
    const size_t cut = quietest(samples, begin + shortest, begin + longest);
    pieces.push_back({begin, cut});
    begin = cut;
  }
  if (end > begin) pieces.push_back({begin, end});
  return pieces;
}

std::expected<std::string, std::string> transcribe(const TranscribeOptions& options) {
  // The models are checked before the audio is opened: a missing file is found at once,
  // not after minutes of work.
  auto runtime = SpeechRuntime::load(options.runtime_dir);
  if (!runtime) return std::unexpected(runtime.error());
  if (auto opened = (*runtime)->open(speech_model_files(options.models), options.settings); !opened)
    return std::unexpected(opened.error());
  auto reader = AudioReader::open(options.audio);
  if (!reader) return std::unexpected(reader.error());
  const auto t0 = Clock::now();

  Windows windows;
  std::expected<ReadOutcome, std::string> read;
  {
    // One step for all the workers: the library's output goes to one place while they run.
    LibraryStep step("transcribing with the speech models in " + options.models.string(), !options.settings.debug);
    std::vector<std::jthread> workers;
    for (int i = 0; i < std::max(options.settings.workers, 1); ++i)
      workers.emplace_back([&windows, &rt = **runtime, i] {
        while (auto w = windows.take()) {
          windows.done(w->index, work_on(rt, static_cast<size_t>(i), *w));
          windows.give_back(std::move(w->samples));
        }
      });
    read = read_windows(**reader, windows, options.window_seconds);
    windows.close();
    for (auto& w : workers) w.join();
    if (windows.failure()) return std::unexpected(step.explain(*windows.failure()));
  }
  if (!read) return std::unexpected(read.error());

  VoiceBook book;
  std::string language;
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  WindowResult sum;
  for (std::optional<WindowResult>& r : windows.results()) {
    if (!r) continue;
    book.next_window(std::move(r->voices));
    if (language.empty()) language = r->language;
    for (const Said& s : r->said) {
      nlohmann::ordered_json seg;
      seg["speaker"] = book.speaker(s.speaker);
      seg["text"] = s.text;
      seg["start"] = std::round(static_cast<double>(s.begin) / kModelRate * 1000) / 1000;
      seg["end"] = std::round(static_cast<double>(s.end) / kModelRate * 1000) / 1000;
      segments.push_back(std::move(seg));
    }
    sum.turns += r->turns;
    sum.speakers += r->speakers;
    sum.voicing += r->voicing;
    sum.words += r->words;
  }
  if (options.timings)
    std::fprintf(stderr,
                 "morva-stt: %.2f s in all; reading %.2f s; over %d workers: speakers %.2f s, voices %.2f s, "
                 "words %.2f s; %zu windows, %zu turns, %d speakers\n",
                 seconds_of(Clock::now() - t0), seconds_of(read->reading), options.settings.workers,
                 seconds_of(sum.speakers), seconds_of(sum.voicing), seconds_of(sum.words), windows.results().size(),
                 sum.turns, book.speakers());
  nlohmann::ordered_json doc;
  doc["language"] = language.empty() ? kUnnamedLanguage : language;
  doc["durationSeconds"] = std::round(static_cast<double>(read->samples) / kModelRate * 1000) / 1000;
  doc["segments"] = std::move(segments);
  // Invalid UTF-8 from a model would make the whole document unreadable: replace it.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace morva
