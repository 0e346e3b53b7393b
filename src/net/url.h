#pragma once
// Absolute URLs after the WHATWG URL rules, as far as this program meets them: the special
// schemes (http, https, ws, wss, ftp) are parsed and normalised in full (scheme and host
// lower-cased, default port dropped, dot segments resolved, "\" read as "/", characters
// outside the allowed sets percent-encoded, IPv4 and IPv6 hosts in their canonical form);
// other schemes are kept as scheme plus opaque rest. Hosts outside ASCII (IDNA) are refused.
//
// Pure functions; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/result.h"

namespace vorn::net {

struct Url {
  std::string scheme;  // lower case, without ':'
  bool special = false;
  std::string username;  // percent-encoded as in the serialisation
  std::string password;
  std::string host;                     // serialised form: "example.com", "127.0.0.1", "[::1]"
  std::optional<uint16_t> port;         // absent for the scheme's default port
  std::string path;                     // "/..." for special schemes; the opaque rest otherwise
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  // The href: the normalised text of the whole address.
  std::string serialize() const;
  // The port in use: the explicit one or the scheme's default (none for unknown schemes).
  std::optional<uint16_t> port_or_default() const;
  // Host is 127.0.0.0/8, [::1] or localhost.
  bool host_is_loopback() const;
};

// Fails with the parser's description: "relative URL without a base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "invalid international domain name".
Result<Url> parse_url(std::string_view text);

// application/x-www-form-urlencoded pairs in order: '&' separates, the first '=' splits,
// '+' is a space, percent-escapes are decoded (malformed ones kept as written), invalid
// UTF-8 becomes U+FFFD. Empty sequences between '&' are skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// The application/x-www-form-urlencoded form of one key or value: ASCII letters, digits and
// "*-._" stay, a space becomes "+", every other byte "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);
// "k1=v1&k2=v2" from the pairs in order, each side encoded as above.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vorn::net
