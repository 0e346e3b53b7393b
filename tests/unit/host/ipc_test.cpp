#include "src/host/ipc.h"

#include <gtest/gtest.h>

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

TEST(ByteArguments, BothFormsReadAlike) {
  std::vector<Bytes> attachments = {Bytes{1, 2, 3}};
  auto compact = read_bytes_value(Json{{"$bytes", 0}}, attachments);
  auto array = read_bytes_value(Json::array({1, 2, 3}), attachments);
  ASSERT_TRUE(compact && array);
  EXPECT_EQ(*compact, *array);

  EXPECT_FALSE(read_bytes_value(Json{{"$bytes", 1}}, attachments));
  auto wrong = read_bytes_value(Json::array({1, 256}), attachments);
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
