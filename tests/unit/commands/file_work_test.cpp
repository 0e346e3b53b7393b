// The commands that write the store's files run off the UI thread and one after another in
// the order the calls came: a window is answered while a large recording is being written,
// and a discard of a recording never overtakes its buffering.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "src/commands/dispatcher.h"
#include "tests/support/eventually.h"
#include "tests/unit/commands/services_builder.h"
#include "tests/unit/commands/shell_fixture.h"

namespace vorn::commands {
namespace {

namespace fs = std::filesystem;
using host::Json;
using host::ReplyValue;

constexpr const char* kCreatedAt = "2024-05-01T10:30:00Z";
constexpr const char* kCaptureStart = "2024-05-01T10:30:00.250Z";

class FileWork : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ServiceParts parts = vorn::testing::test_service_parts();
    // Holds the write of a pending recording's audio until the test lets it go: the write
    // has begun and has not ended. The wait is bounded so that a build which still does the
    // write on the UI thread (which is the test's thread) fails instead of hanging.
    parts.store_write_hook = [this](const fs::path& target) -> Status {
      const fs::path folder = target.parent_path().filename();
      if (folder == "drafts") {
        std::unique_lock lock(mutex_);
        ++pieces_entered_;
        if (hold_pieces_) changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
        return ok();
      }
      if (folder != "pending-uploads" || target.extension() != ".mp3") return ok();
      std::unique_lock lock(mutex_);
      ++writes_entered_;
      in_write_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      in_write_ = false;
      return ok();
    };
    build_shell_services(std::move(parts));
    serve_commands();
  }
  void TearDown() override {
    release();
    ShellFixture::TearDown();
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool in_write() {
    std::lock_guard lock(mutex_);
    return in_write_;
  }
  int writes_entered() {
    std::lock_guard lock(mutex_);
    return writes_entered_;
  }

  // buffer_pending_audio with `size` bytes, as the page sends a recording: its audio as an
  // attachment of the call.
  std::shared_ptr<Answered> start_buffer(std::size_t size) {
    auto result = std::make_shared<Answered>();
    host::Invocation invocation;
    invocation.command = "buffer_pending_audio";
    invocation.window_label = "recorder";
    invocation.body =
        Json{{"audio", {{"$bytes", 0}}},
             {"meta", {{"createdAt", kCreatedAt}, {"endAt", "2024-05-01T11:00:00Z"}, {"durationSeconds", 1800}}}};
    invocation.attachments.push_back(host::Bytes(size, 0xAB));
    app_->handle_invoke(std::move(invocation), host::make_reply([this, result](ReplyValue value) {
                          note_answer("buffer_pending_audio");
                          std::lock_guard lock(result->mutex);
                          result->values.push_back(std::move(value));
                        }));
    return result;
  }
  fs::path pending() { return dir_ / "root" / "pending-uploads"; }
  fs::path drafts() { return dir_ / "root" / "drafts"; }

  // A call of the recorder window, the only one that may hand over its draft.
  std::shared_ptr<Answered> start_recorder_call(const std::string& name, Json args,
                                                std::vector<host::Bytes> attachments = {}) {
    auto result = std::make_shared<Answered>();
    host::Invocation invocation;
    invocation.command = name;
    invocation.window_label = "waveform";
    invocation.body = std::move(args);
    invocation.attachments = std::move(attachments);
    app_->handle_invoke(std::move(invocation), host::make_reply([this, result, name](ReplyValue value) {
                          note_answer(name);
                          std::lock_guard lock(result->mutex);
                          result->values.push_back(std::move(value));
                        }));
    return result;
  }
  void note_answer(std::string name) {
    std::lock_guard lock(answers_mutex_);
    answers_.push_back(std::move(name));
  }
  std::vector<std::string> answers() {
    std::lock_guard lock(answers_mutex_);
    return answers_;
  }
  // Whether a call that must wait behind a held one is answered all the same. A call that
  // waits is never answered here, whatever the time given; one that does not wait would be
  // answered within it, and its answer would then come first.
  bool answered_while_held(Answered& call) {
    return testing_tools::eventually(
        [&] {
          platform_->drain();
          return call.count() > 0;
        },
        std::chrono::milliseconds(300));
  }
  // A piece of the capture started at kCaptureStart, as the page hands it over.
  std::shared_ptr<Answered> start_piece(uint64_t offset, std::size_t size) {
    Json draft = {{"startedAt", kCaptureStart},
                  {"recordingStartedAt", kCaptureStart},
                  {"title", "Standup"},
                  {"backend", "local"},
                  {"durationSeconds", 2}};
    return start_recorder_call("append_recording_draft",
                               Json{{"draft", draft}, {"offset", offset}, {"audio", {{"$bytes", 0}}}},
                               {host::Bytes(size, 0xCD)});
  }
  int pieces_entered() {
    std::lock_guard lock(mutex_);
    return pieces_entered_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int writes_entered_ = 0;    // guarded by mutex_
  int pieces_entered_ = 0;    // guarded by mutex_
  bool hold_pieces_ = false;  // guarded by mutex_; set before any call
  std::mutex answers_mutex_;
  std::vector<std::string> answers_;  // guarded by answers_mutex_; the commands answered, in order
  bool in_write_ = false;             // guarded by mutex_
  bool released_ = false;             // guarded by mutex_
};

TEST_F(FileWork, AWindowIsAnsweredWhileALargeRecordingIsBeingWritten) {
  constexpr std::size_t k55MB = 55u * 1024 * 1024;
  auto buffered = start_buffer(k55MB);
  ASSERT_TRUE(pump_until([&] { return writes_entered() == 1; }));

  // Requests of windows behind it: one answered at once, one that opens a window.
  ReplyValue dir = call("get_vault_dir", Json::object(), "library");
  EXPECT_EQ(dir.kind, ReplyValue::Kind::kJson) << dir.error;
  ReplyValue opened = call("create_library_window");
  EXPECT_EQ(opened.kind, ReplyValue::Kind::kJson) << opened.error;
  EXPECT_TRUE(in_write()) << "the windows waited for the write";
  EXPECT_EQ(buffered->count(), 0u);

  release();
  ASSERT_TRUE(pump_until([&] { return buffered->count() == 1; }));
  std::lock_guard lock(buffered->mutex);
  EXPECT_EQ(buffered->values.front().json, Json("2024-05-01T10-30-00Z"));
  EXPECT_EQ(fs::file_size(pending() / "2024-05-01T10-30-00Z.mp3"), k55MB);
}

TEST_F(FileWork, ADiscardSentAfterTheBufferOfItsRecordingActsAfterIt) {
  auto buffered = start_buffer(1024);
  ASSERT_TRUE(pump_until([&] { return writes_entered() == 1; }));
  auto discarded = start_call("discard_pending_audio", Json{{"createdAt", kCreatedAt}});
  // The discard waits behind the buffer, also while the buffer is held.
  EXPECT_EQ(discarded->count(), 0u);

  release();
  ASSERT_TRUE(pump_until([&] { return buffered->count() == 1 && discarded->count() == 1; }));
  {
    std::lock_guard lock(discarded->mutex);
    EXPECT_EQ(discarded->values.front().kind, ReplyValue::Kind::kJson) << discarded->values.front().error;
  }
  // Had the discard run first, the buffer would have left its recording behind.
  EXPECT_FALSE(fs::exists(pending() / "2024-05-01T10-30-00Z.mp3"));
  EXPECT_FALSE(fs::exists(pending() / "2024-05-01T10-30-00Z.json"));
}

// The page threw its capture away (an automatic recording stopped too soon) while its last
// piece was still on its way to the disk: the discard acts after the piece, which is answered
// with the length it made, and nothing of the capture is left. A discard that overtook the
// piece would leave the page a refused piece.
TEST_F(FileWork, ADiscardOfACaptureNeverOvertakesAPieceOfIt) {
  {
    std::lock_guard lock(mutex_);
    hold_pieces_ = true;
  }
  auto piece = start_piece(0, 4096);
  ASSERT_TRUE(pump_until([&] { return pieces_entered() == 1; }));
  auto discarded = start_recorder_call("discard_recording_draft", Json{{"startedAt", kCaptureStart}});
  // The discard waits behind the piece, also while the piece is held before its write.
  EXPECT_FALSE(answered_while_held(*discarded)) << "the discard went ahead of the piece sent before it";
  EXPECT_EQ(piece->count(), 0u);

  release();
  ASSERT_TRUE(pump_until([&] { return piece->count() == 1 && discarded->count() == 1; }));
  EXPECT_EQ(answers(), (std::vector<std::string>{"append_recording_draft", "discard_recording_draft"}));
  {
    std::lock_guard lock(piece->mutex);
    EXPECT_EQ(piece->values.front().kind, ReplyValue::Kind::kJson) << piece->values.front().error;
    EXPECT_EQ(piece->values.front().json, Json(4096));
  }
  {
    std::lock_guard lock(discarded->mutex);
    EXPECT_EQ(discarded->values.front().kind, ReplyValue::Kind::kJson) << discarded->values.front().error;
  }
  EXPECT_FALSE(fs::exists(drafts() / "2024-05-01T10-30-00.250Z.mp3"));
  EXPECT_FALSE(fs::exists(drafts() / "2024-05-01T10-30-00.250Z.json"));
}

// A piece handed over while a recording is being buffered waits its turn like every file
// row, and a discard of its recording sent after it comes after it.
TEST_F(FileWork, APieceOfADraftIsAnsweredInCallOrder) {
  auto buffered = start_buffer(1024);
  ASSERT_TRUE(pump_until([&] { return writes_entered() == 1; }));
  auto piece = start_piece(0, 2048);
  auto discarded = start_recorder_call("discard_recording_draft", Json{{"startedAt", kCaptureStart}});
  EXPECT_FALSE(answered_while_held(*piece)) << "a piece went ahead of the buffer sent before it";

  release();
  ASSERT_TRUE(pump_until([&] { return buffered->count() == 1 && piece->count() == 1 && discarded->count() == 1; }));
  EXPECT_EQ(answers(),
            (std::vector<std::string>{"buffer_pending_audio", "append_recording_draft", "discard_recording_draft"}));
  std::lock_guard lock(piece->mutex);
  EXPECT_EQ(piece->values.front().json, Json(2048)) << piece->values.front().error;
  EXPECT_FALSE(fs::exists(drafts() / "2024-05-01T10-30-00.250Z.mp3"));
}

// Calls of the file rows come back in the order they were sent.
TEST_F(FileWork, FileRowsAreAnsweredInCallOrder) {
  release();
  std::mutex mutex;
  std::vector<int> answered;  // guarded by mutex
  for (int i = 0; i < 20; ++i) {
    host::Invocation invocation;
    invocation.command = "discard_pending_audio";
    invocation.window_label = "main";
    invocation.body = Json{{"createdAt", kCreatedAt}};
    app_->handle_invoke(std::move(invocation), host::make_reply([&mutex, &answered, i](ReplyValue) {
                          std::lock_guard lock(mutex);
                          answered.push_back(i);
                        }));
  }
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(mutex);
    return answered.size() == 20;
  }));
  std::lock_guard lock(mutex);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(answered[i], i);
}

}  // namespace
}  // namespace vorn::commands
