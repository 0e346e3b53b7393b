/*
 * Checks three rules with tables of cases: how a timestamp becomes a recording id and a pending
 * id, which names four validators accept, and where the data root lies. Each table feeds a
 * parameterised suite whose one test body reads its case through GetParam(). For names, the Check
 * value in a case picks both the validator to run and the error text to expect, so one body serves
 * four functions. The data root is looked up in an Environment built from the case's own
 * variables.
 */
#include "src/storage/names.h"

#include <gtest/gtest.h>

#include "src/storage/environment.h"

namespace vorn::storage {
namespace {

struct IdCase {
  std::string start;
  std::string recording_id;
  std::string pending_id;
};

// Readable case names in test listings.
void PrintTo(const IdCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.start); }

class IdFromTimestamp : public ::testing::TestWithParam<IdCase> {};

TEST_P(IdFromTimestamp, GivesTheRecordingAndPendingIds) {
  EXPECT_EQ(recording_id_from_timestamp(GetParam().start), GetParam().recording_id);
  EXPECT_EQ(pending_id_from_timestamp(GetParam().start), GetParam().pending_id);
}

// Colons become dashes, a plus offset or closing Z is cut, and one Z is appended; the recording id
// also loses the fraction, which the pending id keeps. So "10:30:00.5+02:00" ends as "10-30-00Z"
// and "10-30-00.5Z". A minus offset stays in the id, as "-07-00". The offset is not applied to the
// time, so 10:30:00Z and 10:30:00+02:00 share one id. An empty start gives a bare Z, which is no
// error at this stage.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, IdFromTimestamp,
    ::testing::Values(IdCase{"2024-05-01T10:30:00.123Z", "2024-05-01T10-30-00Z", "2024-05-01T10-30-00.123Z"},
                      IdCase{"2024-05-01T10:30:00Z", "2024-05-01T10-30-00Z", "2024-05-01T10-30-00Z"},
                      IdCase{"2024-05-01T10:30:00+02:00", "2024-05-01T10-30-00Z", "2024-05-01T10-30-00Z"},
                      IdCase{"2024-05-01T10:30:00.5+02:00", "2024-05-01T10-30-00Z", "2024-05-01T10-30-00.5Z"},
                      IdCase{"2024-05-01T10:30:00-07:00", "2024-05-01T10-30-00-07-00Z", "2024-05-01T10-30-00-07-00Z"},
                      IdCase{"", "Z", "Z"},
                      IdCase{"2024-05-01T10:30:00ZZ", "2024-05-01T10-30-00Z", "2024-05-01T10-30-00Z"}));

// The numeric value appears in the printed cases, so a kind inserted in the middle renumbers the
// ones after it.
enum class Check { kRecordingId, kPendingId, kAudioFile, kNoteBasename };

struct NameCase {
  Check check;
  std::string name;
  bool accepted;
};

// Readable case names in test listings.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << static_cast<int>(c.check) << " " << ::testing::PrintToString(c.name);
}

Status run(Check check, std::string_view name) {
  switch (check) {
    case Check::kRecordingId:
      return validate_recording_id(name);
    case Check::kPendingId:
      return validate_pending_id(name);
    case Check::kAudioFile:
      return validate_audio_filename(name);
    case Check::kNoteBasename:
      return validate_note_basename(name);
  }
  // Reached when check holds none of the four enumerators; without it such a value would run off
  // the end of a function that must return.
  return ok();
}

// Spelled out apart from the validators, so a changed prefix fails the test. The name goes in
// unescaped, control characters and zero bytes included.
std::string message_of(Check check, std::string_view name) {
  switch (check) {
    case Check::kRecordingId:
      return "invalid recording id: " + std::string(name);
    case Check::kPendingId:
      return "invalid pending audio id: " + std::string(name);
    case Check::kAudioFile:
      return "invalid audio filename: " + std::string(name);
    case Check::kNoteBasename:
      return "invalid note basename: " + std::string(name);
  }
  return {};
}

class NameValidation : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameValidation, AcceptsOrRefusesWithTheNameInTheMessage) {
  const auto& c = GetParam();
  Status result = run(c.check, c.name);
  if (c.accepted) {
    EXPECT_TRUE(result) << result.error();
  } else {
    // Stops the test on a wrongly accepted name, before error() is asked of a success.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), message_of(c.check, c.name));
  }
}

using namespace std::string_literals;

// The kinds differ on colons: an id with one is refused, an audio file or note may carry it. The s
// suffix keeps a zero byte in the name; a plain literal "a\0b" would arrive as "a". Control
// characters are judged as characters, not bytes: c2 85 is U+0085 and refused, while c3 a9 is an
// accented letter and passes.
INSTANTIATE_TEST_SUITE_P(
    Names, NameValidation,
    ::testing::Values(
        NameCase{Check::kRecordingId, "2024-05-01T10-30-00Z", true}, NameCase{Check::kRecordingId, "x.y", true},
        NameCase{Check::kRecordingId, "a..b", false}, NameCase{Check::kRecordingId, "a:b", false},
        NameCase{Check::kRecordingId, "a/b", false}, NameCase{Check::kRecordingId, "a\\b", false},
        NameCase{Check::kRecordingId, "", false}, NameCase{Check::kRecordingId, ".", false},
        NameCase{Check::kRecordingId, "..", false}, NameCase{Check::kRecordingId, "/etc", false},
        NameCase{Check::kRecordingId, "a\0b"s, false}, NameCase{Check::kRecordingId, "a\nb", false},
        NameCase{Check::kRecordingId, "a\x7f", false}, NameCase{Check::kRecordingId, "a\xc2\x85", false},
        NameCase{Check::kRecordingId, "caf\xc3\xa9", true},
        NameCase{Check::kPendingId, "2024-05-01T10-30-00.123Z", true}, NameCase{Check::kPendingId, "a:b", false},
        NameCase{Check::kPendingId, "a..b", false}, NameCase{Check::kPendingId, "/tmp/x", false},
        NameCase{Check::kAudioFile, "10:30 sync.mp3", true}, NameCase{Check::kAudioFile, "sync..mp3", false},
        NameCase{Check::kAudioFile, "/etc/passwd", false}, NameCase{Check::kAudioFile, "a\\b.mp3", false},
        NameCase{Check::kAudioFile, ".", false}, NameCase{Check::kAudioFile, "x\0.mp3"s, false},
        NameCase{Check::kAudioFile, "x\t.mp3", false}, NameCase{Check::kAudioFile, "", false},
        NameCase{Check::kNoteBasename, "2024-05-01 Weekly: sync", true},
        NameCase{Check::kNoteBasename, "../escape", false}, NameCase{Check::kNoteBasename, "a/b", false}));

struct RootCase {
  std::map<std::string, std::string> env;
  std::string root;  // empty: the lookup fails
};

// Readable case names in test listings.
void PrintTo(const RootCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.root); }

class DataRoot : public ::testing::TestWithParam<RootCase> {};

TEST_P(DataRoot, IsChosenFromTheEnvironment) {
  auto root = data_root_dir(Environment::fixed(GetParam().env));
  if (GetParam().root.empty()) {
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), "neither HOME nor USERPROFILE is set");
  } else {
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(root->string(), GetParam().root);
  }
}

// MORVA_ROOT wins over HOME and is taken as it stands, even when relative. HOME comes before
// USERPROFILE, and either one gets ".morva" appended.
INSTANTIATE_TEST_SUITE_P(
    Lookup, DataRoot,
    ::testing::Values(RootCase{{{"MORVA_ROOT", "/data/morva"}, {"HOME", "/home/u"}}, "/data/morva"},
                      RootCase{{{"MORVA_ROOT", "relative/root"}}, "relative/root"},
                      RootCase{{{"HOME", "/home/u"}, {"USERPROFILE", "/profile"}}, "/home/u/.morva"},
                      RootCase{{{"USERPROFILE", "/profile"}}, "/profile/.morva"}, RootCase{{}, ""}));

}  // namespace
}  // namespace vorn::storage
