// The front matter of the note and of "transcript.md" as YAML parsers read it: every title
// (and date and participant label) comes back as it is stored, after the notes run wrote it
// and after renames, for the titles that YAML's double-quoted scalars cannot hold raw. Read
// by PyYAML's own parser and by libyaml, the two that python3-yaml ships.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "src/core/child_process.h"
#include "src/storage/front_matter.h"
#include "src/storage/records.h"
#include "src/storage/transcript.h"
#include "src/vault/basename.h"
#include "src/vault/library_commands.h"
#include "src/vault/notes.h"
#include "tests/unit/vault/vault_fixture.h"

namespace vorn::vault {
namespace {

namespace fs = std::filesystem;
using testing::meta_of;
using testing::read_text;
using testing::write_text;

constexpr const char* kId = "2024-05-01T10-30-00Z";
constexpr const char* kCreated = "2024-05-01T10:30:00Z";

// Prints, for each file and each of the two parsers, its front block as YAML reads it:
// {"title", "date", "participants"}, or {"error"} when the parser refuses it.
constexpr const char* kReader = R"(
import json, sys, yaml
for path in sys.argv[1:]:
    text = open(path, encoding='utf-8').read()
    block = text[4:text.index('\n---\n', 4)] if text.startswith('---\n') else ''
    out = {}
    for name, loader in (('python', yaml.SafeLoader), ('libyaml', yaml.CSafeLoader)):
        try:
            data = yaml.load(block, Loader=loader)
            out[name] = {k: data.get(k) for k in ('title', 'date', 'participants')}
        except Exception as e:
            out[name] = {'error': str(e)}
    print(json.dumps(out))
)";

struct Read {
  nlohmann::json python;
  nlohmann::json libyaml;
};

// What both parsers read from each file, in order.
std::vector<Read> yaml_read(const std::vector<fs::path>& files) {
  std::vector<std::string> args{"-c", kReader};
  for (const auto& file : files) args.push_back(file.string());
  auto run = run_child_blocking("/usr/bin/python3", args, 1 << 20, std::chrono::seconds(60));
  std::vector<Read> reads;
  if (!run || !*run || !(*run)->success()) {
    ADD_FAILURE() << "python3 with yaml (scripts/install-deps installs python3-yaml): "
                  << (run && *run ? (*run)->err : std::string("did not run"));
    return reads;
  }
  std::string_view out = (*run)->out;
  while (!out.empty()) {
    std::size_t lf = out.find('\n');
    auto line = nlohmann::json::parse(out.substr(0, lf));
    reads.push_back({line["python"], line["libyaml"]});
    if (lf == std::string_view::npos) break;
    out.remove_prefix(lf + 1);
  }
  return reads;
}

struct Title {
  const char* name;
  std::string text;
};
void PrintTo(const Title& title, std::ostream* out) { *out << title.name; }

// The titles a notes run may propose or a user may type; the rename trims its titles, so
// none starts or ends with white space.
const std::vector<Title>& titles() {
  static const std::vector<Title> table = {
      {"plain", "Weekly sync"},
      {"line feed", "line one\nline two"},
      {"two line feeds", "a\n\nb"},
      {"carriage return", "a\r\nb"},
      {"tab", "a\tb"},
      {"U+0001", std::string("a\x01"
                             "b")},
      {"NUL", std::string("a\0b", 3)},
      {"DEL",
       "a\x7f"
       "b"},
      {"U+0085", "a\u0085b"},
      {"U+2028", "a\u2028b"},
      {"U+2029", "a\u2029b"},
      {"quotes", "Q3 \"plan\" 'x'"},
      {"backslash", "a\\b \\n \\\""},
      {"emoji", "Sync \U0001F680 café"},
      {"markers", "---"},
      {"marker line", "a\n---\nb"},
      {"colon and hash", "key: value # not a comment"},
  };
  return table;
}

class FrontMatterYaml : public testing::VaultTest {
 protected:
  // The recording as the notes run leaves it: its record, its attachment and its note
  // under the title's basename, and its transcript.
  void SetUp() override {
    meta = meta_of(kId, kCreated);
    meta.participants = {{0, "Ann \"A\" \\ B"}, {1, "Bob\u2028Lee"}};
  }
  void write_all(const std::string& title) {
    meta.title = title;
    const std::string base = note_basename(kCreated, title, kId);
    meta.audio_file = base + ".mp3";
    folder = add(meta);
    write_text(vault() / "Attachments" / (base + ".mp3"), "audio");
    ASSERT_TRUE(write_vault_note(store, base, meta, base + ".mp3", "notes"));
    write_transcript();
  }
  // The transcript rendered again from the record, as an appended clip renders it.
  void write_transcript() {
    auto stored = storage::read_recording_meta(folder);
    ASSERT_TRUE(stored) << stored.error();
    std::vector<storage::Segment> segments{{0, "Hello", 0, 1}, {1, "Hi", 1, 2}};
    ASSERT_TRUE(storage::write_transcript_file(folder, storage::render_transcript_markdown(*stored, segments)));
  }
  std::optional<fs::path> note() {
    auto found = find_vault_note(store, kId);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::nullopt;
  }
  // Both files read back by both parsers to `title`, the stored date and the labels.
  void expect_read_back(const std::string& title, const std::string& when) {
    auto path = note();
    ASSERT_TRUE(path) << when << ": the note is no longer found by its id";
    auto reads = yaml_read({*path, folder / "transcript.md"});
    ASSERT_EQ(reads.size(), 2u);
    nlohmann::json labels = nlohmann::json::array({meta.participants[0].label, meta.participants[1].label});
    for (std::size_t i = 0; i < 2; ++i) {
      for (const auto* parsed : {&reads[i].python, &reads[i].libyaml}) {
        const char* file = i == 0 ? "note" : "transcript.md";
        ASSERT_FALSE(parsed->contains("error")) << when << ", " << file << ": " << (*parsed)["error"];
        EXPECT_EQ((*parsed)["title"], title) << when << ", " << file;
        EXPECT_EQ((*parsed)["date"], kCreated) << when << ", " << file;
        EXPECT_EQ((*parsed)["participants"], labels) << when << ", " << file;
      }
    }
    // And this program's own reader of the front matter reads the same title.
    // The split's views point into the text, which must outlive them.
    const std::string text = read_text(*path);
    auto front = split_front_matter(text);
    ASSERT_TRUE(front);
    std::size_t at = front->block.find("\ntitle: ");
    ASSERT_NE(at, std::string_view::npos);
    EXPECT_EQ(storage::front_scalar(front->block, at + 8), title) << when;
  }

  storage::RecordingMeta meta;
  fs::path folder;
};

class EachTitle : public FrontMatterYaml, public ::testing::WithParamInterface<Title> {};

TEST_P(EachTitle, ReadsBackAfterTheNotesRunAndAfterTwoRenames) {
  const Title& t = GetParam();
  write_all(t.text);
  expect_read_back(t.text, "as written");
  for (std::string prefix : {"R1 ", "R2 "}) {
    const std::string renamed = prefix + t.text;
    auto done = rename_local_recording(store, kId, renamed);
    ASSERT_TRUE(done) << done.error();
    write_transcript();
    expect_read_back(renamed, "after renaming to " + prefix);
  }
}

INSTANTIATE_TEST_SUITE_P(Titles, EachTitle, ::testing::ValuesIn(titles()), [](const auto& info) {
  std::string name;
  for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// A title that needs no escape is written as before, byte for byte.
TEST_F(FrontMatterYaml, ATitleWithoutAnEscapeIsWrittenAsBefore) {
  write_all("Q3 \"plan\" \\ caf\u00e9 \U0001F680");
  EXPECT_NE(read_text(*note()).find("\ntitle: \"Q3 \\\"plan\\\" \\\\ caf\u00e9 \U0001F680\"\n"), std::string::npos);
}

// Notes an older writer left with a raw line break in the title: the first as it wrote
// them, the second after a rename replaced only the title's first line.
TEST_F(FrontMatterYaml, ARenameRepairsANoteThatATwoLineTitleBroke) {
  for (std::string broken : {"title: \"line one\nline two\"", "title: \"Fixed title\"\nline two\""}) {
    SCOPED_TRACE(broken);
    write_all("Weekly sync");
    auto path = note();
    ASSERT_TRUE(path);
    std::string text = read_text(*path);
    std::size_t at = text.find("title: \"Weekly sync\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string("title: \"Weekly sync\"").size(), broken);
    write_text(*path, text);

    ASSERT_TRUE(rename_local_recording(store, kId, "Repaired"));
    write_transcript();
    expect_read_back("Repaired", "after the repair");
    std::string repaired = read_text(*note());
    EXPECT_EQ(repaired.find("line two"), std::string::npos) << repaired;
    EXPECT_NE(repaired.find("\ntitle: \"Repaired\"\ndate: "), std::string::npos) << repaired;
    fs::remove(*note());
    fs::remove_all(vault() / "Attachments");
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace vorn::vault
