/*
 * Follows a call from bytes to answer. An Envelope is encoded to a wire frame and decoded whole,
 * or piece by piece under a byte limit; the header's JSON goes through one parse that bounds
 * nesting and notes repeated keys. What it yields is moved into an Invocation, from which typed
 * arguments and byte attachments are read, and a Reply carries the answer back. Refusals are
 * compared as exact texts, so rewording an error message in the host breaks these tests.
 */
#include "src/host/ipc.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "src/host/args.h"

namespace vorn::host::test_records {
// Lives in a named namespace because the Decode specialization below must name it from global
// scope, ahead of the anonymous namespace that holds the tests.
struct Point {
  double x = 0, y = 0;
};
}  // namespace vorn::host::test_records

// Must stand before read_args<PointArgs> makes the compiler need it: an explicit specialization
// declared after its first use is ill-formed. Only x and y are registered, so another key in the
// object, such as the z used further down, is passed over.
template <>
struct vorn::json::Decode<vorn::host::test_records::Point> {
  static ReadStatus read(Reader& r, vorn::host::test_records::Point& p) {
    return r.record("struct Point").required("x", p.x).required("y", p.y).read();
  }
};

namespace vorn::host {
namespace {

TEST(Envelope, RoundTripsArgumentsAndAttachments) {
  Envelope call;
  call.id = 42;
  call.command = "local_finalize_recording";
  // The number in a $bytes object is an index into attachments, so audio refers to the three-byte
  // entry at 0.
  call.body = Json{{"audio", {{"$bytes", 0}}}, {"title", "Standup"}};
  // Covers both ends of the byte range and an attachment without bytes, which must keep its place
  // in the list.
  call.attachments = {Bytes{0, 1, 255}, Bytes{}};
  Bytes wire = encode_envelope(call);

  auto back = decode_envelope(wire.data(), wire.size());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->id, 42u);
  EXPECT_EQ(back->command, "local_finalize_recording");
  EXPECT_EQ(std::get<Json>(back->body), std::get<Json>(call.body));
  EXPECT_EQ(back->attachments, call.attachments);
}

TEST(Envelope, RawBodyIsTheFirstAttachment) {
  Envelope call;
  call.id = 1;
  call.command = "get_vault_dir";
  call.body = Bytes{9, 8, 7};
  Bytes wire = encode_envelope(call);
  auto back = decode_envelope(wire.data(), wire.size());
  ASSERT_TRUE(back) << back.error();
  // A raw body travels behind the header like an attachment, but decoding moves it into body and
  // leaves it out of attachments. The variant must therefore hold Bytes, not Json, and the list
  // ends up empty.
  ASSERT_TRUE(std::holds_alternative<Bytes>(back->body));
  EXPECT_EQ(std::get<Bytes>(back->body), (Bytes{9, 8, 7}));
  EXPECT_TRUE(back->attachments.empty());
}

TEST(Envelope, RefusesMalformedFrames) {
  // Builds a frame by hand: four length bytes, lowest first, then the header, then whatever should
  // follow it. The 18-character header {"id":1,"cmd":"x"} gets the prefix 18, 0, 0, 0.
  auto frame = [](std::string header, Bytes tail = {}) {
    Bytes out;
    uint32_t n = uint32_t(header.size());
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(n >> (8 * i)));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes wire;
    const char* error;
  };
  // Lengths that promise more than the frame holds are refused: 200 header bytes announced with
  // one present, and an attachment of 5 with one present. The raw case announces a raw body in its
  // header but has no bytes after it.
  std::vector<Case> cases = {
      {"empty", {}, "malformed call: truncated header"},
      {"header longer than frame", {200, 0, 0, 0, '{'}, "malformed call: truncated header"},
      {"not json", frame("nope"), "malformed call: header is not a JSON object"},
      {"no id", frame(R"({"cmd":"x"})"), "malformed call: missing id"},
      {"no cmd", frame(R"({"id":1})"), "malformed call: missing cmd"},
      {"short attachment", frame(R"({"id":1,"cmd":"x"})", {5, 0, 0, 0, 1}), "malformed call: truncated attachment"},
      {"raw without body", frame(R"({"id":1,"cmd":"x","raw":true})"), "malformed call: raw body missing"},
  };
  for (const Case& c : cases) {
    auto result = decode_envelope(c.wire.data(), c.wire.size());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(EnvelopeReader, ReadsACallInPiecesOfAnySize) {
  Envelope call;
  call.id = 7;
  call.command = "local_finalize_recording";
  call.body = Json{{"audio", {{"$bytes", 0}}}, {"note", {{"$bytes", 1}}}};
  Bytes audio(100'000);
  // Since 31 is odd, the pattern runs through all 256 byte values before it repeats, so a byte
  // lost or doubled at a piece boundary shifts the rest and fails the comparison.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i * 31);
  call.attachments = {audio, Bytes{}, Bytes{4, 5}};
  Bytes wire = encode_envelope(call);
  // The smallest limit that admits the call: the empty and the 2-byte attachment count
  // as the floor.
  const uint64_t counted = wire.size() + kAttachmentFloorBytes + (kAttachmentFloorBytes - 2);
  // One-byte pieces split every length field, and pieces of 3 fall out of step with the 4-byte
  // lengths. The last size hands over the whole wire in one feed.
  for (size_t piece : {size_t(1), size_t(3), size_t(4096), wire.size()}) {
    EnvelopeReader reader(counted);
    // The min cuts the last piece to what is left, so the reader is never handed bytes past the
    // end of wire.
    for (size_t at = 0; at < wire.size(); at += piece) reader.feed(wire.data() + at, std::min(piece, wire.size() - at));
    auto back = reader.finish();
    ASSERT_TRUE(back) << "pieces of " << piece << ": " << back.error();
    EXPECT_EQ(back->id, 7u);
    EXPECT_EQ(std::get<Json>(back->body), std::get<Json>(call.body));
    EXPECT_EQ(back->attachments, call.attachments) << "pieces of " << piece;
  }
}

TEST(EnvelopeReader, RefusesACallOverTheLimitButStillNamesIt) {
  Envelope call;
  call.id = 99;
  call.command = "local_finalize_recording";
  call.body = Json{{"audio", {{"$bytes", 0}}}};
  call.attachments = {Bytes(5000, 1)};
  Bytes wire = encode_envelope(call);
  struct Case {
    const char* name;
    uint64_t limit;
    size_t piece;
    bool fits;
  };
  // The first case passes only while 5000 bytes are no less than the attachment floor; otherwise
  // the call would count for more than its wire size. The next two share one limit and differ in
  // piece size alone, so the refusal must not depend on how the bytes arrive.
  std::vector<Case> cases = {
      {"exactly at the limit", wire.size(), 512, true},
      {"one byte over, announced length crosses it", wire.size() - 1, wire.size(), false},
      {"one byte over, crossed while streaming", wire.size() - 1, 7, false},
      {"far over", 100, 64, false},
  };
  for (const Case& c : cases) {
    // Feeding goes on to the end of the wire even after the limit is crossed, so feed has to
    // accept further bytes once the call is refused, and finish reports the refusal.
    EnvelopeReader reader(c.limit);
    for (size_t at = 0; at < wire.size(); at += c.piece)
      reader.feed(wire.data() + at, std::min(c.piece, wire.size() - at));
    auto back = reader.finish();
    EXPECT_EQ(bool(back), c.fits) << c.name;
    // The id must be known for refused calls too, since without it an error could not be matched
    // to its call.
    ASSERT_TRUE(reader.id()) << c.name;
    EXPECT_EQ(*reader.id(), 99u) << c.name;
    if (!c.fits) {
      EXPECT_EQ(back.error(), fmt::format("the call is larger than the {} bytes a call may carry", c.limit)) << c.name;
    }
  }
}

// Empty attachments cost memory out of proportion to their 4 bytes on the wire; each
// counts the floor, so a call of them cannot hold more than its limit.
TEST(EnvelopeReader, EveryAttachmentCountsAtLeastTheFloor) {
  const uint64_t floor = kAttachmentFloorBytes;
  struct Case {
    const char* name;
    size_t attachments;
    // A function rather than a number, because the wire size is known only once the call is
    // encoded.
    std::function<uint64_t(uint64_t wire)> limit;
    bool fits;
  };
  // The last case has about 1,000,000 wire bytes and so a limit near 10,000,000. Counting the
  // floor adds 250,000 times its value, which crosses that limit once the floor is above roughly
  // 36 bytes.
  const std::vector<Case> cases = {
      {"three empty ones at the limit", 3, [&](uint64_t wire) { return wire + 3 * floor; }, true},
      {"three empty ones, one byte short", 3, [&](uint64_t wire) { return wire + 3 * floor - 1; }, false},
      // 4 bytes each on the wire: well within ten times the wire size, and far over it once
      // each counts the floor.
      {"a quarter million empty ones", 250'000, [](uint64_t wire) { return wire * 10; }, false},
  };
  for (const Case& c : cases) {
    Envelope call;
    call.id = 5;
    call.command = "test_echo_bytes";
    call.attachments.assign(c.attachments, Bytes{});
    Bytes wire = encode_envelope(call);
    const uint64_t limit = c.limit(wire.size());
    EnvelopeReader reader(limit);
    for (size_t at = 0; at < wire.size(); at += 4096)
      reader.feed(wire.data() + at, std::min<size_t>(4096, wire.size() - at));
    auto back = reader.finish();
    EXPECT_EQ(bool(back), c.fits) << c.name;
    EXPECT_EQ(reader.id(), 5u) << c.name;
    if (!c.fits) {
      EXPECT_EQ(back.error(), fmt::format("the call is larger than the {} bytes a call may carry", limit)) << c.name;
    }
  }
}

// An envelope whose header text is written by hand (as a page may send it).
Bytes envelope_of(const std::string& header) {
  // The header goes in as raw text because a Json value could not express what some tests need,
  // such as an object that holds one key twice.
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(header.size() >> (8 * i)));
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

// Nesting is limited where the message is parsed: the id and command survive, so the call
// is answered; the levels past the limit are never built.
TEST(Envelope, RefusesArgumentsNestedTooDeepButKeepsTheCall) {
  struct Depth {
    int depth;
    bool refused;
  };
  // Brackets the limit from both sides: 127 levels pass and 128 are refused. The 100,000 levels
  // would exhaust the stack if parsing or destroying the value recursed once for each of them.
  for (Depth d : {Depth{1, false}, Depth{127, false}, Depth{128, true}, Depth{100000, true}}) {
    std::string nested = std::string(size_t(d.depth), '[') + std::string(size_t(d.depth), ']');
    // The deep argument comes before the command, which is still known.
    std::string header = R"({"id":7,"args":{"method":"POST","body":)" + nested + R"(},"cmd":"api_request"})";
    Bytes wire = envelope_of(header);
    auto envelope = decode_envelope(wire.data(), wire.size());
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_EQ(envelope->id, 7u) << d.depth;
    EXPECT_EQ(envelope->command, "api_request");
    // Decoding succeeds in either case, and the refusal is a separate field beside the id and
    // command. Each level of empty arrays dumps as two characters, so the length checked below
    // bounds the depth that was kept.
    if (d.refused) {
      EXPECT_EQ(envelope->refusal, "invalid args `body` for command `api_request`: recursion limit exceeded")
          << d.depth;
      // What was kept of it stops at the limit: no copy of it recurses deeper.
      EXPECT_LE(std::get<Json>(envelope->body)["body"].dump().size(), size_t(2 * (kArgumentDepthLimit - 1)));
    } else {
      EXPECT_FALSE(envelope->refusal) << d.depth;
      EXPECT_EQ(std::get<Json>(envelope->body)["method"], "POST");
    }
  }
}

TEST(LimitedParse, CountsLevelsFromTheArgument) {
  struct Case {
    std::string text;
    std::optional<std::string> too_deep;
  };
  // nest(2) gives [[]], and nest_objects(2) gives {"k":{"k":0}}; n is the number of levels in
  // both.
  auto nest = [](int n) { return std::string(size_t(n), '[') + std::string(size_t(n), ']'); };
  auto nest_objects = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += R"({"k":)";
    text += "0";
    return text + std::string(size_t(n), '}');
  };
  // The count starts at the argument's own value, whether it stands at the top or inside args. The
  // anchor case with 127 levels is 129 deep in the whole text, with the outer object and args, and
  // still passes.
  const Case cases[] = {
      {R"({"id":1,"payload":)" + nest(127) + "}", std::nullopt},
      {R"({"id":1,"payload":)" + nest(128) + "}", "payload"},
      {R"({"args":{"a":1,"anchor":)" + nest(127) + "}}", std::nullopt},
      {R"({"args":{"a":1,"anchor":)" + nest(128) + "}}", "anchor"},
      // Objects count like arrays.
      {R"({"args":{"meta":)" + nest_objects(127) + "}}", std::nullopt},
      {R"({"args":{"meta":)" + nest_objects(128) + "}}", "meta"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_limited(c.text);
    ASSERT_TRUE(parsed) << c.text.substr(0, 40);
    EXPECT_EQ(parsed->too_deep, c.too_deep) << c.text.substr(0, 40);
  }
  // Text that breaks off is a failed parse, unlike text nested too deep, which parses and reports
  // the argument in too_deep.
  EXPECT_FALSE(parse_limited("{\"id\":"));
  // For a plugin command the refusal names only the part after the bar, here emit.
  EXPECT_EQ(too_deep_refusal("payload", "plugin:event|emit"),
            "invalid args `payload` for command `emit`: recursion limit exceeded");
}

TEST(ByteArguments, BothFormsReadAlike) {
  Invocation invocation;
  invocation.attachments = {Bytes{1, 2, 3}};
  auto compact = read_bytes_value(Json{{"$bytes", 0}}, invocation);
  auto array = read_bytes_value(Json::array({1, 2, 3}), invocation);
  ASSERT_TRUE(compact && array);
  EXPECT_EQ(*compact, *array);

  // An attachment is taken, not copied: a second reference to it is refused rather than
  // answered with emptied bytes.
  EXPECT_FALSE(read_bytes_value(Json{{"$bytes", 0}}, invocation));
  // With one attachment, index 1 is just past the end; a negative index is refused as well.
  EXPECT_FALSE(read_bytes_value(Json{{"$bytes", 1}}, invocation));
  EXPECT_FALSE(read_bytes_value(Json{{"$bytes", -1}}, invocation));
  // 256 is the first integer that no longer fits a byte; it must be refused, not wrapped to 0.
  auto wrong = read_bytes_value(Json::array({1, 256}), invocation);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid value: integer `256`, expected u8");
}

TEST(ReplySlot, AnswersOnceAndNeverLeavesACallerWaiting) {
  // Declared outside the inner scopes because a reply may still call its sink while being
  // destroyed, and the sink writes here.
  std::vector<ReplyValue> seen;
  {
    // The first answer wins: the late error is dropped, and leaving the scope adds nothing, so one
    // value is seen.
    Reply reply = make_reply([&](ReplyValue v) { seen.push_back(std::move(v)); });
    reply->json(1);
    reply->error("late");
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].json, Json(1));

  seen.clear();
  {
    // Nobody answers this one, so destroying the last handle to it sends an error in place of the
    // missing reply.
    Reply forgotten = make_reply([&](ReplyValue v) { seen.push_back(std::move(v)); });
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, ReplyValue::Kind::kError);
}

TEST(ReplySlot, ATransportThatCannotSendAReplyAnswersWhyInstead) {
  std::vector<ReplyValue> seen;
  // Throws before storing anything, so the one value seen comes from a second call of the sink,
  // made with an error that carries the exception's text.
  Reply reply = make_reply([&](ReplyValue v) {
    if (v.kind == ReplyValue::Kind::kJson) throw std::runtime_error("cannot encode");
    seen.push_back(std::move(v));
  });
  reply->json("anything");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].error, "the reply could not be sent: cannot encode");

  // A sink that fails on every value is given up; the caller never sees the failure.
  Reply hopeless = make_reply([](ReplyValue) { throw std::runtime_error("gone"); });
  EXPECT_NO_THROW(hopeless->json(1));
}

// The one parse of a message notes every key an object held twice, with where the object is.
TEST(LimitedParse, NotesRepeatedKeysWhereTheyStand) {
  struct Case {
    std::string text;
    std::vector<json::RepeatedKey> repeated;
  };
  // Each entry pairs a JSON Pointer to the object with the key. Array elements count from 0, so
  // the third item of list is /args/list/2; in a name, / becomes ~1 and ~ becomes ~0. Every repeat
  // after the first gets its own entry, so k held three times is noted twice, and the root
  // object's path is empty.
  const Case cases[] = {
      {R"({"args":{"createdAt":"a","createdAt":"b"}})", {{"/args", "createdAt"}}},
      {R"({"args":{"anchor":{"x":1,"y":0,"x":2}}})", {{"/args/anchor", "x"}}},
      {R"({"args":{"list":[{"a":1},[0,{"b":1}],{"a":1,"a":2}]}})", {{"/args/list/2", "a"}}},
      {R"({"args":{"list":[[1,2],{"b":1,"b":1}]}})", {{"/args/list/1", "b"}}},
      {R"({"args":{"m/~":{"k":1,"k":2,"k":3}}})", {{"/args/m~1~0", "k"}, {"/args/m~1~0", "k"}}},
      // The same key in two objects, or at two levels, is no repeat.
      {R"({"args":{"a":{"x":1},"b":{"x":1},"x":{"x":0}}})", {}},
      {R"({"id":1,"id":2,"args":{}})", {{"", "id"}}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_limited(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->repeated, c.repeated) << c.text;
  }
}

struct PointArgs {
  std::string created_at;
  test_records::Point anchor;
  std::optional<Json> payload;
  // Ties each wire name to the member it fills. payload is optional, so calls without it are read
  // too, and as plain Json it takes a value of any shape.
  static constexpr auto keys() {
    return std::tuple{key("createdAt", &PointArgs::created_at), key("anchor", &PointArgs::anchor),
                      key("payload", &PointArgs::payload)};
  }
};

// A key that a command reads, sent twice, is refused as the record reader refuses it in a
// text; keys no command reads and free values keep the last of their repeats.
TEST(ArgumentReading, RefusesAKeyItReadsSentTwice) {
  struct Case {
    std::string args;
    std::string outcome;
  };
  // A successful outcome is created_at, x and y, then the payload if there is one. A repeat inside
  // anchor is reported under the argument anchor but names the inner field x.
  const Case cases[] = {
      {R"({"createdAt":"a","anchor":{"x":1,"y":2}})", "a 1 2"},
      {R"({"createdAt":"a","createdAt":"b","anchor":{"x":1,"y":2}})",
       "invalid args `createdAt` for command `c`: duplicate field `createdAt`"},
      {R"({"createdAt":"a","anchor":{"x":1,"x":2,"y":2}})",
       "invalid args `anchor` for command `c`: duplicate field `x`"},
      {R"({"createdAt":"a","anchor":{"x":1,"y":2,"z":0,"z":1},"extra":1,"extra":2})", "a 1 2"},
      {R"({"createdAt":"a","anchor":{"x":1,"y":2},"payload":{"k":1,"k":2}})", "a 1 2 {\"k\":2}"},
  };
  for (const Case& c : cases) {
    Bytes wire = envelope_of(R"({"id":1,"cmd":"c","args":)" + c.args + "}");
    auto envelope = decode_envelope(wire.data(), wire.size());
    ASSERT_TRUE(envelope) << envelope.error();
    Invocation call;
    call.command = envelope->command;
    call.body = std::move(envelope->body);
    // The parsed body keeps just the last of each repeated key, so this list is the only trace of
    // the others. Without it the second case would read as "b 1 2" and the third as "a 2 2"
    // instead of being refused.
    call.repeated_keys = std::move(envelope->repeated_keys);
    auto read = read_args<PointArgs>(call, "c");
    std::string outcome = read ? fmt::format("{} {} {}{}", read->created_at, read->anchor.x, read->anchor.y,
                                             read->payload ? " " + read->payload->dump() : "")
                               : read.error();
    EXPECT_EQ(outcome, c.outcome) << c.args;
  }
}

}  // namespace
}  // namespace vorn::host
