#pragma once
// A Transcriber over a fresh data root with the stand-in companion of the build, a manual
// clock for the notes time limit, and helpers to plan the stand-in's faults and to make MP3
// bytes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "src/storage/records.h"
#include "src/storage/store_write.h"
#include "src/transcribe/transcriber.h"
#include "src/vault/recording_store.h"
#include "tests/fakes/await.h"
#include "tests/support/eventually.h"
#include "tests/unit/storage/store_fixtures.h"
#include "tests/unit/storage/temp_dir.h"

namespace vorn::transcribe::testing {

namespace fs = std::filesystem;
using vorn::testing::read_text;
using vorn::testing::TempDir;
using vorn::testing::write_text;

// `frames` MPEG-1 Layer III frames of 128 kbit/s at 44.1 kHz (1152 samples each, about
// 26 ms), all silent: enough for the stand-in, which reads the frame headers.
inline std::vector<uint8_t> silent_mp3(std::size_t frames, uint8_t fill = 0) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i < frames; ++i) {
    std::vector<uint8_t> frame(417, fill);
    frame[0] = 0xFF, frame[1] = 0xFB, frame[2] = 0x90, frame[3] = 0x00;
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  return bytes;
}
// About `seconds` of silent MP3.
inline std::vector<uint8_t> mp3_of_seconds(double seconds, uint8_t fill = 0) {
  return silent_mp3(static_cast<std::size_t>(seconds * 44100.0 / 1152.0 + 0.5), fill);
}

inline fs::path companion_path() { return fs::path(VORN_BUILD_DIR) / "tests" / "morva-stt"; }

// Waits until `path` exists.
inline bool wait_for_file(const fs::path& path) {
  return testing_tools::eventually([&] { return fs::exists(path); });
}

class TranscriberTest : public ::testing::Test {
 protected:
  TranscriberTest() {
    runtime_ = std::make_unique<Runtime>();
    SidecarOptions options;
    options.program = companion_path();
    transcriber_ = std::make_unique<Transcriber>(store_, *runtime_, clock_, options);
  }
  ~TranscriberTest() override {
    // Detached notes jobs end with the runtime, before the objects they use.
    runtime_->stop();
  }

  fs::path root() const { return root_.path(); }
  fs::path models() const { return root_.path() / "models"; }
  fs::path vault() const { return root_.path() / "vault"; }
  fs::path hidden() const { return vault() / ".vorn"; }
  fs::path folder_of(const std::string& id) const { return hidden() / "recordings" / id; }
  fs::path attachment(const std::string& name) const { return vault() / "Attachments" / name; }

  // Plans the stand-in's next runs: {"transcribe": {...}, "notes": {...}}.
  void plan(const nlohmann::json& faults) { write_text(models() / "stand-in.json", faults.dump()); }

  template <typename T>
  T await(asio::awaitable<T> task) {
    return fakes::await(*runtime_, std::move(task));
  }

  Result<LocalTranscriptionResult> finalize(std::vector<uint8_t> audio, std::string title, std::string created_at,
                                            uint64_t seconds, std::optional<std::string> append_to = std::nullopt,
                                            std::optional<bool> force_new = std::nullopt) {
    FinalizeRequest request{std::move(audio), std::move(title),     std::move(created_at),
                            seconds,          std::move(append_to), force_new};
    return await(transcriber_->local_finalize_recording(std::move(request)));
  }

  // Finalizes and waits for the notes job it started.
  Result<LocalTranscriptionResult> finalize_with_notes(std::vector<uint8_t> audio, std::string title,
                                                       std::string created_at, uint64_t seconds,
                                                       std::optional<std::string> append_to = std::nullopt,
                                                       std::optional<bool> force_new = std::nullopt) {
    auto result =
        finalize(std::move(audio), std::move(title), std::move(created_at), seconds, std::move(append_to), force_new);
    EXPECT_TRUE(transcriber_->wait_for_notes_jobs());
    return result;
  }

  storage::RecordingMeta meta_of(const std::string& id) {
    auto meta = storage::read_recording_meta(folder_of(id));
    EXPECT_TRUE(meta) << (meta ? "" : meta.error());
    return meta ? *meta : storage::RecordingMeta{};
  }
  storage::SegmentsFile segments_of(const std::string& id) {
    auto segments = storage::read_segments_file(folder_of(id));
    EXPECT_TRUE(segments && *segments);
    return segments && *segments ? **segments : storage::SegmentsFile{};
  }
  std::vector<uint8_t> bytes_of(const fs::path& path) {
    std::string text = read_text(path);
    return std::vector<uint8_t>(text.begin(), text.end());
  }

  TempDir root_;
  vorn::testing::BeforeWrite before_write_;
  vault::RecordingStore store_{vorn::testing::environment_with_write_hook(root_.path(), &before_write_)};
  ManualClock clock_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Transcriber> transcriber_;
};

}  // namespace vorn::transcribe::testing

namespace vorn::transcribe {
using testing::read_text;
using testing::write_text;
}  // namespace vorn::transcribe
