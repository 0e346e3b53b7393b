// The real speech companion, run as the program runs it, over tiny hand-wired models whose
// answers are known: a loud stretch says "hello from the tiny test model", sound near 300 Hz
// is one speaker and sound near 2000 Hz another, and the notes model writes a fixed title
// and note.
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "tests/companion/companion_fixture.h"

namespace vorn::companion_test {
namespace {

constexpr double kTimeSlack = 0.2;
const std::string kWords = "hello from the tiny test model";

struct Turn {
  std::string speaker;
  double start;
  double end;
};

void expect_segments(const Outcome& r, const std::vector<Turn>& want, const std::string& what) {
  ASSERT_EQ(r.exit_code, 0) << what << ": " << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc.at("language"), "und") << what;
  const auto got = segments_of(doc);
  ASSERT_EQ(got.size(), want.size()) << what << ": " << r.out;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].speaker, want[i].speaker) << what << " segment " << i;
    EXPECT_EQ(got[i].text, kWords) << what << " segment " << i;
    EXPECT_NEAR(got[i].start, want[i].start, kTimeSlack) << what << " segment " << i;
    EXPECT_NEAR(got[i].end, want[i].end, kTimeSlack) << what << " segment " << i;
  }
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Standard error of a failed run: one sentence of ours, a clean exit code, no signal.
void expect_failure(const Outcome& r, const std::string& message) {
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("morva-stt: " + message)) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// Speakers take turns: 300 Hz, 2000 Hz, 300 Hz, 2000 Hz, 1.5 s each after 0.7 s of silence.
TEST_F(Companion, TwoAlternatingVoicesAreTwoSpeakersInBothForms) {
  shell(
      "sox -n -r 44100 -c 1 -b 16 gap.wav trim 0 0.7 && sox -n -r 44100 -c 1 -b 16 low.wav synth 1.5 sine 300 vol 0.5"
      " && sox -n -r 44100 -c 1 -b 16 high.wav synth 1.5 sine 2000 vol 0.5"
      " && sox gap.wav low.wav gap.wav high.wav gap.wav low.wav gap.wav high.wav gap.wav voices.wav");
  const auto [recorder, mono] = as_mp3s("voices.wav");
  const std::vector<Turn> want{{"0", 0.7, 2.2}, {"1", 2.9, 4.4}, {"0", 5.1, 6.6}, {"1", 7.3, 8.8}};
  const Outcome a = transcribe(recorder, tiny_models());
  const Outcome b = transcribe(mono, tiny_models());
  expect_segments(a, want, "44.1 kHz stereo");
  expect_segments(b, want, "16 kHz mono");
  EXPECT_NEAR(nlohmann::json::parse(a.out).at("durationSeconds").get<double>(), 9.5, 0.05);
}

// A recording is worked on in windows (here of 9.5 s, each cut at the one pause of its second
// half: after the second and the fourth turn), and each window's speakers are known again in
// the next by their voices: the middle window, which starts with the high voice, numbers its
// own speakers the other way round.
TEST_F(Companion, SpeakersAreKnownAgainInTheNextWindow) {
  shell(
      "sox -n -r 44100 -c 1 -b 16 gap.wav trim 0 0.7 && sox -n -r 44100 -c 1 -b 16 low.wav synth 3 sine 300 vol 0.5"
      " && sox -n -r 44100 -c 1 -b 16 high.wav synth 3 sine 2000 vol 0.5"
      " && sox gap.wav low.wav gap.wav high.wav gap.wav high.wav gap.wav low.wav gap.wav low.wav gap.wav high.wav "
      "gap.wav"
      " voices.wav");
  const auto [recorder, mono] = as_mp3s("voices.wav");
  const std::vector<Turn> want{{"0", 0.7, 3.7},   {"1", 4.4, 7.4},   {"1", 8.1, 11.1},
                               {"0", 11.8, 14.8}, {"0", 15.5, 18.5}, {"1", 19.2, 22.2}};
  const Outcome a = transcribe(recorder, tiny_models(), {"--window", "9.5", "--timings"});
  EXPECT_NE(a.err.find("3 windows"), std::string::npos) << a.err;
  expect_segments(a, want, "44.1 kHz stereo in windows");
  expect_segments(transcribe(mono, tiny_models(), {"--window", "9.5"}), want, "16 kHz mono in windows");
  expect_segments(transcribe(recorder, tiny_models()), want, "44.1 kHz stereo whole");
}

// One talker, two stretches of speech with silence around them.
TEST_F(Companion, SpeechBetweenSilencesIsOneSpeakersTwoTurns) {
  shell(
      "sox -n -r 44100 -c 1 -b 16 s1.wav trim 0 1.0 && sox -n -r 44100 -c 1 -b 16 s15.wav trim 0 1.5"
      " && sox -n -r 44100 -c 1 -b 16 a.wav synth 1.5 sine 300 vol 0.5"
      " && sox -n -r 44100 -c 1 -b 16 b.wav synth 1.0 sine 300 vol 0.5"
      " && sox s1.wav a.wav s15.wav b.wav s1.wav speech.wav");
  const auto [recorder, mono] = as_mp3s("speech.wav");
  const std::vector<Turn> want{{"0", 1.0, 2.5}, {"0", 4.0, 5.0}};
  expect_segments(transcribe(recorder, tiny_models()), want, "44.1 kHz stereo");
  expect_segments(transcribe(mono, tiny_models()), want, "16 kHz mono");
}

TEST_F(Companion, SilenceGivesNoSegments) {
  shell("sox -n -r 44100 -c 1 -b 16 silence.wav trim 0 3");
  const auto [recorder, mono] = as_mp3s("silence.wav");
  for (const fs::path& mp3 : {recorder, mono}) {
    const Outcome r = transcribe(mp3, tiny_models());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_TRUE(doc.at("segments").empty()) << r.out;
    EXPECT_NEAR(doc.at("durationSeconds").get<double>(), 3.0, 0.05);
  }
}

// A turn of 70 s is cut at its short pauses (at 20 s and 45 s), not in the middle of a word.
TEST_F(Companion, LongTurnIsCutAtItsPauses) {
  shell(
      "sox -n -r 44100 -c 1 -b 16 p.wav trim 0 0.15 && sox -n -r 44100 -c 1 -b 16 t20.wav synth 20 sine 300 vol 0.5"
      " && sox -n -r 44100 -c 1 -b 16 t25.wav synth 25 sine 300 vol 0.5"
      " && sox -n -r 44100 -c 1 -b 16 e.wav trim 0 0.5"
      " && sox t20.wav p.wav t25.wav p.wav t25.wav e.wav long.wav");
  const auto [recorder, mono] = as_mp3s("long.wav");
  expect_segments(transcribe(recorder, tiny_models()), {{"0", 0.0, 20.07}, {"0", 20.07, 45.22}, {"0", 45.22, 70.3}},
                  "44.1 kHz stereo");
}

// With --debug the library prints each configuration it received: every field we set reads
// back as set, so the declarations match the library's layout.
TEST_F(Companion, LibraryReadsTheConfigurationsAsSet) {
  shell("sox -n -r 16000 -c 1 -b 16 tone.wav synth 1.5 sine 300 vol 0.5 && lame --quiet tone.wav tone.mp3");
  const Outcome r = transcribe(dir() / "tone.mp3", tiny_models(), {"--debug"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string asr = (tiny_models() / "windows/parakeet-tdt-0.6b-v3/v1").string();
  const std::string dia = (tiny_models() / "windows/speaker-diarization/v1").string();
  for (const std::string& part : {
           fmt::format("feat_config=FeatureExtractorConfig(sampling_rate=16000, feature_dim=80,"),
           fmt::format("transducer=OfflineTransducerModelConfig(encoder_filename=\"{0}/encoder.int8.onnx\", "
                       "decoder_filename=\"{0}/decoder.int8.onnx\", joiner_filename=\"{0}/joiner.int8.onnx\")",
                       asr),
           fmt::format("tokens=\"{}/tokens.txt\", num_threads=2, debug=True, provider=\"cpu\", "
                       "model_type=\"nemo_transducer\"",
                       asr),
           fmt::format("pyannote=OfflineSpeakerSegmentationPyannoteModelConfig(model=\"{}/sherpa-onnx-pyannote-"
                       "segmentation-3-0/model.int8.onnx\", window_shift_ratio=0.5), num_threads=2, debug=True, "
                       "provider=\"cpu\")",
                       dia),
           fmt::format("embedding=SpeakerEmbeddingExtractorConfig(model=\"{}/3dspeaker_speech_eres2net_base_sv_zh-cn_"
                       "3dspeaker_16k.onnx\", num_threads=2, debug=True, provider=\"cpu\")",
                       dia),
           std::string("clustering=FastClusteringConfig(num_clusters=-1, threshold=0.5, compute_confidence=False), "
                       "min_duration_on=0.2, min_duration_off=0.3)"),
       })
    EXPECT_NE(r.err.find(part), std::string::npos) << part;
  // The speaker embedding of its own, which knows the speakers of one window in the next.
  const std::regex embedding(fmt::format(
      "GetSpeakerEmbeddingExtractorConfig:[0-9]+ SpeakerEmbeddingExtractorConfig\\(model=\"{}/3dspeaker_speech_"
      "eres2net_base_sv_zh-cn_3dspeaker_16k\\.onnx\", num_threads=2, debug=True, provider=\"cpu\"\\)",
      dia));
  EXPECT_TRUE(std::regex_search(r.err, embedding)) << r.err;
}

// Without --debug nothing of the libraries reaches standard error: the system shows a failed
// run's standard error whole.
TEST_F(Companion, QuietInUse) {
  shell("sox -n -r 16000 -c 1 -b 16 tone.wav synth 1.5 sine 300 vol 0.5 && lame --quiet tone.wav tone.mp3");
  const Outcome r = transcribe(dir() / "tone.mp3", tiny_models());
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

const std::string kTranscript =
    "---\ntitle: Planning\n---\n**Speaker 1** (00:00:01): We ship on Friday.\n"
    "**Speaker 2** (00:00:05): Who writes the release note?\n";

void expect_tiny_notes(const Outcome& r) {
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc.at("title"), "Tiny meeting");
  EXPECT_EQ(doc.at("notes"), "- Decided: ship the tiny model.");
}

TEST_F(Companion, NotesOfATranscript) {
  write_file(dir() / "transcript.md", kTranscript);
  expect_tiny_notes(notes(dir() / "transcript.md", tiny_models()));
}

// Far longer than the tiny model's context of 2,048 tokens: written in parts, then as a whole.
TEST_F(Companion, NotesOfATranscriptLongerThanTheContext) {
  std::string text = "---\ntitle: Long\n---\n";
  for (int i = 0; i < 120; ++i)
    text += fmt::format("**Speaker {}** (00:{:02}:{:02}): Item number {} of the plan is still open.\n", i % 2 + 1,
                        i / 60, i % 60, i);
  write_file(dir() / "transcript.md", text);
  expect_tiny_notes(notes(dir() / "transcript.md", tiny_models()));
}

// The run watches its own clock: with no time left it asks the model for nothing and says so
// (the system would kill it at 1,800 s and keep nothing).
TEST_F(Companion, NotesOutOfTimeSaySo) {
  write_file(dir() / "transcript.md", kTranscript);
  expect_failure(run_program(program(), {"notes", "--transcript", (dir() / "transcript.md").string(), "--models",
                                         tiny_models().string(), "--budget", "0"}),
                 "the notes model wrote nothing within 0 s");
}

// Notes mode never loads the speech runtime.
TEST_F(Companion, NotesModeLeavesTheSpeechRuntimeAlone) {
  write_file(dir() / "transcript.md", kTranscript);
  const Outcome r = run_program(program(),
                                {"notes", "--transcript", (dir() / "transcript.md").string(), "--models",
                                 tiny_models().string(), "--threads", "2"},
                                {"LD_DEBUG=files"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("libllama"), std::string::npos);
  EXPECT_EQ(r.err.find("onnxruntime"), std::string::npos);
  EXPECT_EQ(r.err.find("sherpa"), std::string::npos);
}

struct ModelFault {
  std::string name;
  std::string file;     // under the models folder
  std::string damage;   // "remove", "cut", "text", or a file to copy over it
  std::string message;  // after "{models}/{file} "
};

class CompanionModelFault : public Companion, public ::testing::WithParamInterface<ModelFault> {};

const std::string kAsr = "windows/parakeet-tdt-0.6b-v3/v1/";
const std::string kDia = "windows/speaker-diarization/v1/";
const std::string kLlm = "llm/gemma-3-1b-it-qat-4bit/gemma-3-1b-it-qat-Q4_0.gguf";

TEST_P(CompanionModelFault, NamesTheFile) {
  const ModelFault& f = GetParam();
  const fs::path models = own_models();
  const fs::path target = models / f.file;
  if (f.damage == "remove") fs::remove(target);
  if (f.damage == "cut") fs::resize_file(target, fs::file_size(target) / 2);
  if (f.damage == "text") write_file(target, "this is no model\n");
  if (f.damage.find('/') != std::string::npos)
    fs::copy_file(models / f.damage, target, fs::copy_options::overwrite_existing);
  shell("sox -n -r 16000 -c 1 -b 16 tone.wav synth 1.5 sine 300 vol 0.5 && lame --quiet tone.wav tone.mp3");
  write_file(dir() / "transcript.md", kTranscript);
  const Outcome r = f.file == kLlm ? notes(dir() / "transcript.md", models) : transcribe(dir() / "tone.mp3", models);
  const std::string kind = f.file == kLlm ? "notes" : "speech";
  if (f.message.starts_with("!"))
    expect_failure(r, f.message.substr(1) + models.string());
  else
    expect_failure(r, kind + " model file " + target.string() + " " + f.message);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CompanionModelFault,
    ::testing::Values(ModelFault{"EncoderMissing", kAsr + "encoder.int8.onnx", "remove", "is missing"},
                      ModelFault{"JoinerCut", kAsr + "joiner.int8.onnx", "cut", "is damaged: cut short"},
                      ModelFault{"SegmentationText", kDia + "sherpa-onnx-pyannote-segmentation-3-0/model.int8.onnx",
                                 "text", "is damaged: not an ONNX model"},
                      ModelFault{"EmbeddingMissing",
                                 kDia + "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx", "remove",
                                 "is missing"},
                      ModelFault{"TokensText", kAsr + "tokens.txt", "text", "is damaged: line 1 is not \"symbol id\""},
                      // A whole model of another kind: refused by the library, which names no file.
                      ModelFault{"JoinerOfAnotherKind", kAsr + "joiner.int8.onnx", kAsr + "decoder.int8.onnx",
                                 "!the speech recogniser failed with its models in "},
                      ModelFault{"SegmentationOfAnotherKind",
                                 kDia + "sherpa-onnx-pyannote-segmentation-3-0/model.int8.onnx",
                                 kDia + "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx",
                                 "!the library ended the program while loading the speaker models "},
                      ModelFault{"NotesMissing", kLlm, "remove", "is missing"},
                      ModelFault{"NotesText", kLlm, "text", "is damaged: not a GGUF model"},
                      ModelFault{"NotesCut", kLlm, "cut", "cannot be loaded (the library said: "}),
    [](const auto& info) { return info.param.name; });

// A window that fails ends the run while most of the recording is still to be read: the
// decoder, a few blocks ahead of the reader on a thread of its own, is stopped where it waits
// (a decoder left waiting would hold the run until the test's time runs out).
TEST_F(Companion, FailureInAnEarlyWindowEndsTheRun) {
  const fs::path models = own_models();
  fs::copy_file(models / kAsr / "decoder.int8.onnx", models / kAsr / "joiner.int8.onnx",
                fs::copy_options::overwrite_existing);
  shell("sox -n -r 44100 -c 2 -b 16 long.wav synth 30 sine 300 vol 0.5 && lame --quiet -b 128 long.wav long.mp3");
  expect_failure(transcribe(dir() / "long.mp3", models, {"--window", "2"}),
                 "the speech recogniser failed with its models in " + (models / kAsr).parent_path().string());
}

TEST_F(Companion, AudioThatIsNoMp3IsNamed) {
  write_file(dir() / "notes.mp3", std::string(20000, 'x'));
  expect_failure(transcribe(dir() / "notes.mp3", tiny_models()),
                 "cannot decode audio " + (dir() / "notes.mp3").string() + ": ");
  expect_failure(transcribe(dir() / "gone.mp3", tiny_models()),
                 "cannot read audio " + (dir() / "gone.mp3").string() + ": No such file or directory");
}

TEST_F(Companion, MissingTranscriptIsNamed) {
  expect_failure(notes(dir() / "transcript.md", tiny_models()),
                 "cannot read transcript " + (dir() / "transcript.md").string());
}

// The companion beside a speech runtime of another release, or beside none.
class CompanionRuntime : public Companion {
 protected:
  fs::path install(bool other_runtime) {
    const fs::path bin = dir() / "bin";
    fs::create_directories(bin);
    fs::copy_file(program(), bin / "morva-stt");
    for (const auto& entry : fs::directory_iterator(VORN_BUILD_DIR)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("libllama") || name.starts_with("libggml")) fs::create_symlink(entry.path(), bin / name);
    }
    if (other_runtime)
      fs::copy_file(fs::path(VORN_BUILD_DIR) / "tests/other-speech-runtime/libsherpa-onnx-c-api.so",
                    bin / "libsherpa-onnx-c-api.so");
    return bin / "morva-stt";
  }
};

TEST_F(CompanionRuntime, AnotherReleaseIsRefused) {
  const fs::path companion = install(true);
  shell("sox -n -r 16000 -c 1 -b 16 tone.wav synth 1.5 sine 300 vol 0.5 && lame --quiet tone.wav tone.mp3");
  expect_failure(run_program(companion, {"--audio", (dir() / "tone.mp3").string(), "--models", tiny_models().string(),
                                         "--format", "json"}),
                 "speech runtime 1.13.4 found, this companion needs 2.0.3");
}

TEST_F(CompanionRuntime, MissingRuntimeIsSaid) {
  const fs::path companion = install(false);
  shell("sox -n -r 16000 -c 1 -b 16 tone.wav synth 1.5 sine 300 vol 0.5 && lame --quiet tone.wav tone.mp3");
  expect_failure(run_program(companion, {"--audio", (dir() / "tone.mp3").string(), "--models", tiny_models().string(),
                                         "--format", "json"}),
                 "speech runtime not found: ");
  // Notes mode does not need it.
  write_file(dir() / "transcript.md", kTranscript);
  expect_tiny_notes(run_program(companion, {"notes", "--transcript", (dir() / "transcript.md").string(), "--models",
                                            tiny_models().string(), "--threads", "2"}));
}

TEST_F(Companion, BadCommandLineSaysHow) {
  const Outcome r = run_program(program(), {"--audio"});
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_TRUE(r.err.starts_with("morva-stt: ")) << r.err;
  EXPECT_NE(r.err.find("usage: morva-stt --audio FILE --models DIR --format json"), std::string::npos);
}

}  // namespace
}  // namespace vorn::companion_test
