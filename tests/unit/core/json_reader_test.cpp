// The strict reader's texts and positions, on a record shaped like the stored ones.
#include <gtest/gtest.h>

#include <array>

#include "src/core/json.h"
#include "tests/support/case_name.h"

namespace vorn::json {
namespace {

// The values index the name list in the decoder below, so a state added or moved here must be
// added or moved there in the same position.
enum class State { kRecording, kDone };

// One element of the segments list. Its three fields have different types, so number and string
// faults can be provoked inside a nested record, where the column must still count from the start
// of the whole text.
struct Seg {
  uint32_t speaker = 0;
  std::string text;
  double start = 0;
};

// The record the table tests decode. It has one field for each way of being present: id must be
// there, duration may be missing or null, and the other three keep the initial values given here
// when their key is missing.
struct Meta {
  std::string id;
  std::optional<uint64_t> duration;
  std::vector<Seg> segments;
  bool flag = false;
  State state = State::kRecording;
};

}  // namespace

template <>
struct Decode<State> {
  // Turns a name into a State by its position in the list: "done" is found at index 1, which casts
  // to kDone.
  static ReadStatus read(Reader& r, State& out) {
    static constexpr std::array<std::string_view, 2> kNames = {"recording", "done"};
    std::size_t index = 0;
    auto read = r.variant(index, kNames);
    // The cast is made only after a successful read, so an unknown name leaves the caller's state
    // as it was and an index that was never set is not used.
    if (read) out = static_cast<State>(index);
    return read;
  }
};

template <>
struct Decode<Seg> {
  // Each field is bound by reference and filled when the final read runs. All three are required,
  // so a segment without text fails even though the struct has an initial value for it.
  static ReadStatus read(Reader& r, Seg& s) {
    return r.record("struct Seg")
        .required("speaker", s.speaker)
        .required("text", s.text)
        .required("start", s.start)
        .read();
  }
};

template <>
struct Decode<Meta> {
  // The order of the calls is part of the format. A record may also come as an array, and then the
  // first element goes to id, the second to duration and so on, so moving a line changes which
  // array texts read.
  static ReadStatus read(Reader& r, Meta& m) {
    return r.record("struct Meta")
        .required("id", m.id)
        .optional("durationSeconds", m.duration)
        .defaulted("segments", m.segments)
        .defaulted("flag", m.flag)
        .defaulted("state", m.state)
        .read();
  }
};

namespace {

// One input and its outcome. The whole message is compared, position included, so a change to the
// wording or to the column count shows up here.
struct Case {
  std::string text;
  std::string message;  // empty: reads
};

// Carries the table below into the one test body that decodes each text as a Meta.
class MetaFromText : public testing::TestWithParam<Case> {};

TEST_P(MetaFromText, FailsWithTheReadersText) {
  auto read = decode<Meta>(GetParam().text);
  if (GetParam().message.empty()) {
    // The streamed error is evaluated only when the expectation fails, which is when there is an
    // error to ask for.
    EXPECT_TRUE(read.has_value()) << read.error();
  } else {
    // This must be an ASSERT: the next line asks for the error, which a successful read does not
    // hold.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), GetParam().message);
  }
}

// Columns count from 1 and name the last character consumed. In {"id": 5} the 5 is the eighth
// character, hence column 8; a string is reported at its closing quote, and a missing field at the
// brace that ends its record. A map or sequence of the wrong type is reported before its bracket
// is consumed, so {"id":{}} gives column 6, the colon. 18446744073709551616 is one more than a u64
// holds, so it is read as floating point and fails by type, not by value. In the array form, ["a",
// null] reads because the missing fields after duration have defaults.
INSTANTIATE_TEST_SUITE_P(
    Table, MetaFromText,
    testing::Values(Case{R"({"id": 5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
                    Case{R"({"title":"x"})", "missing field `id` at line 1 column 13"},
                    Case{R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
                    Case{"{\n  \"id\": \"a\",\n  \"durationSeconds\": -1\n}",
                         "invalid value: integer `-1`, expected u64 at line 3 column 23"},
                    Case{R"({"id":"a","durationSeconds":1.5})",
                         "invalid type: floating point `1.5`, expected u64 at line 1 column 31"},
                    Case{R"({"id":"a","durationSeconds":"12"})",
                         "invalid type: string \"12\", expected u64 at line 1 column 32"},
                    Case{R"({"id":"a","durationSeconds":-0})",
                         "invalid type: floating point `-0.0`, expected u64 at line 1 column 30"},
                    Case{R"({"id":"a","durationSeconds":18446744073709551616})",
                         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 48"},
                    Case{R"({"id":"a","durationSeconds":1e400})", "number out of range at line 1 column 33"},
                    Case{R"({"id":"a","durationSeconds":null})", ""},
                    Case{R"({"id":"a","flag":null})", "invalid type: null, expected a boolean at line 1 column 21"},
                    Case{R"({"id":{}})", "invalid type: map, expected a string at line 1 column 6"},
                    Case{R"({"id": [1]})", "invalid type: sequence, expected a string at line 1 column 7"},
                    Case{R"("x")", "invalid type: string \"x\", expected struct Meta at line 1 column 3"},
                    Case{"", "EOF while parsing a value at line 1 column 0"},
                    Case{"  \n ", "EOF while parsing a value at line 2 column 1"},
                    Case{R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
                    Case{R"({"id":"a",})", "trailing comma at line 1 column 11"},
                    Case{R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
                    Case{R"({"id":"a" "b"})", "expected `,` or `}` at line 1 column 11"},
                    Case{R"({"id" "a"})", "expected `:` at line 1 column 7"},
                    Case{R"({5:1})", "key must be a string at line 1 column 2"},
                    Case{R"({"id":"a\q"})", "invalid escape at line 1 column 10"},
                    Case{R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
                    Case{"{\"id\":\"a\x01\"}",
                         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
                    Case{"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
                    Case{R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 14"},
                    Case{R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
                    Case{R"({"id":"\ud83d\ude00"})", ""}, Case{R"({"id":tru})", "expected ident at line 1 column 10"},
                    Case{R"({"id":"a","durationSeconds":01})", "invalid number at line 1 column 30"},
                    Case{R"({"id":"a","durationSeconds":1.})", "invalid number at line 1 column 31"},
                    // Unknown keys are skipped but their syntax still counts; skipping has its own texts.
                    Case{R"({"x": [1,], "id": "a"})", "expected value at line 1 column 10"},
                    Case{R"({"x": {"y": 1,}, "id": "a"})", "key must be a string at line 1 column 15"},
                    Case{R"({"x": [1, {"z": null}], "id": "a"})", ""},
                    // The first fault in document order wins.
                    Case{R"({"id": 5, !!!)", "invalid type: integer `5`, expected a string at line 1 column 8"},
                    Case{R"({"x":1})", "missing field `id` at line 1 column 7"},
                    Case{R"({"id":"a","segments":[{"speaker":1}]})", "missing field `text` at line 1 column 35"},
                    Case{R"({"id":"a","segments":[{"speaker":-1,"text":"t","start":0}]})",
                         "invalid value: integer `-1`, expected u32 at line 1 column 35"},
                    Case{R"({"id":"a","segments":[{"speaker":1,"text":"t","start":"0"}]})",
                         "invalid type: string \"0\", expected f64 at line 1 column 57"},
                    Case{R"({"id":"a","segments":[{"speaker":1,"text":"t","start":2}]})", ""},
                    Case{R"({"id":"a","segments":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
                    Case{R"({"id":"a","state":"bogus"})",
                         "unknown variant `bogus`, expected `recording` or `done` at line 1 column 25"},
                    Case{R"({"id":"a","state":5})", "expected value at line 1 column 19"},
                    Case{R"({"id":"a","state":"done"})", ""},
                    // The array form of a record holds the fields in order.
                    Case{R"(["a"])", "invalid length 1, expected struct Meta with 5 elements at line 1 column 5"},
                    Case{R"(["a", null])", ""},
                    Case{R"(["a", null, [], true, "done", 7])", "trailing characters at line 1 column 31"},
                    Case{R"([1])", "invalid type: integer `1`, expected a string at line 1 column 2"}),
    testing_tools::CaseName<&Case::text>{});

// Only keys the record knows are checked for repeats. Here x comes twice and is skipped both
// times, while a second id would fail.
TEST(JsonReader, DuplicateOfAnUnknownKeyIsIgnored) {
  auto read = decode<Meta>(R"({"x":1,"x":2,"id":"a"})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->id, "a");
}

// The keys come in another order than the fields are declared, in the record and in its segment,
// and spaces surround the text, so neither order nor outer whitespace may matter to the object
// form.
TEST(JsonReader, ReadsEveryFieldAndKeepsDefaults) {
  auto read = decode<Meta>(R"( {"segments":[{"text":"hi","speaker":2,"start":1.5}],"id":"r1","durationSeconds":42} )");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->id, "r1");
  EXPECT_EQ(read->duration, 42u);
  ASSERT_EQ(read->segments.size(), 1u);
  EXPECT_EQ(read->segments[0].text, "hi");
  EXPECT_EQ(read->segments[0].start, 1.5);
  // The text has no flag key, so this is the struct's own initial value, which the reader left
  // alone.
  EXPECT_FALSE(read->flag);
}

// Without a limit, a text of nothing but opening brackets could use up the stack.
TEST(JsonReader, RecursionIsLimited) {
  // The brackets are never closed, yet the error is the limit and not the end of the text: reading
  // stops at the 128th bracket, long before the 200th. The balanced text of 100 levels below stays
  // under the limit and reads.
  std::string deep(200, '[');
  auto read = parse_strict(deep);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(parse_strict(std::string(100, '[') + std::string(100, ']')).has_value());
}

// Parses without a record type. Whether a number was written as 5, 5.0 or -3 must survive, because
// the typed readers accept or refuse a value by its kind.
TEST(JsonReader, GenericParseKeepsNumberKindsAndOrder) {
  auto v = parse_strict(R"({"b": 5, "a": 5.0, "c": -3, "d": [true, null, "x"]})");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_TRUE((*v)["b"].is_number_unsigned());
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_TRUE((*v)["c"].is_number_integer());
  // Written back, the text loses only its spaces: b still comes before a, and 5.0 does not shrink
  // to 5.
  EXPECT_EQ(to_compact(*v), R"({"b":5,"a":5.0,"c":-3,"d":[true,null,"x"]})");
}

// One value that is already parsed, the reader to give it to, and the error that reader must
// return; an empty message means that it accepts the value.
struct ValueCase {
  std::string json;  // the argument as the page sent it
  // Selects the reader in the test body, so it must be spelled exactly as one of the strings
  // compared there.
  std::string kind;
  std::string message;
};

// Used by the table of single arguments below, and also as the suite name of the plain test at the
// end.
class ArgumentReaders : public testing::TestWithParam<ValueCase> {};

// The same wording as in the text tests, but without "at line ... column ...".
TEST_P(ArgumentReaders, HaveNoPosition) {
  const auto& c = GetParam();
  // The text is parsed in full before a reader sees it, so the reader has a value and no place in
  // a text to report.
  Value v = Value::parse(c.json);
  std::string error;
  // Generic because the readers return results of different types. It reduces each to its error
  // text, or to an empty string on success, so that one comparison serves them all.
  auto take = [&](auto result) { error = result ? "" : result.error(); };
  if (c.kind == "string") take(read_string(v));
  if (c.kind == "bool") take(read_bool(v));
  if (c.kind == "u64") take(read_u64(v));
  if (c.kind == "i64") take(read_i64(v));
  if (c.kind == "opt_i64") take(read_optional_i64(v));
  if (c.kind == "opt_string") take(read_optional_string(v));
  if (c.kind == "bytes") take(read_bytes(v));
  if (c.kind == "list") take(read_string_list(v));
  if (c.kind == "map") take(read_string_map(v));
  // The same record decoder as in the text tests, now fed from a value, so the messages about
  // missing fields and lengths can be compared between the two routes.
  if (c.kind == "meta") take(decode_value<Meta>(v));
  EXPECT_EQ(error, c.message);
}

// The numbers sit on the edges of their types: 9223372036854775808 is one above the largest i64
// and fails, while its negative is the smallest i64 and reads. 5.0 is refused as u64 although it
// has no fraction, because the kind of number decides. A list fails at its first bad element, with
// that element's message. Six elements for a Meta give a length error here, where the text route
// reports trailing characters instead.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentReaders,
    testing::Values(
        ValueCase{"5", "string", "invalid type: integer `5`, expected a string"},
        ValueCase{"\"a\\nb\"", "bool", "invalid type: string \"a\\nb\", expected a boolean"},
        ValueCase{"null", "bool", "invalid type: null, expected a boolean"},
        ValueCase{"1.5", "i64", "invalid type: floating point `1.5`, expected i64"},
        ValueCase{"\"12\"", "i64", "invalid type: string \"12\", expected i64"},
        ValueCase{"9223372036854775808", "opt_i64", "invalid value: integer `9223372036854775808`, expected i64"},
        ValueCase{"-9223372036854775808", "opt_i64", ""}, ValueCase{"null", "opt_i64", ""},
        ValueCase{"null", "opt_string", ""}, ValueCase{"-1", "u64", "invalid value: integer `-1`, expected u64"},
        ValueCase{"5.0", "u64", "invalid type: floating point `5.0`, expected u64"},
        ValueCase{"18446744073709551615", "u64", ""}, ValueCase{"{}", "list", "invalid type: map, expected a sequence"},
        ValueCase{"[\"a\", 1]", "list", "invalid type: integer `1`, expected a string"},
        ValueCase{"[0, 255]", "bytes", ""}, ValueCase{"[1, 256]", "bytes", "invalid value: integer `256`, expected u8"},
        ValueCase{"[1, -1]", "bytes", "invalid value: integer `-1`, expected u8"},
        ValueCase{"[1, \"a\"]", "bytes", "invalid type: string \"a\", expected u8"},
        ValueCase{"\"abc\"", "bytes", "invalid type: string \"abc\", expected a sequence"},
        ValueCase{"{\"a\": 1}", "map", "invalid type: integer `1`, expected a string"},
        ValueCase{"[]", "map", "invalid type: sequence, expected a map"},
        ValueCase{"{\"x\": 1}", "meta", "missing field `id`"},
        ValueCase{"[\"a\"]", "meta", "invalid length 1, expected struct Meta with 5 elements"},
        ValueCase{"[\"a\", null, [], true, \"done\", 7]", "meta", "invalid length 6, expected fewer elements in array"},
        ValueCase{"true", "meta", "invalid type: boolean `true`, expected struct Meta"}),
    testing_tools::CaseName<&ValueCase::json>{});

// The table checks only errors, so this looks at the content.
TEST(ArgumentReaders, BytesComeBackWhole) {
  auto bytes = read_bytes(Value::parse("[0, 1, 254, 255]"));
  ASSERT_TRUE(bytes.has_value());
  // Includes both ends of the byte range; 254 and 255 would come back changed if they passed
  // through a signed or narrower type.
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0, 1, 254, 255}));
}

}  // namespace
}  // namespace vorn::json
