#pragma once
// Runs the real `morva-stt` of the build over the tiny test models and sound files made with
// sox and lame, and reads what it printed.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn::companion_test {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;  // -1: ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, `env` added to the environment, and waits for its end.
Outcome run_program(const fs::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {});

// One segment as the tests compare them.
struct Said {
  std::string speaker;
  std::string text;
  double start = 0;
  double end = 0;
};
std::vector<Said> segments_of(const nlohmann::json& doc);

class Companion : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static fs::path program() { return fs::path(VORN_BUILD_DIR) / "morva-stt"; }
  static fs::path tiny_models() { return VORN_COMPANION_MODELS; }
  const fs::path& dir() const { return dir_; }

  // A copy of the tiny models this test may damage.
  fs::path own_models();
  // Runs a shell command (sox, lame) in the test's folder; fails the test when it fails.
  void shell(const std::string& command);
  // `wav` (a 44.1 kHz mono WAV in the folder) as the recorder writes it: a 44.1 kHz stereo
  // MP3 at 128 kb/s, and as a 16 kHz mono MP3. Returns the two MP3 paths.
  std::pair<fs::path, fs::path> as_mp3s(const std::string& wav);

  Outcome transcribe(const fs::path& audio, const fs::path& models, std::vector<std::string> extra = {});
  Outcome notes(const fs::path& transcript, const fs::path& models);

 private:
  fs::path dir_;
};

}  // namespace vorn::companion_test
