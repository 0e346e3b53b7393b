/*
 * Numbers speakers consistently across the windows of a recording. next_window pairs the new
 * window's voices with the summed voices of the speakers known so far; speaker then turns a
 * window's index into the recording's number, through its pair or by adding a speaker. Only
 * speaker changes the sums, so a voice counts in later windows only once it was asked for.
 */
#include "companion/voices.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

namespace morva {

namespace {

// Only the sum's length is divided out, so `voice` must have unit length: (0.6, 0.8) against (2,
// 0) gives 1.2 / 2 = 0.6. Empty or unequally long vectors give -1, below kSameVoice.
double similarity(const std::vector<float>& voice, const std::vector<double>& sum) {
  if (voice.size() != sum.size()) return -1;
  double dot = 0, norm = 0;
  for (size_t i = 0; i < sum.size(); ++i) {
    dot += voice[i] * sum[i];
    norm += sum[i] * sum[i];
  }
  return norm > 0 ? dot / std::sqrt(norm) : -1;
}

}  // namespace

void VoiceBook::next_window(std::vector<std::vector<float>> voices) {
  matched_.assign(voices.size(), std::nullopt);
  given_.assign(voices.size(), std::nullopt);
  // The nearest pairs first, each known speaker at most once.
  std::vector<std::tuple<double, size_t, size_t>> pairs;
  for (size_t l = 0; l < voices.size(); ++l)
    for (size_t k = 0; k < known_.size(); ++k)
      if (const double s = similarity(voices[l], known_[k]); s >= kSameVoice) pairs.emplace_back(s, l, k);
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  std::vector<bool> taken(known_.size(), false);
  for (const auto& [s, l, k] : pairs) {
    if (matched_[l] || taken[k]) continue;
    matched_[l] = static_cast<int>(k);
    taken[k] = true;
  }
  voices_ = std::move(voices);
}

int VoiceBook::speaker(int local) {
  if (local < 0) local = 0;
  const auto l = static_cast<size_t>(local);
  if (l >= given_.size()) {
    given_.resize(l + 1);
    matched_.resize(l + 1);
    voices_.resize(l + 1);
  }
  // A repeated call must end here, or the voice would join the sum twice.
  if (given_[l]) return *given_[l];
  int id = 0;
  if (matched_[l]) {
    id = *matched_[l];
  } else {
    id = static_cast<int>(known_.size());
    known_.emplace_back();
  }
  // The voice joins its speaker's sum: a speaker whose voice drifts over hours is still
  // known by the most of it.
  std::vector<double>& sum = known_[static_cast<size_t>(id)];
  const std::vector<float>& voice = voices_[l];
  if (sum.empty())
    sum.assign(voice.begin(), voice.end());
  else if (sum.size() == voice.size())
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += voice[i];
  given_[l] = id;
  return id;
}

}  // namespace morva
