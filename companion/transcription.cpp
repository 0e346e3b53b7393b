#include "companion/transcription.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "companion/audio_input.h"
#include "companion/notes.h"

namespace morva {

namespace {

constexpr size_t kFrame = kModelRate / 100;  // 10 ms
constexpr size_t kPauseFrames = 10;          // a pause is judged over 100 ms

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

double energy(const std::vector<float>& samples, size_t at, size_t count) {
  double sum = 0;
  for (size_t i = at; i < at + count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return sum;
}

// Where to cut a piece starting at `from` that runs past the longest: the middle of the
// quietest 100 ms window between the shortest and the longest piece's ends.
size_t quietest_cut(const std::vector<float>& samples, size_t from) {
  const size_t lo = from + static_cast<size_t>(kShortestPiece * kModelRate);
  const size_t hi = from + static_cast<size_t>(kLongestPiece * kModelRate) - kPauseFrames * kFrame;
  size_t best = hi;
  double best_energy = INFINITY;
  // A running sum over frames: each sample is read once per cut, whatever the turn's length.
  std::vector<double> frames;
  frames.reserve((hi + kPauseFrames * kFrame - lo) / kFrame + 1);
  for (size_t at = lo; at + kFrame <= hi + kPauseFrames * kFrame; at += kFrame)
    frames.push_back(energy(samples, at, kFrame));
  double window = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    window += frames[i];
    if (i >= kPauseFrames) window -= frames[i - kPauseFrames];
    if (i + 1 < kPauseFrames) continue;
    if (window < best_energy) {
      best_energy = window;
      best = lo + (i + 1 - kPauseFrames) * kFrame + kPauseFrames * kFrame / 2;
    }
  }
  return best;
}

}  // namespace

int speech_threads(const std::filesystem::path& models) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(speech_model_files(models).encoder, ec);
  const int by_size = ec ? 1 : static_cast<int>(size / (128u << 20)) + 1;
  return std::min(default_threads(), by_size);
}

std::vector<Piece> split_at_pauses(const std::vector<float>& samples, size_t begin, size_t end) {
  std::vector<Piece> pieces;
  const size_t longest = static_cast<size_t>(kLongestPiece * kModelRate);
  while (end - begin > longest) {
    const size_t cut = quietest_cut(samples, begin);
    pieces.push_back({begin, cut});
    begin = cut;
  }
  if (end > begin) pieces.push_back({begin, end});
  return pieces;
}

std::expected<std::string, std::string> transcribe(const TranscribeOptions& options) {
  // The models are checked before the audio is decoded: a missing file is found at once,
  // not after minutes of decoding.
  auto runtime = SpeechRuntime::load(options.runtime_dir);
  if (!runtime) return std::unexpected(runtime.error());
  if (auto opened = (*runtime)->open(speech_model_files(options.models), options.settings); !opened)
    return std::unexpected(opened.error());
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto audio = read_audio(options.audio);
  if (!audio) return std::unexpected(audio.error());
  const auto t1 = Clock::now();
  const std::vector<float>& samples = audio->samples;

  auto turns = (*runtime)->diarize(samples.data(), samples.size());
  if (!turns) return std::unexpected(turns.error());
  const auto t2 = Clock::now();

  nlohmann::ordered_json doc;
  std::string language;
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (const Turn& turn : *turns) {
    const size_t begin = static_cast<size_t>(std::clamp(turn.start, 0.0, audio->seconds()) * kModelRate);
    const size_t end = std::min(samples.size(), static_cast<size_t>(std::max(turn.end, 0.0) * kModelRate));
    if (end <= begin) continue;
    for (const Piece& piece : split_at_pauses(samples, begin, end)) {
      auto words = (*runtime)->recognize(samples.data() + piece.begin, piece.end - piece.begin);
      if (!words) return std::unexpected(words.error());
      const std::string text = trimmed(words->text);
      if (language.empty()) language = words->language;
      // A turn the diarization heard but with no words (a cough, a door) adds nothing to the
      // transcript.
      if (text.empty()) continue;
      nlohmann::ordered_json seg;
      seg["speaker"] = turn.speaker;
      seg["text"] = text;
      seg["start"] = std::round(static_cast<double>(piece.begin) / kModelRate * 1000) / 1000;
      seg["end"] = std::round(static_cast<double>(piece.end) / kModelRate * 1000) / 1000;
      segments.push_back(std::move(seg));
    }
  }
  if (options.timings) {
    const auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
    std::fprintf(stderr, "morva-stt: decoding %.2f s, speakers %.2f s, words %.2f s, %zu turns\n", secs(t1 - t0),
                 secs(t2 - t1), secs(Clock::now() - t2), turns->size());
  }
  doc["language"] = language.empty() ? kUnnamedLanguage : language;
  doc["durationSeconds"] = std::round(audio->seconds() * 1000) / 1000;
  doc["segments"] = std::move(segments);
  // Invalid UTF-8 from a model would make the whole document unreadable: replace it.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace morva
