#pragma once
// The JSON form of routes and recorded requests, for the standalone `vorn-fake-service`
// (browser tests script it over its /__fake/ admin routes or a routes file).
//
// A route: {"method":"GET","path":"/auth/session","status":200,"reason":"OK",
//   "headers":[["Set-Cookie","a=1"],...], "body":"text" | "bodyBase64":"..." | "json":<value>,
//   "pieces":["a","b"], "pieceIntervalMs":10, "repeatPieces":false,
//   "start":"answer"|"hang"|"close", "framing":"length"|"chunked"|"until-close",
//   "ending":"finish"|"hang"|"close"}
// Every key but "path" is optional ("method" defaults to "*"; "json" also sets
// Content-Type application/json unless "headers" name one).
#include <string>
#include <string_view>
#include <vector>

#include "src/core/result.h"
#include "tests/fakes/fake_service.h"

namespace vorn::fakes {

struct Route {
  std::string method;
  std::string path;
  FakeResponse response;
};

// A JSON array of routes (or one route object).
Result<std::vector<Route>> routes_from_json(std::string_view text);

// [{"method","target","path","query","headers":[[name,value]...],"body","bodyBase64"}...]
std::string requests_to_json(const std::vector<RecordedRequest>& requests);

// {"error": message}
std::string requests_error_json(std::string_view message);

}  // namespace vorn::fakes
