// One program per data root: a second start from another session (another runtime folder, so
// the single-instance signal cannot reach the first) refuses to start, with a line on standard
// error and a failure exit code, before it touches the data root: the first one's live draft
// is left alone. Once the first is killed, a new start runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/core/text.h"
#include "tests/support/eventually.h"
#include "tests/support/socket_folder.h"
#include "tests/support/started_program.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing_tools::eventually;
using testing_tools::StartedProgram;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A vorn-devshell over `home`'s folders with its own runtime folder, driven line by line.
class Shell {
 public:
  Shell(const fs::path& home, const std::string& runtime) : runtime_(home / runtime) {
    int to_shell[2], from_shell[2];
    EXPECT_EQ(::pipe2(to_shell, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_shell, O_CLOEXEC), 0);
    program_ = std::make_unique<StartedProgram>(
        std::vector<std::string>{std::string(VORN_BUILD_DIR) + "/vorn-devshell"},
        std::vector<std::string>{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                 "XDG_RUNTIME_DIR=" + runtime_.path().string(),
                                 "MORVA_ROOT=" + (home / "morva").string()},
        to_shell[0], from_shell[1]);
    ::close(to_shell[0]);
    ::close(from_shell[1]);
    input_ = to_shell[1];
    reader_ = std::thread([this, fd = from_shell[0]] {
      std::FILE* out = ::fdopen(fd, "r");
      char* buffer = nullptr;
      size_t capacity = 0;
      while (::getline(&buffer, &capacity, out) > 0) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(buffer);
      }
      std::free(buffer);
      std::fclose(out);
      ended_ = true;
    });
  }
  ~Shell() {
    close_input();
    program_.reset();  // kills it when it still runs
    if (reader_.joinable()) reader_.join();
  }

  void send(const std::string& line) {
    std::string sent = line + "\n";
    EXPECT_EQ(::write(input_, sent.data(), sent.size()), ssize_t(sent.size()));
  }
  void close_input() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }
  bool saw(const std::string& needle) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
  bool wait_for(const std::string& needle) {
    return eventually([&] { return saw(needle) || ended_; }) && saw(needle);
  }
  // The reply line of call `id`.
  nlohmann::json reply(int id) {
    const std::string key = "{\"id\":" + std::to_string(id) + ",";
    nlohmann::json found;
    eventually([&] {
      std::lock_guard lock(mutex_);
      for (const auto& line : lines_)
        if (line.starts_with(key)) found = nlohmann::json::parse(line, nullptr, false);
      return !found.is_null() || ended_;
    });
    return found;
  }
  bool ended() const { return ended_; }
  // Waits for its end: the raw wait status.
  int wait() {
    eventually([&] { return ended_.load(); });
    if (reader_.joinable()) reader_.join();
    return program_->wait();
  }
  void kill() {
    ::kill(program_->pid(), SIGKILL);
    (void)wait();
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : lines_) text += line;
    return text;
  }

 private:
  testing_tools::SocketFolder runtime_;
  std::unique_ptr<StartedProgram> program_;
  int input_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::atomic<bool> ended_{false};
};

// A piece of the recorder's draft: `frames` silent MPEG-1 Layer III frames (128 kbit/s,
// 44.1 kHz, 417 bytes each), so that a recovery would take the draft for a recording's audio.
constexpr int kFrameBytes = 417;
std::string piece(uint64_t offset, int frames) {
  std::string bytes;
  for (int i = 0; i < frames * kFrameBytes; ++i) {
    const int at = i % kFrameBytes;
    const int value = at == 0 ? 0xFF : at == 1 ? 0xFB : at == 2 ? 0x90 : 0;
    bytes += (i ? "," : "") + std::to_string(value);
  }
  return R"({"draft":{"startedAt":"2024-06-02T09:00:00.000Z","recordingStartedAt":"2024-06-02T09:00:00.000Z",)"
         R"("title":"Live","backend":"local","durationSeconds":2},"offset":)" +
         std::to_string(offset) + R"(,"audio":[)" + bytes + "]}";
}

class DataRootLockProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("vorn-root-lock-" + random_hex(8));
    // Local models in place, so that the recorder window opens; no update check goes out.
    fs::path models = home / "morva" / "models";
    fs::create_directories(models / "llm" / "gemma-3-1b-it-qat-4bit");
    std::ofstream(models / "manifest.json")
        << R"({"version":"windows/parakeet-tdt-0.6b-v3@v1+windows/speaker-diarization@v1","downloadedAt":"2024-01-01T00:00:00Z"})";
    std::ofstream(models / "llm" / "gemma-3-1b-it-qat-4bit" / ".complete") << "windows/gemma-3-1b-it-qat-4bit@v3";
    fs::create_directories(home / "config" / "app.vorn.desktop");
    std::ofstream(home / "config" / "app.vorn.desktop" / "settings.json")
        << R"({"backend":"local","hasCompletedOnboarding":true,"update.auto_check_enabled":false})";
  }
  void TearDown() override { fs::remove_all(home); }

  fs::path drafts() const { return home / "morva" / "drafts"; }
  std::vector<std::string> draft_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(drafts(), ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path home;
};

TEST_F(DataRootLockProgram, ASecondProgramFromAnotherSessionRefusesAndLeavesTheLiveDraftAlone) {
  Shell first(home, "run-first");
  ASSERT_TRUE(first.wait_for(R"("window":"created","label":"main")")) << first.all();
  first.send(R"({"id":1,"call":"start_recording_window","args":{}})");
  ASSERT_TRUE(first.wait_for(R"("window":"created","label":"waveform")")) << first.all();
  first.send(R"({"id":2,"call":"append_recording_draft","window":"waveform","args":)" + piece(0, 40) + "}");
  ASSERT_EQ(first.reply(2).value("reply", nlohmann::json()), 40 * kFrameBytes) << first.all();
  const std::vector<std::string> held = draft_files();
  ASSERT_FALSE(held.empty());
  std::vector<std::string> contents;
  for (const auto& name : held) contents.push_back(read_all(drafts() / name));

  // Another session: its runtime folder is its own, so the first cannot be signalled.
  {
    Shell second(home, "run-second");
    ASSERT_TRUE(eventually([&] { return second.ended() || second.saw(R"("label":"main")"); })) << second.all();
    EXPECT_FALSE(second.saw(R"("label":"main")")) << "a second program runs on the data root:\n" << second.all();
    second.close_input();
    const int status = second.wait();
    ASSERT_TRUE(WIFEXITED(status)) << second.all();
    EXPECT_NE(WEXITSTATUS(status), 0) << second.all();
    EXPECT_TRUE(second.saw("another vorn is running on the data root " + (home / "morva").string())) << second.all();
  }

  // The first one's draft is as it was, and it goes on growing in the same file.
  EXPECT_EQ(draft_files(), held);
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(read_all(drafts() / held[i]), contents[i]) << held[i];
  EXPECT_FALSE(fs::exists(home / "morva" / "vault" / ".vorn" / "recordings" / "2024-06-02T09-00-00Z"))
      << "the live draft became a recording";
  first.send(R"({"id":3,"call":"append_recording_draft","window":"waveform","args":)" + piece(40 * kFrameBytes, 40) +
             "}");
  ASSERT_EQ(first.reply(3).value("reply", nlohmann::json()), 80 * kFrameBytes) << first.all();
  bool grown = false;
  for (const auto& name : held)
    grown = grown || (name.ends_with(".mp3") && fs::file_size(drafts() / name) == 80 * kFrameBytes);
  EXPECT_TRUE(grown) << "the draft on disk is not the one the first program appends to";

  // A kill leaves no stale lock: the next start from the other session runs.
  first.kill();
  Shell third(home, "run-second");
  EXPECT_TRUE(third.wait_for(R"("window":"created","label":"main")")) << third.all();
  third.close_input();
  const int status = third.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << third.all();
}

// A folder where the lock belongs would let a start go on without the lock, beside a
// program that runs from another session: it refuses to start like the second program above,
// and the draft a killed program left stays for the start that may keep it.
TEST_F(DataRootLockProgram, AFolderInPlaceOfTheLockRefusesTheStartAndTouchesNothing) {
  {
    Shell first(home, "run-first");
    ASSERT_TRUE(first.wait_for(R"("window":"created","label":"main")")) << first.all();
    first.send(R"({"id":1,"call":"start_recording_window","args":{}})");
    ASSERT_TRUE(first.wait_for(R"("window":"created","label":"waveform")")) << first.all();
    first.send(R"({"id":2,"call":"append_recording_draft","window":"waveform","args":)" + piece(0, 40) + "}");
    ASSERT_EQ(first.reply(2).value("reply", nlohmann::json()), 40 * kFrameBytes) << first.all();
    first.kill();
  }
  const std::vector<std::string> left = draft_files();
  ASSERT_FALSE(left.empty());
  std::vector<std::string> contents;
  for (const auto& name : left) contents.push_back(read_all(drafts() / name));
  const fs::path lock = home / "morva" / "vorn.lock";
  fs::remove(lock);
  fs::create_directory(lock);

  Shell second(home, "run-second");
  ASSERT_TRUE(eventually([&] { return second.ended() || second.saw(R"("label":"main")"); })) << second.all();
  EXPECT_FALSE(second.saw(R"("label":"main")")) << "a program runs without its lock:\n" << second.all();
  second.close_input();
  const int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status)) << second.all();
  EXPECT_EQ(WEXITSTATUS(status), 1) << second.all();
  EXPECT_TRUE(second.saw("the data root's lock " + lock.string() + " is a folder, not a regular file")) << second.all();
  EXPECT_FALSE(second.saw("going on without it")) << second.all();

  EXPECT_TRUE(fs::is_directory(fs::symlink_status(lock))) << "the folder stays as it is";
  EXPECT_EQ(draft_files(), left);
  for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(read_all(drafts() / left[i]), contents[i]) << left[i];
  EXPECT_FALSE(fs::exists(home / "morva" / "vault" / ".vorn" / "recordings" / "2024-06-02T09-00-00Z"))
      << "the left draft was kept by a start without its lock";
}

}  // namespace
}  // namespace vorn
