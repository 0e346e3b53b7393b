/*
 * Waits on the loopback port for the browser to come back with the callback token.
 * `serve_signin_callback` accepts a connection, gives it to `answer_connection` under a time limit
 * and repeats until one yields a token. Each connection is read only as far as its request line,
 * which `parse_signin_callback` splits into token and nonce; `nonce_matches` then decides which of
 * the two fixed answers is written. Connections are handled one after another, so a slow one holds
 * up the next until its limit runs out.
 */
#include "src/cloud/signin_callback.h"

#include <array>
#include <vector>

#include "src/core/text.h"
#include "src/core/timeout.h"
#include "src/net/url.h"

namespace vorn::cloud {

namespace {

constexpr std::size_t kRequestBuffer = 8192;  // the request line must fit in it

// There is no Content-Length, so the browser knows the page is complete only when the connection
// closes.
constexpr char kSuccess[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!doctype html><html><head><title>vorn</title></head><body style="
    "\"font-family:-apple-system,system-ui,sans-serif;background:#f5f5f7;display:flex;align-items:center;"
    "justify-content:center;height:100vh;margin:0\""
    "><div style="
    "\"text-align:center\""
    "><h2>You&rsquo;re signed in</h2><p>You can close this tab and return to vorn.</p></div></body></html>";

constexpr char kRefusal[] =
    "HTTP/1.1 404 Not Found\r\n"
    "Connection: close\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Unicode White_Space at `text[i]`: its length in bytes, 0 when not white space.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  static constexpr std::string_view kMultiByte[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  char c = text[i];
  // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
  // return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  std::string_view rest = text.substr(i);
  for (auto space : kMultiByte) {
    if (rest.starts_with(space)) return space.size();
  }
  // U+2000 to U+200A.
  if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' && static_cast<unsigned char>(rest[2]) >= 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

// `start` is npos while between words, so runs of white space produce no empty words. Advancing
// byte by byte is enough because each multi-byte space begins with a UTF-8 lead byte, which cannot
// occur inside another character.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t space = white_space_at(line, i);
    if (space) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// The first line of what was read: up to the first LF, without a CR before it.
std::string first_line(std::string_view received) {
  std::string text = utf8_lossy(received);
  // Without a line feed the whole text counts as the line, as when the peer stopped sending early
  // or the buffer filled up.
  auto lf = text.find('\n');
  if (lf == std::string::npos) return text;
  text.resize(lf);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Reads, answers and shuts down one connection; the token when it was a valid callback.
asio::awaitable<std::optional<std::string>> answer_connection(net::LoopbackConnection& connection,
                                                              const std::string& expected) {
  std::vector<char> buffer(kRequestBuffer, '\0');
  std::size_t filled = 0;
  // A request may arrive in pieces. Everything read so far is searched each time, so a CR at the
  // end of one read and an LF at the start of the next are still found together. A read error, the
  // end of input or a full buffer also ends the loop, and what has arrived is parsed anyway.
  while (filled < buffer.size()) {
    auto read = co_await connection.read_some(std::span<char>(buffer.data() + filled, buffer.size() - filled));
    if (!read || *read == 0) break;
    filled += *read;
    if (std::string_view(buffer.data(), filled).find("\r\n") != std::string_view::npos) break;
  }
  std::optional<std::string> token;
  auto callback = parse_signin_callback(first_line(std::string_view(buffer.data(), filled)));
  if (callback && nonce_matches(callback->second, expected)) token = std::move(callback->first);
  // A failed write drops the rest of the answer; the connection is shut down all the same.
  (void)co_await connection.write_all(token ? kCallbackSuccessAnswer : kCallbackRefusalAnswer);
  (void)connection.shutdown_send();
  connection.close();
  co_return token;
}

}  // namespace

// `sizeof` counts the literal's closing NUL, which must not be sent, hence the minus one.
const std::string_view kCallbackSuccessAnswer(kSuccess, sizeof kSuccess - 1);
const std::string_view kCallbackRefusalAnswer(kRefusal, sizeof kRefusal - 1);

std::optional<std::pair<std::string, std::string>> parse_signin_callback(std::string_view request_line) {
  auto parts = words(request_line);
  // Two words are enough: the protocol version after the target is not looked at.
  if (parts.size() < 2 || parts[0] != "GET") return std::nullopt;
  // The request target has no scheme or host, so a fixed origin is put in front for the URL
  // parser; only path and query are used afterwards.
  auto url = net::parse_url("http://127.0.0.1" + std::string(parts[1]));
  if (!url || url->path != "/callback") return std::nullopt;
  std::optional<std::string> token, nonce;
  for (auto& [name, value] : net::parse_form_urlencoded(url->query.value_or(""))) {
    // Empty values are passed over, so they do not replace an earlier one. With repeated names the
    // last non-empty value wins: "token=a&token=b&token=" gives "b".
    if (value.empty()) continue;
    if (name == "token") token = value;
    if (name == "nonce") nonce = value;
  }
  if (!token || !nonce) return std::nullopt;
  return std::make_pair(std::move(*token), std::move(*nonce));
}

bool nonce_matches(std::string_view received, std::string_view expected) {
  auto a = sha256(received);
  auto b = sha256(expected);
  unsigned char difference = 0;
  // XOR gives zero only for equal bytes and OR keeps every bit that differed: 0x41 against 0x43
  // leaves 0x02, and no later byte can clear it.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) difference |= a[i] ^ b[i];
  return difference == 0 && a.size() == b.size();
}

asio::awaitable<Result<std::string>> serve_signin_callback(net::LoopbackListener& listener, std::string expected_nonce,
                                                           Clock& clock, Clock::Duration connection_limit) {
  for (;;) {
    auto connection = co_await listener.accept();
    // A failed accept ends serving, whereas trouble on a single connection only leads to the next
    // one.
    if (!connection) co_return fail(connection.error());
    // Past the limit the connection is closed (dropped) without an answer or with part of one.
    auto token = co_await within(clock, connection_limit, answer_connection(*connection, expected_nonce));
    // The outer optional is empty when the limit ran out, the inner one when the request was
    // refused.
    if (token && *token) co_return std::move(**token);
  }
}

}  // namespace vorn::cloud
