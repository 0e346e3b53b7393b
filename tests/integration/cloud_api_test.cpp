// api_request, upload_file and put_presigned against the fake service, raw requests checked.
#include "src/cloud/api_request.h"
#include "src/cloud/transfers.h"
#include "tests/integration/cloud_fixture.h"

namespace vorn::cloud {
namespace {

using namespace std::string_literals;

// Base for the suites below. Calls go through run() and come back as an unopened Result, so a test
// can check a refusal's text as well as an answer. What went over the wire is then read from the
// fake's records, not from anything the client reports about itself.
class ApiRequestTest : public CloudTest {
 protected:
  Result<ApiResponse> request(std::string method, std::string path, std::optional<json::Value> body = {}) {
    return run(api_request(*service, ApiRequestArgs{std::move(method), std::move(path), std::move(body)}));
  }
  // For tests that send exactly one request. The count is an EXPECT because gtest's ASSERT macros
  // need a function returning void. With nothing recorded it returns an empty record, so the
  // caller's checks fail in the ordinary way instead of indexing an empty vector.
  RecordedRequest only_request() {
    auto requests = fake->requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests[0];
  }
};

// One method spelling and its outcome. The name becomes part of the gtest case name, so it must be
// unique in its list and hold only letters, digits and underscores.
struct MethodCase {
  const char* name;
  std::string sent;
  std::string method;  // on the wire; empty: refused
};

// The fixture already brings in testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second testing::Test base.
class ApiMethods : public ApiRequestTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(ApiMethods, AreUpperCasedOrRefusedBeforeSending) {
  const MethodCase& c = GetParam();
  // Registered for "*" rather than the expected method, so the check of the method rests on the
  // recorded request and not on which route matched.
  fake->on("*", "/m", FakeResponse::json(200, "{}"));
  auto response = request(c.sent, "/m");
  if (c.method.empty()) {
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "Unsupported HTTP method: " + c.sent);
    // Counting connections says more than counting requests: a refused method must not even open a
    // socket.
    EXPECT_EQ(fake->connections(), 0u);
  } else {
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(only_request().method, c.method);
  }
}

// Upper-casing follows Unicode, not just ASCII: in long_s the bytes C5 BF are U+017F, whose
// capital is a plain S, so the method becomes POST. The accented case becomes no known method and
// is refused. Spaces are not trimmed, and HEAD and OPTIONS are refused although HTTP defines them.
// The letter after each hex escape matters, since a hex digit there would be read as part of the
// escape.
INSTANTIATE_TEST_SUITE_P(Cases, ApiMethods,
                         ::testing::Values(MethodCase{"lower", "get", "GET"}, MethodCase{"mixed", "Get", "GET"},
                                           MethodCase{"put", "put", "PUT"}, MethodCase{"patch", "PaTcH", "PATCH"},
                                           MethodCase{"delete", "DELETE", "DELETE"},
                                           MethodCase{"long_s", "po\xC5\xBFt", "POST"}, MethodCase{"head", "HEAD", ""},
                                           MethodCase{"options", "options", ""},
                                           MethodCase{"surrounding_space", " get ", ""},
                                           MethodCase{"accented", "g\xC3\xA9t", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiRequestTest, SendsTheFixedHeadersInOrderWithTheStoredToken) {
  fake->on("GET", "/me", FakeResponse::json(200, R"({"id":7})"));
  ASSERT_TRUE(service->store_session_token("tok-123"));
  auto response = request("GET", "/me?x=1");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(json::to_compact(to_json(*response)), R"({"status":200,"data":{"id":7}})");
  auto recorded = only_request();
  EXPECT_EQ(recorded.target, "/me?x=1");
  EXPECT_EQ(recorded.header("User-Agent"), "MorvaDesktop/0.2.1");
  // Searching the raw text gives the positions needed to compare the order, and the line breaks on
  // both sides make sure the whole header line matches, with nothing before or after it.
  auto auth = recorded.raw.find("\r\nAuthorization: Bearer tok-123\r\n");
  auto type = recorded.raw.find("\r\nContent-Type: application/json\r\n");
  ASSERT_NE(auth, std::string::npos) << recorded.raw;
  ASSERT_NE(type, std::string::npos) << recorded.raw;
  EXPECT_LT(auth, type);
  // A GET still announces a JSON content type, yet carries no length because it has no body.
  EXPECT_FALSE(recorded.header("Content-Length"));
}

TEST_F(ApiRequestTest, WithoutATokenTheHeaderIsBearerAndNothingElse) {
  fake->on("GET", "/me", FakeResponse::json(200, "{}"));
  ASSERT_TRUE(request("GET", "/me"));
  // Looked up in the raw request so that the space after Bearer counts too, whatever a parsed
  // lookup does with trailing blanks.
  EXPECT_NE(only_request().raw.find("\r\nAuthorization: Bearer \r\n"), std::string::npos);
}

// A request body and what must arrive. An absent body and a JSON null are different inputs here,
// but both expect nothing to be sent.
struct BodyCase {
  const char* name;
  std::string method;
  std::optional<json::Value> body;
  std::optional<std::string> sent;  // the body on the wire; none: no body at all
};

class ApiBodies : public ApiRequestTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(ApiBodies, FollowTheBodyRules) {
  const BodyCase& c = GetParam();
  fake->on("*", "/b", FakeResponse::json(200, "{}"));
  ASSERT_TRUE(request(c.method, "/b", c.body));
  auto recorded = only_request();
  EXPECT_EQ(recorded.method, c.method);
  EXPECT_EQ(recorded.header("Content-Type"), "application/json");
  if (c.sent) {
    EXPECT_EQ(recorded.body, *c.sent);
    EXPECT_EQ(recorded.header("Content-Length"), std::to_string(c.sent->size()));
  } else {
    EXPECT_TRUE(recorded.body.empty());
    EXPECT_FALSE(recorded.header("Content-Length"));
    // A missing length alone could still mean a chunked body, so both headers must be absent to
    // show that no body was framed.
    EXPECT_FALSE(recorded.header("Transfer-Encoding"));
  }
}

// The object case has "b" before "a" to pin that keys keep their given order. A string goes out as
// JSON, so the four letters of text become six bytes with their quotes. A body given to GET is
// dropped without an error.
INSTANTIATE_TEST_SUITE_P(Cases, ApiBodies,
                         ::testing::Values(BodyCase{"get_drops_body", "GET", json::Value::parse(R"({"a":1})"),
                                                    std::nullopt},
                                           BodyCase{"post_object", "POST", json::Value::parse(R"({"b":[1,2],"a":"x"})"),
                                                    R"({"b":[1,2],"a":"x"})"},
                                           BodyCase{"put_string_is_quoted", "PUT", json::Value("text"), R"("text")"},
                                           BodyCase{"patch_number", "PATCH", json::Value(5), "5"},
                                           BodyCase{"delete_null", "DELETE", json::Value(nullptr), std::nullopt},
                                           BodyCase{"post_absent", "POST", std::nullopt, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AnswerCase {
  const char* name;
  FakeResponse answer;
  std::string reply;  // to_json of the ApiResponse
};

// An answer that breaks off: it announces 40 bytes, sends the 5 of an unfinished object and
// closes. The status has arrived by then, so the case below expects a 200 with null data rather
// than a failure.
FakeResponse cut_off() {
  FakeResponse r = FakeResponse::json(200, R"({"a":)");
  r.headers.emplace_back("Content-Length", "40");
  r.ending = FakeResponse::Ending::kClose;
  return r;
}

class ApiAnswers : public ApiRequestTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ApiAnswers, EveryStatusIsDataAndOnlyJsonBodiesAreParsed) {
  fake->on("GET", "/a", GetParam().answer);
  // Stored first so that the 401 case has a token that could be lost.
  ASSERT_TRUE(service->store_session_token("kept"));
  auto response = request("GET", "/a");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(json::to_compact(to_json(*response)), GetParam().reply);
  EXPECT_EQ(service->load_session_token(), "kept");  // never cleared here, 401 included
}

// Null data covers an empty body, a body that is not JSON and one cut short; the status is kept in
// each. Bare numbers and strings count as JSON just as objects and arrays do.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiAnswers,
    ::testing::Values(
        AnswerCase{"unauthorized", FakeResponse::json(401, R"({"error":"expired"})"),
                   R"({"status":401,"data":{"error":"expired"}})"},
        AnswerCase{"no_content", FakeResponse::text(204, "application/json", ""), R"({"status":204,"data":null})"},
        AnswerCase{"html", FakeResponse::text(200, "text/html", "<html></html>"), R"({"status":200,"data":null})"},
        AnswerCase{"plain_text", FakeResponse::text(500, "text/plain", "oops"), R"({"status":500,"data":null})"},
        AnswerCase{"bare_number", FakeResponse::json(200, "42"), R"({"status":200,"data":42})"},
        AnswerCase{"bare_string", FakeResponse::json(200, R"("hi")"), R"({"status":200,"data":"hi"})"},
        AnswerCase{"array", FakeResponse::json(200, "[1,true]"), R"({"status":200,"data":[1,true]})"},
        AnswerCase{"body_cut_off", cut_off(), R"({"status":200,"data":null})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each path would change the request's meaning if it were simply joined to the base URL: "@" turns
// the real host into user info, a leading dot or colon extends the host or port, two slashes (or a
// slash and backslash) can name a new host, and the line break would add a header. The last one
// merely lacks its leading slash.
TEST_F(ApiRequestTest, HostilePathsNeverReachAnyListener) {
  ASSERT_TRUE(service->store_session_token("secret"));
  for (const char* path : {"@evil.example/x", ".evil.example/x", "//evil.example/x", "/\\evil.example/x",
                           "/x\r\nX-Injected: 1", ":1/x", "x"}) {
    auto response = request("GET", path);
    ASSERT_FALSE(response) << path;
    EXPECT_TRUE(response.error().starts_with("refusing API path ")) << response.error();
  }
  // Uploads must apply the same path rule, with the same error prefix.
  auto upload = run(upload_file(*service, UploadArgs{"@evil.example/up", {1, 2}, "a.mp3", {}}));
  ASSERT_FALSE(upload);
  EXPECT_TRUE(upload.error().starts_with("refusing API path ")) << upload.error();
  // Checked once at the end, so it covers all the loop's attempts and the upload together.
  EXPECT_EQ(fake->connections(), 0u);
}

TEST_F(ApiRequestTest, ATokenWithALineBreakIsRefusedBeforeAnythingIsSent) {
  // Storing such a token succeeds; the refusal comes only when a request would put it into a
  // header, which is why both kinds of request are tried.
  ASSERT_TRUE(service->store_session_token("abc\r\nX-Injected: 1"));
  auto response = request("GET", "/me");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "invalid header value for Authorization");
  auto upload = run(upload_file(*service, UploadArgs{"/up", {1}, "a.mp3", {}}));
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error(), "invalid header value for Authorization");
  EXPECT_EQ(fake->connections(), 0u);
  EXPECT_TRUE(fake->requests().empty());
}

// With no status received there is nothing to build a reply from, so the result is an error,
// unlike the cut-off body above, which still yields its status.
TEST_F(ApiRequestTest, NoAnswerFailsWithTheClientsText) {
  fake->on("GET", "/x", FakeResponse::close());
  auto response = request("GET", "/x");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "Empty reply from server");
}

// ---- upload_file ----

TEST_F(ApiRequestTest, UploadSendsTheFilePartFirstThenTheFields) {
  fake->on("POST", "/recordings/upload", FakeResponse::json(201, R"({"id":"r1"})"));
  ASSERT_TRUE(service->store_session_token("tok"));
  // The zero and 255 bytes show that the content is carried as binary, neither ended at a NUL nor
  // converted as text.
  std::vector<uint8_t> audio = {'I', 'D', '3', 0, 255};
  auto response = run(upload_file(
      *service,
      UploadArgs{"/recordings/upload?draft=1", audio, "meeting.wav", {{"title", "Weekly"}, {"duration", "61"}}}));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(json::to_compact(to_json(*response)), R"({"status":201,"data":{"id":"r1"}})");

  auto recorded = only_request();
  EXPECT_EQ(recorded.target, "/recordings/upload?draft=1");
  EXPECT_EQ(recorded.header("Authorization"), "Bearer tok");
  auto type = recorded.header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  EXPECT_EQ(recorded.header("Content-Length"), std::to_string(recorded.body.size()));
  // In the body each delimiter is the header's boundary value with two dashes in front; the last
  // one has two more behind it.
  std::string boundary = "--" + type.substr(type.find('=') + 1);
  const std::string& body = recorded.body;
  // The s suffix keeps the literal's full length. As a plain C string the search would stop at the
  // NUL after ID3 and never check the bytes behind it. The part's type is audio/mpeg even though
  // the file is named .wav.
  auto file_part = body.find(
      "Content-Disposition: form-data; name=\"file\"; filename=\"meeting.wav\"\r\n"
      "Content-Type: audio/mpeg\r\n\r\nID3\0\xFF\r\n"s);
  auto title = body.find("Content-Disposition: form-data; name=\"title\"\r\n\r\nWeekly\r\n");
  auto duration = body.find("Content-Disposition: form-data; name=\"duration\"\r\n\r\n61\r\n");
  ASSERT_NE(file_part, std::string::npos) << body;
  ASSERT_NE(title, std::string::npos);
  ASSERT_NE(duration, std::string::npos);
  // The body opens directly with a delimiter, with no preamble. The checks after this put the file
  // before both fields but leave the order of the two fields open.
  EXPECT_EQ(body.find(boundary), 0u);
  EXPECT_LT(file_part, title);
  EXPECT_LT(file_part, duration);
  EXPECT_TRUE(body.ends_with(boundary + "--\r\n"));
}

TEST_F(ApiRequestTest, UploadWithNoFieldsAndNoBytesStillSendsTheFilePart) {
  fake->on("POST", "/up", FakeResponse::text(500, "text/html", "<h1>down</h1>"));
  auto response = run(upload_file(*service, UploadArgs{"/up", {}, "empty.txt", {}}));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(json::to_compact(to_json(*response)), R"({"status":500,"data":null})");
  auto recorded = only_request();
  EXPECT_NE(recorded.raw.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << recorded.raw;
  const std::string& body = recorded.body;
  // Three line breaks in a row: the end of the type header, the blank line closing the headers,
  // and the one before the next delimiter, with no content between the last two.
  EXPECT_NE(body.find("name=\"file\"; filename=\"empty.txt\"\r\nContent-Type: audio/mpeg\r\n\r\n\r\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("form-data", body.find("form-data") + 1), std::string::npos);  // one part only
}

// ---- put_presigned ----

TEST_F(ApiRequestTest, PresignedPutSendsTheBytesWithoutTheToken) {
  fake->on("PUT", "/bucket/key", FakeResponse::text(200, "text/plain", "stored"));
  // A token has to be stored, or its absence from the request would prove nothing.
  ASSERT_TRUE(service->store_session_token("must-not-leak"));
  auto status = run(put_presigned(
      *service, PresignedArgs{fake->base_url() + "/bucket/key?X-Sig=abc%2F1", {1, 2, 3, 0}, "audio/mpeg"}));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 200);
  auto recorded = only_request();
  EXPECT_EQ(recorded.method, "PUT");
  // The escaped slash must arrive as %2F: a presigned signature depends on the URL's exact form,
  // so decoding or escaping it again could make it invalid.
  EXPECT_EQ(recorded.target, "/bucket/key?X-Sig=abc%2F1");
  EXPECT_EQ(recorded.header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(recorded.header("Content-Length"), "4");
  // The length is given because the last byte is zero; without it the expected string would end
  // after three bytes.
  EXPECT_EQ(recorded.body, std::string("\x01\x02\x03\x00", 4));
  EXPECT_FALSE(recorded.header("Authorization"));
  EXPECT_FALSE(recorded.header("Cookie"));
  EXPECT_FALSE(recorded.header("Transfer-Encoding"));
  // Searching the whole raw request finds the token anywhere, not just in the headers checked by
  // name.
  EXPECT_EQ(recorded.raw.find("must-not-leak"), std::string::npos);
}

TEST_F(ApiRequestTest, PresignedPutReportsAnyStatusAndSendsEmptyBodies) {
  fake->on("PUT", "/expired", FakeResponse::text(403, "application/xml", "<Error>Expired</Error>"));
  auto status = run(put_presigned(*service, PresignedArgs{fake->base_url() + "/expired", {}, "audio/mpeg"}));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 403);
  // An empty upload still states a length of zero, whereas an api_request POST without a body
  // sends no length at all.
  EXPECT_EQ(only_request().header("Content-Length"), "0");
}

// A URL or content type that must be refused, with the exact error. The url may contain {base},
// which the test replaces with the fake's address.
struct PresignedRefusal {
  const char* name;
  std::string url;
  std::string content_type;
  std::string error;
};

class PresignedRefusals : public ApiRequestTest, public ::testing::WithParamInterface<PresignedRefusal> {};

TEST_P(PresignedRefusals, FailBeforeAnythingIsSent) {
  const PresignedRefusal& c = GetParam();
  std::string url = c.url;
  // The case list is built before any fixture exists, so the fake's address can only be filled in
  // here. The 6 is the length of "{base}".
  if (auto at = url.find("{base}"); at != std::string::npos) url.replace(at, 6, fake->base_url());
  auto status = run(put_presigned(*service, PresignedArgs{url, {1}, c.content_type}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), c.error);
  EXPECT_EQ(fake->connections(), 0u);
}

// The line-break case points at the fake itself, so its URL is acceptable and only the content
// type can cause the refusal. The other three fail on the URL; ftp is refused even for a loopback
// address.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresignedRefusals,
    ::testing::Values(PresignedRefusal{"bare_path", "/bucket/key", "audio/mpeg", "relative URL without a base"},
                      PresignedRefusal{"plain_http_elsewhere", "http://storage.example/k", "audio/mpeg",
                                       "refusing plain http to storage.example: only https is allowed"},
                      PresignedRefusal{"ftp", "ftp://127.0.0.1/k", "audio/mpeg", "unsupported URL scheme: ftp"},
                      PresignedRefusal{"line_break_in_type", "{base}/k", "audio/mpeg\r\nX-A: 1",
                                       "invalid header value for Content-Type"}),
    [](const auto& info) { return std::string(info.param.name); });

// The other presigned tests reach this same loopback address over http, so turning off the one
// option shows that it alone permits that. The refusal then reads the same as for a remote host.
TEST_F(ApiRequestTest, PresignedPutToLoopbackHttpNeedsTheTestHookSetting) {
  CloudOptions strict = options_for(fake->base_url());
  strict.client.allow_loopback_http = false;
  // Must come before the call, so that the request is made under the strict options.
  rebuild(strict);
  auto status = run(put_presigned(*service, PresignedArgs{fake->base_url() + "/k", {1}, "audio/mpeg"}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "refusing plain http to 127.0.0.1: only https is allowed");
  EXPECT_EQ(fake->connections(), 0u);
}

}  // namespace
}  // namespace vorn::cloud
