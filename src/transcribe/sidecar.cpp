/*
 * Runs the speech companion as a child process and turns its standard output into values that
 * callers can store. Both run functions take the same path: resolve the executable, run it with
 * its output bounded, rule out a failed run and then an unsuccessful exit, and only then parse.
 * Transcription output has to decode as JSON, through the Decode specialisations, before its
 * segments are sorted and its speakers numbered. Notes output has no such condition, since text
 * that is not the expected document becomes the note itself.
 */
#include "src/transcribe/sidecar.h"
#include "src/core/run_on.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/core/child_process.h"
#include "src/core/error.h"
#include "src/core/test_hooks.h"
#include "src/core/text.h"
#include "src/core/timeout.h"
#include "src/storage/transcript.h"

namespace vorn::json {

ReadStatus Decode<transcribe::SidecarSpeaker>::read(Reader& r, transcribe::SidecarSpeaker& out) {
  // Tried as a string first, then as an unsigned 32-bit number; nothing else is a label.
  Value value;
  if (auto read = r.any(value); !read) return read;
  if (value.is_string()) {
    out.label = value.get<std::string>();
    return {};
  }
  // The range is checked on the 64-bit value, before any narrowing: 7 becomes the label "7", while
  // 4294967296 falls through to the error instead of wrapping to 0.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    out.label = std::to_string(value.get<uint64_t>());
    return {};
  }
  return std::unexpected(r.custom("data did not match any variant of untagged enum SidecarSpeaker"));
}

ReadStatus Decode<transcribe::SidecarSegment>::read(Reader& r, transcribe::SidecarSegment& out) {
  return r.record("struct SidecarSegment")
      .required("speaker", out.speaker)
      .required("text", out.text)
      .required("start", out.start)
      .required("end", out.end)
      .read();
}

// The duration is required even though normalising ignores it, so a document without it is
// refused.
ReadStatus Decode<transcribe::SidecarTranscriptResult>::read(Reader& r, transcribe::SidecarTranscriptResult& out) {
  return r.record("struct SidecarTranscriptResult")
      .required("language", out.language)
      .required("durationSeconds", out.duration_seconds)
      .required("segments", out.segments)
      .read();
}

}  // namespace vorn::json

namespace vorn::transcribe {

namespace {

// The excerpt of unreadable output that an error shows.
constexpr std::size_t kExcerptCharacters = 200;

// The key under which IEEE 754 total order is plain integer order (-0.0 before 0.0, NaNs at
// the ends by sign).
int64_t total_order_key(double value) {
  // For a negative value the arithmetic shift gives all ones and the unsigned shift clears the top
  // one, so the XOR flips every bit but the sign and larger magnitudes sort lower. -0.0 becomes
  // -1, just below the 0 of 0.0. Non-negative values are XORed with 0 and stay as they are.
  auto bits = std::bit_cast<int64_t>(value);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// Counts decoded characters, not bytes, so the cut never lands inside one: "héé" with a count of 2
// gives "hé", three bytes. Shorter text comes back whole.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    std::size_t length = 1;
    decode_utf8_at(text, i, length);
    i += length;
  }
  return std::string(text.substr(0, i));
}

std::string trimmed_lossy(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  return std::string(trim_unicode_whitespace(text));
}

// The companion named by the options, else by the test hook, else the one beside the
// executable.
Result<fs::path> companion(const SidecarOptions& options) {
  if (options.program) return *options.program;
  if (auto named = test_hook(kTestCompanion)) return fs::path(*named);
  return sidecar_exe_path();
}

// `limit` serves only the message and has to be the one the child was run with. kWait leaves the
// switch to reach the return at the end, so every path yields a text.
std::string child_failure(const ChildError& error, const fs::path& program, std::string_view mode, std::size_t limit) {
  switch (error.kind) {
    case ChildError::Kind::kSpawn:
      return fmt::format("spawn {}: {}", program.string(), error.message);
    case ChildError::Kind::kOutputLimit:
      return fmt::format("{} output exceeds the {}-byte limit", mode, limit);
    case ChildError::Kind::kWait:
      break;
  }
  return fmt::format("wait for {}: {}", program.string(), error.message);
}

}  // namespace

// The link names the running binary, so the result depends neither on the working directory nor on
// how the program was called. Whether the companion exists there is not checked here.
Result<fs::path> sidecar_exe_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("current_exe: {}", error_message(ec)));
  fs::path folder = exe.parent_path();
  if (folder.empty()) return fail("no parent dir for current_exe");
  return folder / kCompanionName;
}

NormalizedTranscript normalize_sidecar_result(const SidecarTranscriptResult& result) {
  std::vector<const SidecarSegment*> sorted;
  sorted.reserve(result.segments.size());
  for (const auto& segment : result.segments) sorted.push_back(&segment);
  // Comparing keys rather than doubles keeps the ordering strict even when a time is NaN, which
  // plain `<` would not, and the sort requires that. Pointers are sorted, so the caller's segments
  // are neither copied nor reordered.
  std::stable_sort(sorted.begin(), sorted.end(), [](const SidecarSegment* a, const SidecarSegment* b) {
    int64_t as = total_order_key(a->start), bs = total_order_key(b->start);
    if (as != bs) return as < bs;
    return total_order_key(a->end) < total_order_key(b->end);
  });

  NormalizedTranscript out;
  out.language = result.language;
  std::map<std::string, uint32_t> numbers;
  for (const SidecarSegment* segment : sorted) {
    // The size is taken before the insertion, so a new label gets the next free number and a known
    // one keeps its own. Labels "B", "A", "B" in time order give 0, 1, 0, shown as "Speaker 1" and
    // "Speaker 2".
    auto [it, added] = numbers.try_emplace(segment->speaker.label, static_cast<uint32_t>(numbers.size()));
    out.segments.push_back(storage::Segment{it->second, segment->text, segment->start, segment->end});
  }
  // Only the number of labels matters here: the map iterates in label order, which need not be the
  // order of the numbers.
  for (uint32_t i = 0; i < numbers.size(); ++i) {
    out.participants.push_back(storage::Participant{i, fmt::format("Speaker {}", i + 1)});
  }
  return out;
}

Result<NormalizedTranscript> parse_transcription_output(std::string_view stdout_bytes) {
  auto document = json::decode<SidecarTranscriptResult>(stdout_bytes);
  if (!document) {
    // The bytes are made valid UTF-8 before the cut, as broken encoding may be the very reason the
    // parse failed.
    return fail(fmt::format("parse transcript json: {} (stdout: {})", document.error(),
                            first_characters(utf8_lossy(stdout_bytes), kExcerptCharacters)));
  }
  return normalize_sidecar_result(*document);
}

NotesOutcome parse_notes_output(std::string_view stdout_bytes) {
  struct NotesJson {
    std::string title;
    std::string notes;
  };
  std::string text = trimmed_lossy(stdout_bytes);
  NotesJson doc;
  json::Reader reader(text, json::Reader::Positions::kOmit);
  auto read = reader.record("struct NotesJson").defaulted("title", doc.title).required("notes", doc.notes).read();
  // The document must also be all there is: `{"notes":"Hi"} bye` is kept whole as the note. Fields
  // already read into `doc` are then ignored, and `text`, which the reader works on, is moved only
  // after its last use.
  if (!read || !reader.end()) return NotesOutcome{std::move(text), std::nullopt};
  NotesOutcome outcome{std::string(trim_unicode_whitespace(doc.notes)), std::nullopt};
  // A title of blanks counts as none: `{"title":" ","notes":" Hi "}` gives the note "Hi" and no
  // title.
  std::string_view title = trim_unicode_whitespace(doc.title);
  if (!title.empty()) outcome.title = std::string(title);
  return outcome;
}

// The parameters are taken by value so that the coroutine's frame owns them while it is suspended;
// the caller's own objects may be gone by then.
asio::awaitable<Result<NormalizedTranscript>> run_speech_sidecar(SidecarOptions options, fs::path audio,
                                                                 fs::path models) {
  auto program = companion(options);
  if (!program) co_return fail(program.error());
  std::vector<std::string> args = {"--audio", audio.string(), "--models", models.string(), "--format", "json"};
  auto run = co_await run_child(*program, args, options.output_limit);
  if (!run) co_return fail(child_failure(run.error(), *program, "morva-stt", options.output_limit));
  // The exit status is checked before the output is parsed, so a failed run reports its standard
  // error and not a misleading parse error.
  if (!run->success()) co_return fail(fmt::format("morva-stt failed: {}", trimmed_lossy(run->err)));
  co_return parse_transcription_output(run->out);
}

// `clock` is the one parameter held by reference, so it must outlive the run.
asio::awaitable<Result<NotesOutcome>> run_notes_sidecar(SidecarOptions options, Clock& clock, fs::path recording_folder,
                                                        fs::path models) {
  auto program = companion(options);
  if (!program) co_return fail(program.error());
  std::vector<std::string> args = {"notes", "--transcript", (recording_folder / storage::kTranscriptFile).string(),
                                   "--models", models.string()};
  // The race between the run and the limit runs on a strand of its own, like every parallel
  // group of the program; losing it kills the child.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run =
      co_await run_on(strand, within(clock, options.notes_time_limit, run_child(*program, args, options.output_limit)));
  // The result has two layers: an empty outer one means the time limit won, an inner error means
  // the child could not be run properly. The outer must be tested first, since the checks below
  // dereference it.
  if (!run) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.notes_time_limit).count();
    co_return fail(fmt::format("morva-stt notes timed out after {}s", seconds));
  }
  if (!*run) co_return fail(child_failure(run->error(), *program, "morva-stt notes", options.output_limit));
  if (!(*run)->success()) co_return fail(fmt::format("morva-stt notes failed: {}", trimmed_lossy((*run)->err)));
  // From here the run cannot fail: a successful exit with no output gives an empty note.
  co_return parse_notes_output((*run)->out);
}

}  // namespace vorn::transcribe
