// A recording whose disk fills while it records, through the program's commands on the
// headless host: the data root is a real 8 MiB tmpfs (mounting one needs root; elsewhere the
// test is skipped with its reason). The recorder window's page is played by the test: it hands
// its MP3 over every 2 s of the injected clock, as the page does, and finalizes at the stop.
// The disk running full is told at once (the recorder window's event, one notification, the
// log); the pieces go on into memory; the stopped recording is listed, failed with its reason;
// and once room is freed the watch writes the pieces and saves the recording by itself.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/commands/draft_saving.h"
#include "src/storage/draft.h"
#include "src/transcribe/transcriber.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_tool.h"
#include "tests/unit/commands/shell_fixture.h"

namespace vorn::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kStart = "2024-05-01T10:30:00.250Z";
constexpr const char* kRecordingId = "2024-05-01T10-30-00Z";

// `seconds` of silent MPEG-1 Layer III at 128 kbit/s, 44.1 kHz: 417-byte frames, about 26 ms
// each, each frame's filler byte its number (so that audio out of order or repeated differs).
std::vector<uint8_t> mp3_of_seconds(double seconds, std::size_t first_frame) {
  const auto frames = std::size_t(seconds * 44100.0 / 1152.0 + 0.5);
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i < frames; ++i) {
    std::vector<uint8_t> frame(417, uint8_t(first_frame + i));
    frame[0] = 0xFF, frame[1] = 0xFB, frame[2] = 0x90, frame[3] = 0x00;
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  return bytes;
}

class FullDiskRecording : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=8m") != 0) {
      VORN_SKIP_FOR_MISSING_TOOL("mounting a tmpfs needs root (CAP_SYS_ADMIN)");
    }
    mounted_ = true;
    mark_models_ready();
    build_shell_services();
    serve_commands();
  }
  void TearDown() override {
    if (services_) {
      EXPECT_TRUE(services_->transcriber->wait_for_notes_jobs());
    }
    runtime_->stop(std::chrono::milliseconds(2000));
    if (mounted_) ::umount2(root().c_str(), MNT_DETACH);
    ShellFixture::TearDown();
  }

  fs::path root() const { return dir_ / "root"; }
  uint64_t free_bytes() const {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(root().c_str(), &st), 0);
    return uint64_t(st.f_bavail) * st.f_frsize;
  }
  // Fills the file system with a file outside the vault and the drafts until none is free.
  void fill() {
    std::ofstream(root() / "filler", std::ios::binary) << std::string(free_bytes(), 'f');
    ASSERT_LT(free_bytes(), 4096u);
  }

  // A call of the recorder's page, with the bytes it carries, answered.
  host::ReplyValue page_call(const std::string& name, host::Json args, std::vector<uint8_t> bytes) {
    host::Invocation invocation;
    invocation.command = name;
    invocation.window_label = "waveform";
    invocation.body = std::move(args);
    invocation.attachments = {host::Bytes(bytes.begin(), bytes.end())};
    return invoke(std::move(invocation));
  }
  // Hands the next piece over as the page does, and answers what the back end says it holds.
  host::ReplyValue hand_over(double seconds) {
    std::vector<uint8_t> piece = mp3_of_seconds(seconds, recorded_.size() / 417);
    recorded_.insert(recorded_.end(), piece.begin(), piece.end());
    recorded_seconds_ += seconds;
    host::Json draft = {{"startedAt", kStart},
                        {"recordingStartedAt", kStart},
                        {"title", "Planning"},
                        {"backend", "local"},
                        {"durationSeconds", uint64_t(recorded_seconds_)}};
    host::ReplyValue held =
        page_call("append_recording_draft", {{"draft", draft}, {"offset", handed_over_}, {"audio", {{"$bytes", 0}}}},
                  std::move(piece));
    if (held.kind == host::ReplyValue::Kind::kJson) handed_over_ = held.json.get<uint64_t>();
    return held;
  }
  // Two seconds of the page's clock, then its next hand-over.
  host::ReplyValue record_two_seconds() {
    clock_->advance(std::chrono::seconds(2));
    return hand_over(2);
  }

  std::vector<SentEvent> disk_events() const { return events_.named(std::string(commands::kDiskFullEvent)); }
  std::vector<host::Notification> notifications() const { return platform_->notifications(); }
  host::Json listed() {
    host::ReplyValue list = call("list_local_recordings");
    EXPECT_EQ(list.kind, host::ReplyValue::Kind::kJson) << list.error;
    return host::Json::parse(list.take_json_text());
  }

  bool mounted_ = false;
  std::vector<uint8_t> recorded_;
  double recorded_seconds_ = 0;
  uint64_t handed_over_ = 0;
};

TEST_F(FullDiskRecording, IsToldAtOnceListedAfterTheStopAndSavedWhenRoomComesBack) {
  testing_tools::LogCapture log;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(record_two_seconds().kind, host::ReplyValue::Kind::kJson);
  EXPECT_TRUE(disk_events().empty());

  // The disk runs full; the next hand-over, within 2 s, finds no room.
  fill();
  const auto filled_at = clock_->steady_now();
  host::ReplyValue first_held = record_two_seconds();
  ASSERT_EQ(first_held.kind, host::ReplyValue::Kind::kJson) << first_held.error;
  EXPECT_EQ(first_held.json.get<uint64_t>(), recorded_.size()) << "the piece is held, the page need not keep it";
  ASSERT_TRUE(pump_until([&] { return !disk_events().empty() && !notifications().empty(); }));
  EXPECT_LE(clock_->steady_now() - filled_at, std::chrono::seconds(5));
  const SentEvent told = disk_events().front();
  EXPECT_EQ(told.target, "waveform");
  EXPECT_EQ(told.payload["full"], true);
  EXPECT_GT(told.payload["heldBytes"].get<uint64_t>(), 0u);
  EXPECT_THAT(told.payload["error"].get<std::string>(), HasSubstr("No space left on device"));
  ASSERT_EQ(notifications().size(), 1u);
  EXPECT_EQ(notifications()[0].title, "The disk is full");
  EXPECT_THAT(notifications()[0].body, HasSubstr("The recording is kept in memory"));
  EXPECT_THAT(notifications()[0].body, HasSubstr("MB"));
  auto said = log.lines();
  EXPECT_TRUE(std::any_of(said.begin(), said.end(), [](const std::string& line) {
    return line.find("draft: the disk is full (No space left on device") != std::string::npos;
  }));

  // The capture goes on: its pieces wait in memory, and the user is told once.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(record_two_seconds().kind, host::ReplyValue::Kind::kJson);
  EXPECT_EQ(services_->store->drafts().room().held_bytes, recorded_.size() - 5 * mp3_of_seconds(2, 0).size());
  EXPECT_EQ(notifications().size(), 1u);

  // The stop: the page finalizes the whole recording, a last second beyond the last piece
  // included. No room for it either: it answers why and that the recording is kept.
  std::vector<uint8_t> tail = mp3_of_seconds(1, recorded_.size() / 417);
  std::vector<uint8_t> whole = recorded_;
  whole.insert(whole.end(), tail.begin(), tail.end());
  host::ReplyValue stopped = page_call(
      "local_finalize_recording",
      {{"audio", {{"$bytes", 0}}}, {"title", "Planning"}, {"createdAt", kStart}, {"durationSeconds", 21}}, whole);
  ASSERT_EQ(stopped.kind, host::ReplyValue::Kind::kError);
  EXPECT_THAT(stopped.error, HasSubstr("No space left on device"));
  EXPECT_THAT(stopped.error, HasSubstr("kept in memory"));

  // Listed at once, failed with the reason, though the disk has no room.
  host::Json list = listed();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], kRecordingId);
  EXPECT_EQ(list[0]["status"], "failed");
  EXPECT_EQ(list[0]["title"], "Planning");
  EXPECT_THAT(list[0]["error"].get<std::string>(), HasSubstr("No space left on device"));
  host::ReplyValue status = call("local_recording_status", {{"id", kRecordingId}});
  ASSERT_EQ(status.kind, host::ReplyValue::Kind::kJson) << status.error;
  EXPECT_EQ(status.json["status"], "failed");

  // Room again: within the next look, without a click, the recording is saved whole.
  fs::remove(root() / "filler");
  const std::size_t saved_before = events_.named("vault://changed").size();
  ASSERT_TRUE(pump_until([&] {
    clock_->advance(commands::kRoomCheck);
    host::Json now = listed();
    return now.size() == 1 && now[0]["status"] != "failed" && !now[0].contains("error") &&
           events_.named("vault://changed").size() > saved_before;
  }));
  host::ReplyValue audio = call("read_recording_audio", {{"id", kRecordingId}});
  ASSERT_EQ(audio.kind, host::ReplyValue::Kind::kBytes) << audio.error;
  EXPECT_EQ(audio.bytes.size(), whole.size());
  EXPECT_TRUE(std::equal(audio.bytes.begin(), audio.bytes.end(), whole.begin(), whole.end()))
      << "the saved audio is not what was recorded";
  const std::vector<SentEvent> after = disk_events();
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const SentEvent& e) {
    return e.payload.contains("saved") && e.payload["saved"] == kStart;
  })) << "the pill is not told that its recording is saved";
  EXPECT_EQ(after.back().payload["full"], false);
  EXPECT_FALSE(services_->store->drafts().room().full);
  // The draft went with the save: nothing of the recording is left to recover.
  EXPECT_TRUE(storage::list_left_drafts(root()).empty());
  EXPECT_EQ(notifications().size(), 1u);
}

// The page goes on after the disk is freed, before any stop: what waited in memory reaches the
// draft's file in order, and the pieces after it follow on the disk.
TEST_F(FullDiskRecording, PiecesHeldInMemoryReachTheDraftInOrderOnceThereIsRoom) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(record_two_seconds().kind, host::ReplyValue::Kind::kJson);
  fill();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(record_two_seconds().kind, host::ReplyValue::Kind::kJson);
  ASSERT_GT(services_->store->drafts().room().held_bytes, 0u);
  fs::remove(root() / "filler");
  ASSERT_TRUE(pump_until([&] {
    clock_->advance(commands::kRoomCheck);
    return !services_->store->drafts().room().full;
  }));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(record_two_seconds().kind, host::ReplyValue::Kind::kJson);
  auto drafts = storage::list_left_drafts(root());
  ASSERT_EQ(drafts.size(), 1u);
  auto on_disk = storage::read_draft_file(drafts[0].audio, storage::kMaxDraftBytes);
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(on_disk->size(), recorded_.size());
  EXPECT_TRUE(*on_disk == recorded_) << "the draft's bytes are not the recording's, in order";
  ASSERT_TRUE(drafts[0].record) << drafts[0].record.error();
  EXPECT_EQ(drafts[0].record->duration_seconds, uint64_t(recorded_seconds_));
  const std::vector<SentEvent> told = disk_events();
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told.back().payload["full"], false);
}

// The last write of a quit on a disk with a little room: what fits reaches the draft, in order.
TEST_F(FullDiskRecording, AWriteOnADiskWithLittleRoomKeepsWhatFits) {
  for (int i = 0; i < 2; ++i) ASSERT_EQ(record_two_seconds().kind, host::ReplyValue::Kind::kJson);
  fill();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(record_two_seconds().kind, host::ReplyValue::Kind::kJson);
  const uint64_t held = services_->store->drafts().room().held_bytes;
  ASSERT_GT(held, 0u);
  // Some room, less than what waits: the write keeps what fits.
  fs::resize_file(root() / "filler", fs::file_size(root() / "filler") - 64 * 1024);
  const bool all = services_->store->drafts().write_held(root());
  EXPECT_FALSE(all);
  const uint64_t left = services_->store->drafts().room().held_bytes;
  EXPECT_LT(left, held);
  auto drafts = storage::list_left_drafts(root());
  ASSERT_EQ(drafts.size(), 1u);
  auto on_disk = storage::read_draft_file(drafts[0].audio, storage::kMaxDraftBytes);
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(on_disk->size(), recorded_.size() - left);
  EXPECT_TRUE(std::equal(on_disk->begin(), on_disk->end(), recorded_.begin()));
}

}  // namespace
}  // namespace vorn::testing
