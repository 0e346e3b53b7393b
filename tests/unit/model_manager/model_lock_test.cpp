/*
 * Checks the model lock built into the program, the keys derived from its bundles and the parser
 * for its JSON text. The key tests matter beyond this lock: the readiness markers store these
 * keys, so a different key format or bundle order makes installed models count as not downloaded.
 * Parser errors are compared in full, with line and column.
 */
#include "src/model_manager/model_lock.h"

#include <gtest/gtest.h>

namespace vorn::model_manager {
namespace {

// The order is part of the contract, since the speech key joins the bundles as they are listed.
// The values here have to follow a change to the embedded lock.
TEST(ModelLock, TheEmbeddedLockHasTheBundlesInOrder) {
  const WindowsModelLock& lock = windows_model_lock();
  EXPECT_EQ(lock.schema_version, 1u);
  EXPECT_TRUE(lock.cdn_base.starts_with("https://"));
  EXPECT_TRUE(lock.cdn_base.ends_with("/models"));
  ASSERT_EQ(lock.speech.size(), 2u);
  ASSERT_EQ(lock.notes.size(), 1u);
  EXPECT_EQ(lock.speech[0].install_path, "windows/parakeet-tdt-0.6b-v3/v1");
  EXPECT_EQ(lock.speech[1].files[1], "sherpa-onnx-pyannote-segmentation-3-0/model.int8.onnx");
  EXPECT_EQ(lock.notes[0].install_path, "llm/gemma-3-1b-it-qat-4bit");
  EXPECT_EQ(lock.notes[0].files, std::vector<std::string>{"gemma-3-1b-it-qat-Q4_0.gguf"});
  for (const auto* list : {&lock.speech, &lock.notes}) {
    for (const LockedModelBundle& bundle : *list) {
      ASSERT_EQ(bundle.manifest_sha256.size(), 64u) << bundle.folder;
      EXPECT_EQ(bundle.manifest_sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << bundle.folder;
    }
  }
}

TEST(ModelLock, Keys) {
  EXPECT_EQ(speech_models_key(), "windows/parakeet-tdt-0.6b-v3@v1+windows/speaker-diarization@v1");
  EXPECT_EQ(notes_models_key(), "windows/gemma-3-1b-it-qat-4bit@v3");
  // No bundles give an empty key, without a stray separator.
  EXPECT_EQ(bundles_key({}), "");
}

// Each bundle gives folder@prefix and a plus sign joins them in list order, so swapping two
// bundles alone changes the key.
TEST(ModelLock, KeyFollowsEveryFolderPrefixAndOrder) {
  LockedModelBundle a{"a", "v1", "", "", {}};
  LockedModelBundle b{"b", "v2", "", "", {}};
  EXPECT_EQ(bundles_key({a, b}), "a@v1+b@v2");
  EXPECT_EQ(bundles_key({b, a}), "b@v2+a@v1");
  EXPECT_EQ(bundles_key({a}), "a@v1");
}

struct LockCase {
  const char* name;
  const char* text;
  const char* error;
};

class ModelLockParse : public ::testing::TestWithParam<LockCase> {};

TEST_P(ModelLockParse, FailsWithTheReadersText) {
  auto parsed = parse_model_lock(GetParam().text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), GetParam().error);
}

// The column is where the reader noticed the fault. A missing field shows up at the brace that
// closes its object: 45 is the last character of the first text, and 109 ends the bundle inside
// speech, not the document. A wrong type is noticed at the end of the value, the closing quote in
// column 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelLockParse,
    ::testing::Values(
        LockCase{"MissingNotes", R"({"schemaVersion":1,"cdnBase":"x","speech":[]})",
                 "missing field `notes` at line 1 column 45"},
        LockCase{
            "BundleWithoutFiles",
            R"({"schemaVersion":1,"cdnBase":"x","speech":[{"folder":"f","prefix":"p","installPath":"i","manifestSha256":"m"}],"notes":[]})",
            "missing field `files` at line 1 column 109"},
        LockCase{"SchemaAsText", R"({"schemaVersion":"1"})",
                 "invalid type: string \"1\", expected u32 at line 1 column 20"}),
    [](const auto& info) { return std::string(info.param.name); });

// The parser takes schema version 2 as it stands; it does not compare it with a supported one.
TEST(ModelLock, IgnoresKeysItDoesNotName) {
  auto parsed = parse_model_lock(
      R"({"sources":{"x":1},"schemaVersion":2,"cdnBase":"c","speech":[],"notes":[],"llamaRuntime":{}})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->schema_version, 2u);
}

}  // namespace
}  // namespace vorn::model_manager
