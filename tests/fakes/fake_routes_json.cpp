/*
 * Turns JSON text into scripted routes and recorded requests back into JSON text. Parsing goes
 * through one entry point, which hands each array item to a converter that fills in defaults and
 * checks the enumerated words. Expected mistakes travel back as failed results, while type errors
 * thrown by the JSON library are caught at the entry point and become failed results too. Request
 * bodies may hold arbitrary bytes, so they leave as Base64 and, where possible, as text.
 */
#include "tests/fakes/fake_routes_json.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace vorn::fakes {

namespace {

using nlohmann::json;

std::string base64_encode(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL that it does not count, which lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("bodyBase64: length is not a multiple of 4");
  std::string out(3 * text.size() / 4, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return fail("bodyBase64: not Base64");
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  // EVP_DecodeBlock counts the zero bytes that padding stands for. "TQ==" reports 3 bytes, and
  // taking off its 2 padding signs leaves the single byte "M".
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

// Maps a string value to its enumerator by a linear search of the table. Only an absent key gives
// the fallback; a present value of another type, null included, fails with its JSON text in the
// message.
template <class Enum, std::size_t N>
Result<Enum> choice(const json& route, const char* key, const std::pair<const char*, Enum> (&names)[N], Enum fallback) {
  if (!route.contains(key)) return fallback;
  const json& value = route.at(key);
  for (const auto& [name, item] : names) {
    if (value.is_string() && value.get<std::string>() == name) return item;
  }
  return fail(std::string(key) + ": unknown value " + value.dump());
}

Result<Route> route_from(const json& item) {
  if (!item.is_object() || !item.contains("path") || !item.at("path").is_string()) {
    return fail("a route is an object with a string \"path\"");
  }
  Route route;
  route.path = item.at("path").get<std::string>();
  // value() uses its default only when the key is absent. A present value that cannot be converted
  // throws, and routes_from_json turns that into a failed result.
  route.method = item.value("method", std::string("*"));
  FakeResponse& response = route.response;
  response.status = item.value("status", 200u);
  response.reason = item.value("reason", std::string());
  for (const auto& header : item.value("headers", json::array())) {
    if (!header.is_array() || header.size() != 2) return fail("headers: each header is [name, value]");
    response.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
  }
  // The first body form found wins: "json", then "bodyBase64", then "body". A "json" value is
  // serialized again, so the spacing of the input is not kept.
  if (item.contains("json")) {
    response.body = item.at("json").dump();
    bool typed = false;
    for (const auto& [name, value] : response.headers) typed = typed || name == "Content-Type";
    if (!typed) response.headers.emplace_back("Content-Type", "application/json");
  } else if (item.contains("bodyBase64")) {
    auto body = base64_decode(item.at("bodyBase64").get<std::string>());
    if (!body) return fail(body.error());
    response.body = *body;
  } else {
    response.body = item.value("body", std::string());
  }
  response.pieces = item.value("pieces", std::vector<std::string>{});
  response.piece_interval = std::chrono::milliseconds(item.value("pieceIntervalMs", 0));
  response.repeat_pieces = item.value("repeatPieces", false);
  using S = FakeResponse::Start;
  using F = FakeResponse::Framing;
  using E = FakeResponse::Ending;
  static const std::pair<const char*, S> starts[] = {{"answer", S::kAnswer}, {"hang", S::kHang}, {"close", S::kClose}};
  static const std::pair<const char*, F> framings[] = {
      {"length", F::kLength}, {"chunked", F::kChunked}, {"until-close", F::kUntilClose}};
  static const std::pair<const char*, E> endings[] = {{"finish", E::kFinish}, {"hang", E::kHang}, {"close", E::kClose}};
  auto start = choice(item, "start", starts, S::kAnswer);
  auto framing = choice(item, "framing", framings, F::kLength);
  auto ending = choice(item, "ending", endings, E::kFinish);
  if (!start) return fail(start.error());
  if (!framing) return fail(framing.error());
  if (!ending) return fail(ending.error());
  response.start = *start;
  response.framing = *framing;
  response.ending = *ending;
  return route;
}

}  // namespace

Result<std::vector<Route>> routes_from_json(std::string_view text) {
  try {
    json document = json::parse(text);
    std::vector<Route> routes;
    // A lone route object is wrapped so that the loop below handles both forms.
    if (!document.is_array()) document = json::array({document});
    for (const auto& item : document) {
      auto route = route_from(item);
      // The first bad route fails the whole text, so a caller never gets part of a list.
      if (!route) return fail(route.error());
      routes.push_back(std::move(*route));
    }
    return routes;
  } catch (const std::exception& e) {
    return fail(std::string("routes: ") + e.what());
  }
}

std::string requests_to_json(const std::vector<RecordedRequest>& requests) {
  json out = json::array();
  for (const auto& request : requests) {
    json headers = json::array();
    for (const auto& [name, value] : request.headers) headers.push_back({name, value});
    json item = {{"method", request.method}, {"target", request.target}, {"path", request.path},
                 {"query", request.query},   {"headers", headers},       {"bodyBase64", base64_encode(request.body)}};
    // Text bodies are also given as text (the usual case: JSON requests).
    try {
      // This dump is a probe: with its default settings the library throws on a string that is not
      // valid UTF-8. Such a body becomes null below, and "bodyBase64" still carries its exact
      // bytes.
      item["body"] = json(request.body).dump();
      item["body"] = request.body;
    } catch (const std::exception&) {
      item["body"] = nullptr;
    }
    out.push_back(std::move(item));
  }
  // Targets and header values may also hold invalid UTF-8. The replace handler substitutes those
  // bytes instead of throwing, so one odd request cannot spoil the whole listing.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string requests_error_json(std::string_view message) { return json({{"error", message}}).dump(); }

}  // namespace vorn::fakes
