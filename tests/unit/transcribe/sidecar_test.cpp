// The companion's documents and runs: reading and normalising transcription output, reading
// notes output, and the two runs against the stand-in companion.
#include "src/transcribe/sidecar.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/text.h"
#include "tests/unit/transcribe/transcribe_fixture.h"

namespace vorn::transcribe {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TranscriberTest;

// Takes the segment objects separated by commas, without the brackets. Language and duration are
// valid here, so a failure comes from the segments.
std::string segments_doc(const std::string& segments) {
  return R"({"language":"en","durationSeconds":9.5,"segments":[)" + segments + "]}";
}

// The input order is c, b, a, b2. The last three all start at 1, and a comes first because it ends
// at 1.5 and not 2. b and b2 tie on both keys and must keep their input order.
TEST(NormalizeSidecarResult, SortsStablyByStartThenEnd) {
  auto out = parse_transcription_output(
      segments_doc(R"({"speaker":"A","text":"c","start":5,"end":6},{"speaker":"A","text":"b","start":1,"end":2},)"
                   R"({"speaker":"A","text":"a","start":1,"end":1.5},{"speaker":"A","text":"b2","start":1,"end":2})"));
  ASSERT_TRUE(out) << out.error();
  std::vector<std::string> texts;
  for (const auto& s : out->segments) texts.push_back(s.text);
  EXPECT_THAT(texts, ::testing::ElementsAre("a", "b", "b2", "c"));
}

// With a plain less-than the two zeros are equal, and a stable sort would leave "pos" in front.
// The expected result needs a total order of floating-point values, in which -0.0 is below 0.0.
TEST(NormalizeSidecarResult, NegativeZeroSortsBeforeZero) {
  auto out = parse_transcription_output(segments_doc(
      R"({"speaker":"A","text":"pos","start":0.0,"end":1},{"speaker":"A","text":"neg","start":-0.0,"end":1})"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->segments[0].text, "neg");
}

// Labels turn into indexes as they are met: B is 0, A is 1, and the second B is 0 again. The
// number 0 is a label like the others, so it gets the next free index, 2, and the string "0"
// shares it. 4294967295, the largest 32-bit value, is accepted and becomes 3.
TEST(NormalizeSidecarResult, NumbersSpeakersInOrderOfFirstAppearance) {
  auto out = parse_transcription_output(segments_doc(
      R"({"speaker":"B","text":" x ","start":0,"end":1},{"speaker":"A","text":"y","start":1,"end":2},)"
      R"({"speaker":"B","text":"z","start":2,"end":3},{"speaker":0,"text":"n","start":3,"end":4},)"
      R"({"speaker":"0","text":"s","start":4,"end":5},{"speaker":4294967295,"text":"max","start":5,"end":6})"));
  ASSERT_TRUE(out) << out.error();
  std::vector<uint32_t> speakers;
  for (const auto& s : out->segments) speakers.push_back(s.speaker);
  EXPECT_THAT(speakers, ::testing::ElementsAre(0, 1, 0, 2, 2, 3));
  EXPECT_EQ(out->segments[0].text, " x ");  // passed on untrimmed
  ASSERT_EQ(out->participants.size(), 4u);
  // Participant names count from one, so index 0 is shown as "Speaker 1".
  EXPECT_EQ(out->participants[0], (storage::Participant{0, "Speaker 1"}));
  EXPECT_EQ(out->participants[3], (storage::Participant{3, "Speaker 4"}));
  EXPECT_EQ(out->language, "en");
}

// The spaces around the document are part of the test: whitespace before and after it is accepted.
TEST(NormalizeSidecarResult, NoSegmentsGiveNoParticipants) {
  auto out = parse_transcription_output(R"( {"language":"de","durationSeconds":0,"segments":[]} )");
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->segments.empty());
  EXPECT_TRUE(out->participants.empty());
  EXPECT_EQ(out->language, "de");
}

struct Unreadable {
  std::string name;
  std::string stdout_text;
  std::string fault;  // the reader's part of the message
  friend void PrintTo(const Unreadable& c, std::ostream* os) { *os << c.name; }
};

class UnreadableTranscription : public ::testing::TestWithParam<Unreadable> {};

// The reader may add a position between its fault and the excerpt, so the message is checked in
// two pieces and not as a whole. Comparing the first 60 bytes of the text is enough here, as the
// length of the excerpt has its own test below.
TEST_P(UnreadableTranscription, FailsWithTheReadersTextAndAnExcerpt) {
  auto out = parse_transcription_output(GetParam().stdout_text);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error(), StartsWith("parse transcript json: " + GetParam().fault));
  EXPECT_THAT(out.error(), HasSubstr(" (stdout: " + utf8_lossy(GetParam().stdout_text).substr(0, 60)));
}

// One message serves for each label that is neither a string nor a whole number from 0 to
// 4294967295. HugeSpeaker is one past that range.
const std::string kSpeakerFault = "data did not match any variant of untagged enum SidecarSpeaker";

// A repeated key is an error and does not let the last value win, as many JSON readers do.
// InvalidUtf8 uses an ordinary literal because a raw string would keep \xff as four characters and
// not make it one byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableTranscription,
    ::testing::Values(
        Unreadable{"NegativeSpeaker", segments_doc(R"({"speaker":-1,"text":"a","start":0,"end":1})"), kSpeakerFault},
        Unreadable{"FractionSpeaker", segments_doc(R"({"speaker":2.5,"text":"a","start":0,"end":1})"), kSpeakerFault},
        Unreadable{"HugeSpeaker", segments_doc(R"({"speaker":4294967296,"text":"a","start":0,"end":1})"),
                   kSpeakerFault},
        Unreadable{"NullSpeaker", segments_doc(R"({"speaker":null,"text":"a","start":0,"end":1})"), kSpeakerFault},
        Unreadable{"NoDuration", R"({"language":"en","segments":[]})", "missing field `durationSeconds`"},
        Unreadable{"NoLanguage", R"({"durationSeconds":1,"segments":[]})", "missing field `language`"},
        Unreadable{"RepeatedKey", R"({"language":"en","language":"fr","durationSeconds":1,"segments":[]})",
                   "duplicate field `language`"},
        Unreadable{"WrongType", R"({"language":5,"durationSeconds":1,"segments":[]})", "invalid type: integer `5`"},
        Unreadable{"SegmentNotARecord", segments_doc("7"), "invalid type: integer `7`, expected struct SidecarSegment"},
        Unreadable{"InvalidUtf8", "{\"language\":\"\xff\",\"durationSeconds\":1,\"segments\":[]}", ""}),
    [](const auto& info) { return info.param.name; });

TEST(UnreadableTranscriptionOutput, EmptyOutputHasAnEmptyExcerpt) {
  auto out = parse_transcription_output("");
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error(), StartsWith("parse transcript json: EOF while parsing a value"));
  EXPECT_THAT(out.error(), ::testing::EndsWith(" (stdout: )"));
}

TEST(UnreadableTranscriptionOutput, ExcerptIsTheFirst200Characters) {
  // 300 characters, the first of them two bytes long: the excerpt counts characters.
  std::string text = "\xC3\xA9" + std::string(299, 'x');
  auto out = parse_transcription_output(text);
  ASSERT_FALSE(out);
  // One two-byte character and 199 x's make 200 characters in 201 bytes. A cut at 200 bytes would
  // leave only 198 x's.
  std::string expected_excerpt = "\xC3\xA9" + std::string(199, 'x');
  EXPECT_THAT(out.error(), ::testing::EndsWith(" (stdout: " + expected_excerpt + ")"));
}

struct NotesCase {
  std::string name;
  std::string stdout_text;
  std::string notes;
  std::optional<std::string> title;
  friend void PrintTo(const NotesCase& c, std::ostream* os) { *os << c.name; }
};

class NotesOutput : public ::testing::TestWithParam<NotesCase> {};

// There is no error to check: output that cannot be read as the document becomes the notes
// themselves, without a title.
TEST_P(NotesOutput, ReadsTheDocumentOrTakesTheText) {
  auto out = parse_notes_output(GetParam().stdout_text);
  EXPECT_EQ(out.notes, GetParam().notes);
  EXPECT_EQ(out.title, GetParam().title);
}

// Title and notes are trimmed, and a title that is blank after trimming counts as none. A title of
// null is not the same as a missing one: it makes the document unreadable, so the whole JSON text
// is taken as notes, and a repeated key does the same. Plain text loses its outer whitespace but
// keeps its inner blank lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotesOutput,
    ::testing::Values(
        NotesCase{"Document", "\n {\"title\":\"  Budget review \",\"notes\":\"  # Notes\\n- a \"} \n", "# Notes\n- a",
                  "Budget review"},
        NotesCase{"NoTitle", R"({"notes":"n"})", "n", std::nullopt},
        NotesCase{"BlankTitle", R"({"notes":"n","title":"   "})", "n", std::nullopt},
        NotesCase{"NullTitleIsText", R"({"notes":"n","title":null})", R"({"notes":"n","title":null})", std::nullopt},
        NotesCase{"RepeatedKeyIsText", R"({"notes":"a","notes":"b"})", R"({"notes":"a","notes":"b"})", std::nullopt},
        NotesCase{"PlainMarkdown", "\n\n## Summary\n\n- one\n\n", "## Summary\n\n- one", std::nullopt},
        NotesCase{"InvalidUtf8Replaced", "a\xff", "a\xEF\xBF\xBD", std::nullopt},
        NotesCase{"Empty", "  \n", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The expected folder comes from the running process's own link, so it does not depend on the
// working directory. Only the path is compared, not whether a file exists there.
TEST(SidecarExePath, IsBesideTheExecutable) {
  auto path = sidecar_exe_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), "morva-stt");
  EXPECT_EQ(path->parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

// ---- runs of the stand-in ----

class SidecarRun : public TranscriberTest {
 protected:
  // The options and the path live in this frame until await() has the result, so they outlast the
  // coroutine even if it holds references to them.
  Result<NormalizedTranscript> transcribe(const fs::path& audio, SidecarOptions options) {
    return await(run_speech_sidecar(options, audio, models()));
  }
  SidecarOptions stand_in() const {
    SidecarOptions options;
    options.program = testing::companion_path();
    return options;
  }
  fs::path clip() {
    fs::path path = root() / "clip.mp3";
    auto bytes = testing::mp3_of_seconds(4);
    write_text(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }
};

TEST_F(SidecarRun, TranscribesTheAudioIntoTwoSpeakers) {
  auto out = transcribe(clip(), stand_in());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->language, "en");
  EXPECT_EQ(out->participants.size(), 2u);
  ASSERT_EQ(out->segments.size(), 4u);
  // Four seconds round to 153 whole frames of 1152 samples, which is about 3.997 s at 44.1 kHz.
  // Hence the tolerance instead of an exact 4.0.
  EXPECT_NEAR(out->segments.back().end, 4.0, 0.05);
}

TEST_F(SidecarRun, NonZeroExitGivesTheTrimmedStandardError) {
  // The plan is a file in the models directory, which is also passed to the run, so it must be
  // written before the companion starts.
  plan({{"transcribe", {{"exitCode", 3}, {"stderr", " \n model missing\n"}}}});
  auto out = transcribe(clip(), stand_in());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "morva-stt failed: model missing");
}

TEST_F(SidecarRun, MalformedOutputIsAParseFailure) {
  plan({{"transcribe", {{"stdout", "not json"}, {"exitCode", 0}}}});
  auto out = transcribe(clip(), stand_in());
  ASSERT_FALSE(out);
  // The n could begin "null", so the reader gives up only at the second character, which explains
  // column 2.
  EXPECT_THAT(out.error(), StartsWith("parse transcript json: expected ident at line 1 column 2 (stdout: not json)"));
}

TEST_F(SidecarRun, OutputPastTheLimitKillsTheCompanion) {
  // The companion would write 1024 times 100000 bytes, about 102 million, against a limit of
  // 65536. The error names the limit and is not a parse failure, although the text is not JSON
  // either.
  plan({{"transcribe", {{"stdout", std::string(1024, 'x')}, {"repeat", 100000}}}});
  SidecarOptions options = stand_in();
  options.output_limit = 64 * 1024;
  auto out = transcribe(clip(), options);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "morva-stt output exceeds the 65536-byte limit");
}

TEST_F(SidecarRun, AMissingCompanionCannotBeSpawned) {
  SidecarOptions options;
  options.program = root() / "nowhere" / "morva-stt";
  auto out = transcribe(clip(), options);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "spawn " + options.program->string() + ": No such file or directory (os error 2)");
}

TEST_F(SidecarRun, NotesOfTheTranscript) {
  // The notes run is given the folder and not the text, so the transcript has to be there under
  // this name.
  write_text(
      root() / "transcript.md",
      "---\ntitle: \"t\"\n---\n\n**Speaker 1** [00:00:00]\nHello there. More.\n\n**Speaker 2** [00:00:02]\nHi.\n\n");
  auto out = await(run_notes_sidecar(stand_in(), clock_, root(), models()));
  ASSERT_TRUE(out) << out.error();
  // The title is the first sentence of the first remark, not the "t" of the front matter.
  EXPECT_EQ(out->title, "Hello there");
  EXPECT_THAT(out->notes, HasSubstr("2 remarks from 2 speakers"));
}

TEST_F(SidecarRun, NotesFailureGivesTheTrimmedStandardError) {
  plan({{"notes", {{"exitCode", 1}, {"stderr", "no llm\n"}}}});
  auto out = await(run_notes_sidecar(stand_in(), clock_, root(), models()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "morva-stt notes failed: no llm");
}

// The gate is never opened, so the run can end only through its time limit. The manual clock makes
// the 1800 s pass without real waiting.
TEST_F(SidecarRun, ANotesRunPastTheLimitIsKilled) {
  fs::path gate = root() / "gate";
  plan({{"notes", {{"waitFor", gate.string()}}}});
  auto run =
      std::async(std::launch::async, [&] { return await(run_notes_sidecar(stand_in(), clock_, root(), models())); });
  ASSERT_TRUE(testing::wait_for_file(fs::path(gate.string() + ".waiting")));
  // The time limit has to be sleeping on the clock before the clock moves. If the advance came
  // first, the limit would count from the later time and get() below would not return.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(std::chrono::seconds(1800));
  auto out = run.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "morva-stt notes timed out after 1800s");
}

}  // namespace
}  // namespace vorn::transcribe
