// A kill -9 at every write step of a recording's changes. Each case makes a data root once,
// then, for N = 1, 2, ...: copies it, runs the change in the real program (vorn-devshell)
// with VORN_TEST_CRASH_AT_STEP=N, so the process kills itself right after its N-th write
// step, starts the program again on what the disk then holds and checks what the user
// sees: every recording listed with audio that reads, none stuck "transcribing" or with
// notes pending, one note per recording embedding the audio its record names, no working
// file left, and a failed recording that retries. The loop ends with the first N that the
// change never reaches.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/core/test_hooks.h"
#include "src/core/text.h"
#include "src/storage/draft.h"
#include "tests/support/eventually.h"
#include "tests/support/socket_folder.h"
#include "tests/unit/transcribe/consistency.h"
#include "tests/unit/transcribe/transcribe_fixture.h"

extern char** environ;

namespace vorn::transcribe {
namespace {

using nlohmann::json;
using ::testing::IsEmpty;

// One vorn-devshell over the data root and folders under `home`.
class Shell {
 public:
  Shell(const fs::path& home, std::optional<uint64_t> crash_at) : run_(home / "run") {
    // A line written to a shell that killed itself must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    int to_shell[2], from_shell[2];
    EXPECT_EQ(::pipe2(to_shell, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_shell, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_shell[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_shell[1], STDOUT_FILENO);
    std::vector<std::string> env = {
        "HOME=" + home.string(), "MORVA_ROOT=" + (home / "root").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_RUNTIME_DIR=" + run_.path().string(),
        // the stand-in companion: the finalize steps crash, not the models
        "VORN_TEST_COMPANION=" + (fs::path(VORN_BUILD_DIR) / "tests" / "morva-stt").string()};
    if (crash_at) env.push_back(std::string(kTestCrashAtStep) + "=" + std::to_string(*crash_at));
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("HOME=") && !entry.starts_with("MORVA_ROOT=") && !entry.starts_with("XDG_") &&
          !entry.starts_with(kTestCrashAtStep))
        env.emplace_back(entry);
    }
    std::string program = (fs::path(VORN_BUILD_DIR) / "vorn-devshell").string();
    std::vector<char*> argv = {program.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_shell[0]);
    ::close(from_shell[1]);
    in_ = ::fdopen(to_shell[1], "w");
    out_ = ::fdopen(from_shell[0], "r");
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell() {
    if (pid_ > 0) finish();
  }

  // The call's answer line ({"id","reply"|"bytes"|"error"}), or nothing once the process
  // has ended.
  std::optional<json> call(const std::string& command, json args = json::object()) {
    if (!in_) return std::nullopt;
    int id = ++last_id_;
    std::string line = json{{"id", id}, {"call", command}, {"args", std::move(args)}}.dump() + "\n";
    if (std::fputs(line.c_str(), in_) < 0 || std::fflush(in_) != 0) return std::nullopt;
    char* text = nullptr;
    size_t size = 0;
    std::optional<json> found;
    while (::getline(&text, &size, out_) > 0) {
      auto parsed = json::parse(text, nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object() && parsed.value("id", 0) == id) {
        found = std::move(parsed);
        break;
      }
    }
    std::free(text);
    return found;
  }

  // Ends the input and waits: true when the process killed itself at its crash step.
  bool finish() {
    if (in_) std::fclose(std::exchange(in_, nullptr));
    char* text = nullptr;
    size_t size = 0;
    while (::getline(&text, &size, out_) > 0) {
    }
    std::free(text);
    std::fclose(out_);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  testing_tools::SocketFolder run_;
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  int last_id_ = 0;
};

json bytes_arg(const std::vector<uint8_t>& bytes) { return json{{"$bytes", base64_encode(bytes)}}; }

constexpr const char* kStart = "2024-05-01T10:30:00Z";
constexpr const char* kId = "2024-05-01T10-30-00Z";
constexpr const char* kClipStart = "2024-05-01T10:30:30Z";
constexpr const char* kClipId = "2024-05-01T10-30-30Z";

class CrashSteps : public ::testing::Test {
 protected:
  fs::path root_of(const fs::path& home) const { return home / "root"; }
  fs::path vault_of(const fs::path& home) const { return home / "root" / "vault"; }
  fs::path folder_of(const fs::path& home, const std::string& id) const {
    return vault_of(home) / ".vorn" / "recordings" / id;
  }

  // True once no job runs: no intent record is left and every transcribed recording has
  // its notes settled (or the process has ended).
  static bool idle(Shell& shell, const fs::path& vault) {
    auto listed = shell.call("list_local_recordings");
    if (!listed) return true;
    std::error_code ec;
    for (const auto& folder : fs::directory_iterator(vault / ".vorn" / "recordings", ec)) {
      for (const auto& file : fs::directory_iterator(folder.path(), ec)) {
        if (file.path().filename().string().starts_with(".intent.")) return false;
      }
    }
    for (const auto& recording : listed->value("reply", json::array())) {
      std::string status = recording.value("status", "");
      if (status == "transcribing" || status == "recording") return false;
      if (status != "done") continue;
      auto report = shell.call("local_recording_status", {{"id", recording["id"]}});
      if (!report) return true;
      if ((*report)["reply"].value("notesStatus", "") == "pending") return false;
    }
    return true;
  }
  // The drafts a start finds, by the names of their audio files.
  static std::vector<std::string> drafts_in(const fs::path& home) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(home / "root" / "drafts", ec)) {
      if (file.path().extension() == ".mp3") names.push_back(file.path().filename().string());
    }
    return names;
  }
  // Until the recovery has taken every draft (or the process has ended).
  static void wait_for_drafts(Shell& shell, const fs::path& home) {
    ASSERT_TRUE(testing_tools::eventually([&] {
      return !shell.call("list_local_recordings") || drafts_in(home).empty();
    })) << "drafts never recovered";
  }
  static void wait_until_idle(Shell& shell, const fs::path& vault) {
    ASSERT_TRUE(testing_tools::eventually([&] { return idle(shell, vault); })) << "the jobs never ended";
  }

  // What the user sees after a start, and that a failed recording can be retried.
  void check_after_start(const fs::path& home, const std::string& step) {
    SCOPED_TRACE(step);
    Shell shell(home, std::nullopt);
    // The drafts are recovered in the background, after the start has answered.
    wait_for_drafts(shell, home);
    // Answered once the start (with its repairs) is over.
    auto listed = shell.call("list_local_recordings");
    ASSERT_TRUE(listed && listed->contains("reply")) << (listed ? listed->dump() : "no answer");
    EXPECT_THAT(testing::vault_problems(vault_of(home)), IsEmpty());
    std::vector<std::string> failed, notes_failed;
    for (const auto& recording : (*listed)["reply"]) {
      std::string id = recording["id"];
      EXPECT_TRUE(recording["hasAudio"].get<bool>()) << id;
      auto audio = shell.call("read_recording_audio", {{"id", id}});
      EXPECT_TRUE(audio && audio->contains("bytes")) << id << ": " << (audio ? audio->dump() : "no answer");
      std::string status = recording["status"];
      EXPECT_TRUE(status == "done" || status == "failed") << id << " is " << status;
      if (status == "failed") failed.push_back(id);
      auto report = shell.call("local_recording_status", {{"id", id}});
      ASSERT_TRUE(report && report->contains("reply"));
      std::string notes = (*report)["reply"]["notesStatus"];
      if (status == "done") {
        EXPECT_NE(notes, "pending") << id << ": its notes are stuck";
      }
      if (status == "done" && notes == "failed") notes_failed.push_back(id);
    }
    // The library offers the retry of what failed; it works.
    for (const auto& id : failed) {
      auto retried = shell.call("retry_local_transcription", {{"id", id}});
      EXPECT_TRUE(retried && retried->contains("reply")) << id << ": " << (retried ? retried->dump() : "no answer");
    }
    for (const auto& id : notes_failed) {
      auto retried = shell.call("retry_local_notes", {{"id", id}});
      EXPECT_TRUE(retried && retried->contains("reply")) << id << ": " << (retried ? retried->dump() : "no answer");
    }
    if (!failed.empty() || !notes_failed.empty()) {
      wait_until_idle(shell, vault_of(home));
      EXPECT_THAT(testing::vault_problems(vault_of(home)), IsEmpty()) << "after the retries";
    }
    EXPECT_FALSE(shell.finish());
  }

  // Runs `change` once per write step. `setup` makes the data root the change starts from;
  // `at_kill` looks at the disk the kill left, `after` at the disk after the next start.
  void every_step(const std::function<void(Shell&)>& setup, const std::function<void(Shell&)>& change,
                  const std::function<void(const fs::path& home)>& at_kill = nullptr,
                  const std::function<void(const fs::path& home, const std::string& step)>& after = nullptr,
                  const std::function<void(const fs::path& home)>& before_change = nullptr) {
    const fs::path start = dir_.path() / "start";
    {
      Shell shell(start, std::nullopt);
      if (setup) setup(shell);
      wait_until_idle(shell, vault_of(start));
      ASSERT_FALSE(shell.finish());
    }
    uint64_t killed_at = 0;
    for (uint64_t step = 1; step < 200; ++step) {
      const fs::path home = dir_.path() / ("step-" + std::to_string(step));
      // The data root and the settings; never the runtime folder with its lock.
      fs::create_directories(home);
      for (const char* part : {"root", "config"}) {
        if (fs::exists(start / part)) fs::copy(start / part, home / part, fs::copy_options::recursive);
      }
      bool killed = false;
      if (before_change) before_change(home);
      home_ = home;
      {
        Shell shell(home, step);
        change(shell);
        wait_until_idle(shell, vault_of(home));
        killed = shell.finish();
      }
      std::string label = "killed after write step " + std::to_string(step);
      if (killed && at_kill) at_kill(home);
      if (killed) check_after_start(home, label);
      if (killed && after) after(home, label);
      fs::remove_all(home);
      if (!killed) break;
      killed_at = step;
      if (::testing::Test::HasFailure()) break;  // one step's report is enough
    }
    EXPECT_GT(killed_at, 3u) << "the change took fewer write steps than expected";
    ::testing::Test::RecordProperty("write_steps", static_cast<int>(killed_at));
  }

  static void finalize(Shell& shell, const std::vector<uint8_t>& audio, const char* title, const char* start,
                       std::optional<std::string> append_to = std::nullopt) {
    json args = {{"audio", bytes_arg(audio)}, {"title", title}, {"createdAt", start}, {"durationSeconds", 4}};
    if (append_to)
      args["appendTo"] = *append_to;
    else
      args["forceNew"] = true;
    auto reply = shell.call("local_finalize_recording", args);
    (void)reply;  // the kill may come before the answer
  }

  // In memory where the machine has it: the program flushes every write to the disk, and a
  // hundred runs of flushes on a disk cost the test seconds; a process kill needs no disk.
  static fs::path memory_folder() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  }
  // A draft as a killed recording leaves it in the data root under `home`.
  void plant_draft(const fs::path& home, const char* start, const std::vector<uint8_t>& audio) {
    storage::DraftRecord record;
    record.started_at = start;
    record.recording_started_at = start;
    record.title = "Left behind";
    record.backend = "local";
    record.duration_seconds = 3;
    storage::DraftBook book;
    ASSERT_TRUE(book.append(root_of(home), record, 0, audio));
  }
  // The audio of every recording, by id.
  std::map<std::string, std::string> audio_by_id(const fs::path& home) const {
    std::map<std::string, std::string> audio;
    std::error_code ec;
    for (const auto& folder : fs::directory_iterator(vault_of(home) / ".vorn" / "recordings", ec)) {
      auto meta = storage::read_recording_meta(folder.path());
      if (!meta) continue;
      audio[meta->id] = read_text(meta->audio_file ? vault_of(home) / "Attachments" / *meta->audio_file
                                                   : folder.path() / kLocalAudioFile);
    }
    return audio;
  }
  static std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

  fs::path home_;  // the step's home while its change runs
  vorn::testing::TempDir dir_{memory_folder()};
  const std::vector<uint8_t> audio_ = testing::mp3_of_seconds(4, 0x11);
  const std::vector<uint8_t> clip_ = testing::mp3_of_seconds(2, 0x22);
};

TEST_F(CrashSteps, Finalize) {
  every_step(nullptr, [&](Shell& shell) { finalize(shell, audio_, "Weekly", kStart); });
}

TEST_F(CrashSteps, RetryTranscription) {
  every_step([&](Shell& shell) { finalize(shell, audio_, "Weekly", kStart); },
             [&](Shell& shell) {
               shell.call("retry_local_transcription", {{"id", kId}});
             });
}

TEST_F(CrashSteps, Rename) {
  every_step([&](Shell& shell) { finalize(shell, audio_, "Weekly", kStart); },
             [&](Shell& shell) {
               shell.call("rename_local_recording", {{"id", kId}, {"title", "Renamed by hand"}});
             });
}

TEST_F(CrashSteps, NotesRetryAndItsRetitle) {
  // The first notes run fails, so the title is still the default one the retry replaces.
  every_step(
      [&](Shell& shell) {
        write_text(root_of(dir_.path() / "start") / "models" / "stand-in.json",
                   R"({"notes": {"exitCode": 1, "stderr": "not now"}})");
        finalize(shell, audio_, "Weekly", kStart);
      },
      [&](Shell& shell) {
        shell.call("retry_local_notes", {{"id", kId}});
      });
}

TEST_F(CrashSteps, Append) {
  // Whether the clip had reached the disk (as its clip file, in the target or as a recording
  // of its own) when the process was killed.
  bool stored = false;
  auto clip_is_stored = [&](const fs::path& home) {
    std::error_code ec;
    const fs::path target = folder_of(home, kId);
    auto meta = storage::read_recording_meta(target);
    bool joined = meta && meta->audio_file &&
                  fs::file_size(vault_of(home) / "Attachments" / *meta->audio_file, ec) == audio_.size() + clip_.size();
    stored = fs::exists(target / kAppendClipFile) || joined || fs::exists(folder_of(home, kClipId) / "meta.json");
  };
  auto clip_once = [&](const fs::path& home, const std::string& step) {
    SCOPED_TRACE(step);
    std::string both(audio_.begin(), audio_.end());
    both.append(clip_.begin(), clip_.end());
    auto target = storage::read_recording_meta(folder_of(home, kId));
    ASSERT_TRUE(target && target->audio_file);
    std::string target_audio = read_text(vault_of(home) / "Attachments" / *target->audio_file);
    bool joined = target_audio == both;
    EXPECT_TRUE(joined || target_audio == std::string(audio_.begin(), audio_.end())) << "the target's audio is neither";
    bool kept = false;
    if (auto own = storage::read_recording_meta(folder_of(home, kClipId)); own) {
      fs::path audio = own->audio_file ? vault_of(home) / "Attachments" / *own->audio_file
                                       : folder_of(home, kClipId) / kLocalAudioFile;
      kept = read_text(audio) == std::string(clip_.begin(), clip_.end());
      EXPECT_TRUE(kept) << "the clip's own recording does not hold the clip";
    }
    // A clip whose file was written but not yet in place may still be completed by the
    // start; one that was in place is never lost.
    EXPECT_FALSE(joined && kept) << "the clip is there twice";
    if (stored) {
      EXPECT_TRUE(joined || kept) << "the clip is lost";
    }
  };
  every_step([&](Shell& shell) { finalize(shell, audio_, "Weekly", kStart); },
             [&](Shell& shell) { finalize(shell, clip_, "Clip", kClipStart, std::string(kId)); }, clip_is_stored,
             clip_once);
}

// A finalize of a recording whose page handed its audio over in draft pieces: whatever the
// kill, the next start shows one recording with the audio as far as it had reached the disk,
// never the same audio twice and never none; a draft the finalize's recording holds is only
// removed.
TEST_F(CrashSteps, FinalizeWithDrafts) {
  const std::size_t half = (audio_.size() / 417 / 2) * 417;
  const std::vector<uint8_t> first(audio_.begin(), audio_.begin() + std::ptrdiff_t(half));
  bool committed = false;  // the kill came after the finalize's commit
  // The draft as the killed process held it (its removal comes after the commit): planted
  // on the disk each kill left, unmarked, as a kill between the commit and the mark leaves it.
  every_step(
      nullptr, [&](Shell& shell) { finalize(shell, audio_, "Weekly", kStart); },
      [&](const fs::path& home) {
        auto audio = audio_by_id(home);
        committed = audio.contains(kId) && audio[kId] == text(audio_);
        plant_draft(home, kStart, first);
      },
      [&](const fs::path& home, const std::string& step) {
        SCOPED_TRACE(step);
        auto audio = audio_by_id(home);
        ASSERT_EQ(audio.size(), 1u) << "the recording is there once";
        const std::string& kept = audio.begin()->second;
        EXPECT_TRUE(kept == text(audio_) || kept == text(first)) << kept.size() << " bytes";
        if (committed) {
          EXPECT_EQ(kept, text(audio_)) << "the draft replaced the committed recording";
        }
        EXPECT_THAT(drafts_in(home), IsEmpty());
      });
}

// A start that recovers drafts, killed at each of its steps: one of a free second, one of
// the second a finished recording holds. The finished recording stays as it was, and each
// draft's audio ends up in one recording of its own.
TEST_F(CrashSteps, RecoveryOfDraftsAndACollidingDraft) {
  const std::vector<uint8_t> colliding = testing::mp3_of_seconds(3, 0x33);
  constexpr const char* kCollidingStart = "2024-05-01T10:30:00.500Z";
  every_step([&](Shell& shell) { finalize(shell, audio_, "Weekly", kStart); },
             [&](Shell& shell) { wait_for_drafts(shell, home_); }, nullptr,
             [&](const fs::path& home, const std::string& step) {
               SCOPED_TRACE(step);
               auto audio = audio_by_id(home);
               EXPECT_EQ(audio[kId], text(audio_)) << "the finished recording was changed";
               int clips = 0, collided = 0;
               for (const auto& [id, bytes] : audio) {
                 clips += bytes == text(clip_);
                 collided += bytes == text(colliding);
               }
               EXPECT_EQ(clips, 1);
               EXPECT_EQ(collided, 1);
               EXPECT_THAT(drafts_in(home), IsEmpty());
             },
             [&](const fs::path& home) {
               plant_draft(home, kClipStart, clip_);
               plant_draft(home, kCollidingStart, colliding);
             });
}

}  // namespace
}  // namespace vorn::transcribe
