/*
 * Decides from two marker files under the data root whether the speech and notes models count as
 * installed, and checks the status JSON made from that. Speech is ready when its manifest parses
 * and holds the current speech key; notes are ready when .complete holds the current notes key.
 * The tests write the markers directly and put no model files beside them, so readiness rests on
 * the markers alone. Local recording needs both.
 */
#include "src/model_manager/readiness.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/model_manager/model_lock.h"

namespace vorn::model_manager {
namespace {

namespace fs = std::filesystem;

// Written out instead of taken from the lock's own functions, so a changed bundle or prefix fails
// here until these two are updated.
const std::string kSpeechKey = "windows/parakeet-tdt-0.6b-v3@v1+windows/speaker-diarization@v1";
const std::string kNotesKey = "windows/gemma-3-1b-it-qat-4bit@v3";

// Gives each test an empty data root and helpers that place a marker with any text, including text
// the program would not write itself.
class ModelRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. For a parameterised test the
    // name contains a slash, so the root is then a nested path and needs create_directories.
    root_ = fs::temp_directory_path() / ("vorn-models-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A root left by an earlier process with the same id could hold a marker and make a fresh root
    // look ready.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the code under test reads it.
    std::ofstream(path, std::ios::binary) << text;
  }
  void write_manifest(const std::string& text) { write(models_manifest_path(root_), text); }
  void write_complete(const std::string& text) { write(llm_install_dir(root_) / ".complete", text); }

  fs::path root_;
};

TEST_F(ModelRoot, AFreshRootIsNotDownloaded) {
  auto status = local_model_status(root_);
  ASSERT_TRUE(status);
  // The version key is absent here, not null or empty; it appears once the state is ready.
  EXPECT_EQ(json::to_compact(to_json(*status)), R"({"state":"not_downloaded","llmReady":false})");
  EXPECT_FALSE(local_models_ready(root_));
}

TEST_F(ModelRoot, WrittenManifestMakesSpeechReady) {
  ASSERT_TRUE(write_models_manifest(root_, "unix:1700000000"));
  std::ifstream in(models_manifest_path(root_));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The file is compared byte for byte: two spaces of indent, the version first and no line break
  // at the end.
  EXPECT_EQ(text, "{\n  \"version\": \"" + kSpeechKey + "\",\n  \"downloadedAt\": \"unix:1700000000\"\n}");
  EXPECT_TRUE(stt_ready(root_));

  auto status = local_model_status(root_);
  ASSERT_TRUE(status);
  EXPECT_EQ(json::to_compact(to_json(*status)),
            R"({"state":"ready","version":")" + kSpeechKey + R"(","llmReady":false})");
  // Speech alone is not enough to record locally.
  EXPECT_FALSE(local_models_ready(root_));
}

TEST_F(ModelRoot, BothMarkersMakeTheModelsReady) {
  ASSERT_TRUE(write_models_manifest(root_, "unix:0"));
  write_complete(kNotesKey);
  EXPECT_TRUE(local_models_ready(root_));
  auto status = local_model_status(root_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->llm_ready);
}

// The state follows the speech models alone; the notes show only in llmReady.
TEST_F(ModelRoot, NotesReadyAloneIsStillNotDownloaded) {
  write_complete(kNotesKey);
  auto status = local_model_status(root_);
  ASSERT_TRUE(status);
  EXPECT_EQ(json::to_compact(to_json(*status)), R"({"state":"not_downloaded","llmReady":true})");
  EXPECT_FALSE(local_models_ready(root_));
}

TEST_F(ModelRoot, ManifestCannotBeWrittenWhereAFileBlocksTheFolder) {
  // A regular file named models stands where the folder has to be created. Only the start of the
  // message is compared, as the rest is the system's text.
  write(root_ / "models", "not a folder");
  auto written = write_models_manifest(root_, "unix:0");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("create models dir: ")) << written.error();
}

struct ManifestCase {
  const char* name;
  std::string text;
  bool ready;
};

// Takes the root and the helpers from ModelRoot and adds only the parameter, since ModelRoot is
// already a Test.
class ManifestMarker : public ModelRoot, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(ManifestMarker, Readiness) {
  write_manifest(GetParam().text);
  EXPECT_EQ(stt_ready(root_), GetParam().ready);
}

// The version must equal the current key as a whole: v0 in one of its two bundles is enough to
// refuse it. Unknown keys are ignored, but a missing downloadedAt or a repeated version refuses
// the manifest even though the version itself is right. Broken JSON counts as not ready, not as an
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestMarker,
    ::testing::Values(
        ManifestCase{"CurrentKey", R"({"version":")" + kSpeechKey + R"(","downloadedAt":"unix:5"})", true},
        ManifestCase{"ExtraKeyIsIgnored", R"({"version":")" + kSpeechKey + R"(","downloadedAt":"unix:5","by":"me"})",
                     true},
        ManifestCase{
            "OlderLockPrefix",
            R"({"version":"windows/parakeet-tdt-0.6b-v3@v0+windows/speaker-diarization@v1","downloadedAt":"x"})",
            false},
        ManifestCase{"WithoutDownloadedAt", R"({"version":")" + kSpeechKey + R"("})", false},
        ManifestCase{"RepeatedKey",
                     R"({"version":")" + kSpeechKey + R"(","version":")" + kSpeechKey + R"(","downloadedAt":"x"})",
                     false},
        ManifestCase{"NotJson", "{", false},
        ManifestCase{"VersionNotText", R"({"version":1,"downloadedAt":"x"})", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct CompleteCase {
  const char* name;
  std::string text;
  bool ready;
};

class CompleteMarker : public ModelRoot, public ::testing::WithParamInterface<CompleteCase> {};

TEST_P(CompleteMarker, Readiness) {
  write_complete(GetParam().text);
  EXPECT_EQ(llm_ready(root_), GetParam().ready);
}

// Blanks and line breaks around the key are trimmed before the comparison, so a marker edited by
// hand still counts. A byte that is not UTF-8 after the right key refuses it, and so does the key
// of the other kind.
INSTANTIATE_TEST_SUITE_P(Cases, CompleteMarker,
                         ::testing::Values(CompleteCase{"Exact", kNotesKey, true},
                                           CompleteCase{"WithLineBreak", kNotesKey + "\n", true},
                                           CompleteCase{"WithBlanksAround", "  " + kNotesKey + "\r\n", true},
                                           CompleteCase{"Empty", "", false},
                                           CompleteCase{"SpeechKey", kSpeechKey, false},
                                           CompleteCase{"InvalidUtf8", kNotesKey + "\xff", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The status passes the root's error on unchanged, so the user can be told why. The plain yes or
// no question has no room for an error and answers no.
TEST(ModelStatus, WithoutDataRootFailsWithItsText) {
  Result<fs::path> missing = fail("neither HOME nor USERPROFILE is set");
  auto status = local_model_status(missing);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "neither HOME nor USERPROFILE is set");
  EXPECT_FALSE(local_models_ready(missing));
}

}  // namespace
}  // namespace vorn::model_manager
