#pragma once
// The speakers of a whole recording, from the speakers the diarization found in each of its
// windows: a window's speaker is a speaker of an earlier window when their voices (speaker
// embeddings of unit length) are near enough, else a new one. Two speakers of one window
// stay two (the diarization told them apart there). Single-threaded.
#include <optional>
#include <vector>

namespace morva {

// Cosine similarity from which two voices are one speaker's: the diarization joins
// clusters up to a cosine distance of 0.5 within a window, the same bound across them.
inline constexpr double kSameVoice = 0.5;

class VoiceBook {
 public:
  // Starts the next window, whose speakers are numbered 0 .. voices.size() - 1; an empty
  // voice (too little audio to tell) is taken for a new speaker.
  void next_window(std::vector<std::vector<float>> voices);
  // The recording's number of the window's speaker `local`: numbers are given in the order
  // in which speakers are first asked for, so a speaker that says nothing takes none.
  int speaker(int local);
  int speakers() const { return static_cast<int>(known_.size()); }

 private:
  std::vector<std::vector<double>> known_;   // per speaker of the recording: the sum of its voices
  std::vector<std::vector<float>> voices_;   // of the current window
  std::vector<std::optional<int>> matched_;  // the current window's speakers known from before
  std::vector<std::optional<int>> given_;    // ... and the numbers given
};

}  // namespace morva
