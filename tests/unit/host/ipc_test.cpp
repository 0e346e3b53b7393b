#include "src/host/ipc.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vorn::host {
namespace {

TEST(Envelope, RoundTripsArgumentsAndAttachments) {
  Envelope call;
  call.id = 42;
  call.command = "local_finalize_recording";
  call.body = Json{{"audio", {{"$bytes", 0}}}, {"title", "Standup"}};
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
  ASSERT_TRUE(std::holds_alternative<Bytes>(back->body));
  EXPECT_EQ(std::get<Bytes>(back->body), (Bytes{9, 8, 7}));
  EXPECT_TRUE(back->attachments.empty());
}

TEST(Envelope, RefusesMalformedFrames) {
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
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i * 31);
  call.attachments = {audio, Bytes{}, Bytes{4, 5}};
  Bytes wire = encode_envelope(call);
  for (size_t piece : {size_t(1), size_t(3), size_t(4096), wire.size()}) {
    EnvelopeReader reader(wire.size());
    for (size_t at = 0; at < wire.size(); at += piece)
      reader.feed(wire.data() + at, std::min(piece, wire.size() - at));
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
  std::vector<Case> cases = {
      {"exactly at the limit", wire.size(), 512, true},
      {"one byte over, announced length crosses it", wire.size() - 1, wire.size(), false},
      {"one byte over, crossed while streaming", wire.size() - 1, 7, false},
      {"far over", 100, 64, false},
  };
  for (const Case& c : cases) {
    EnvelopeReader reader(c.limit);
    for (size_t at = 0; at < wire.size(); at += c.piece)
      reader.feed(wire.data() + at, std::min(c.piece, wire.size() - at));
    auto back = reader.finish();
    EXPECT_EQ(bool(back), c.fits) << c.name;
    ASSERT_TRUE(reader.id()) << c.name;
    EXPECT_EQ(*reader.id(), 99u) << c.name;
    if (!c.fits)
      EXPECT_EQ(back.error(), fmt::format("the call is larger than the {} bytes a call may carry", c.limit)) << c.name;
  }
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
  EXPECT_FALSE(read_bytes_value(Json{{"$bytes", 1}}, invocation));
  EXPECT_FALSE(read_bytes_value(Json{{"$bytes", -1}}, invocation));
  auto wrong = read_bytes_value(Json::array({1, 256}), invocation);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid value: integer `256`, expected u8");
}

TEST(ReplySlot, AnswersOnceAndNeverLeavesACallerWaiting) {
  std::vector<ReplyValue> seen;
  {
    Reply reply = make_reply([&](ReplyValue v) { seen.push_back(std::move(v)); });
    reply->json(1);
    reply->error("late");
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].json, Json(1));

  seen.clear();
  { Reply forgotten = make_reply([&](ReplyValue v) { seen.push_back(std::move(v)); }); }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, ReplyValue::Kind::Error);
}

}  // namespace
}  // namespace vorn::host
