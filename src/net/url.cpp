/*
 * Turns absolute URL text into a Url of normalised parts, joins such parts back into text, and
 * reads and writes form-encoded pairs. parse_url strips the input and takes the scheme; a special
 * scheme then passes its authority through the user, host and port steps, and its fragment, query
 * and path are cut and encoded separately. Parts are stored already encoded, so serialize only
 * joins them. The helpers share no changing state, and a malformed host or port comes back as a
 * failed Result.
 */
#include "src/net/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "src/core/text.h"

namespace vorn::net {

namespace {

// Being listed here is what makes a scheme special: parse_url asks default_port whether it has an
// entry. Names are matched exactly, so they stay in lower case, as parse_url folds the scheme
// first.
constexpr std::pair<std::string_view, uint16_t> kSpecialSchemes[] = {
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}};

std::optional<uint16_t> default_port(std::string_view scheme) {
  for (const auto& [name, port] : kSpecialSchemes) {
    if (name == scheme) return port;
  }
  return std::nullopt;
}

// These tests cover ASCII only and ignore the locale, so a byte of a multi-byte character is
// neither a letter nor a digit.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// The percent-encode sets, as byte predicates.
bool in_controls(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The path and userinfo sets build on this one, so a character added here is escaped in those
// parts too. '%' is in none of the sets: an escape already in the input, such as "%20", stays as
// it is instead of becoming "%2520".
bool in_fragment_set(unsigned char c) {
  return in_controls(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_path_set(unsigned char c) { return in_fragment_set(c) || c == '#' || c == '?' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
// Stands apart from the path set: it escapes '#' and the single quote, but leaves '?', '`', '{'
// and '}' as written.
bool in_special_query_set(unsigned char c) {
  return in_controls(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

// Escapes byte by byte, so a character of several UTF-8 bytes gives several escapes: "é" (C3 A9)
// becomes "%C3%A9".
template <class Predicate>
std::string encode(std::string_view text, Predicate in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A plain char may be negative; unsigned, the shift and mask below give indexes from 0 to 15.
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that keeps malformed escapes as written.
std::string lenient_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be inside the text: "%4" at the end is copied as written, while "%41"
    // becomes 'A'.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// ---- Hosts ----

// One part of an IPv4 address: decimal, 0x-hex or 0-octal. nullopt when not a number.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" has lost its prefix and counts as zero. A lone "0" never gets here empty, since
  // the octal case needs two characters.
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    int digit = base == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Stopping here also keeps the arithmetic from wrapping: the value before each step is below
    // 2^40, so sixteen times it plus a digit fits in 64 bits.
    if (value > 0xFFFFFFFFull * 256) return value;  // large enough to fail the range check
  }
  return value;
}

// The result has at least one part, even for an empty host, so callers may take back(). One
// trailing dot is forgiven: "1.2.3.4." gives four parts, but "1..2" keeps its empty middle part,
// which parse_ipv4 refuses.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // The last number fills all the bytes the earlier ones leave: with four parts it must be below
  // 2^8, with two below 2^24, with one below 2^32.
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  // For "127.1" the sum starts at 1 and adds 127 << 24, which prints as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

Result<std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  std::array<unsigned char, 16> bytes{};
  // A zone suffix such as "%eth0" is refused before the system's parser sees the text.
  if (text.find('%') != std::string::npos || inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
    return fail("invalid IPv6 address");
  }
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The longest run of two or more zero pieces (the first of equals) becomes "::".
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // best_length starts at 1, so a single zero piece is written as "0"; the strict comparison
    // keeps the first of two equal runs.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // After an earlier piece its ':' is already written, so one more completes the "::". For
      // 1:0:0:0:0:0:0:8 the output grows as "1:", "1::", "1::8".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", pieces[i]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return fail("empty host");
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before folding and checking, so an escape cannot hide a character: "%41" ends
  // as 'a', and "%2F" becomes '/' and is refused. A '%' that survives decoding is refused as well.
  std::string domain = lenient_decode(input);
  for (char& c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return fail("invalid international domain name");
    c = lower(c);
  }
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  for (char c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || kForbidden.find(c) != std::string_view::npos) {
      return fail("invalid domain character");
    }
  }
  if (domain.empty()) return fail("empty host");
  // Numeric hosts are rewritten as four decimal numbers here; host_is_loopback relies on that
  // form.
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// ---- Path ----

bool is_single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

// Escaped dots count as dots in either case, so "%2E." climbs a level just as ".." does.
bool is_double_dot(std::string_view segment) {
  std::string folded;
  for (char c : segment) folded += lower(c);
  return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// The path of a special URL: segments split at '/' or '\', dot segments resolved.
std::string parse_special_path(std::string_view input) {
  std::vector<std::string> segments;
  if (!input.empty() && is_slash(input.front(), true)) input.remove_prefix(1);
  for (;;) {
    std::size_t end = 0;
    while (end < input.size() && !is_slash(input[end], true)) ++end;
    std::string_view segment = input.substr(0, end);
    bool last = end == input.size();
    if (is_double_dot(segment)) {
      // At the root there is nothing to remove, so extra ".." segments have no effect.
      if (!segments.empty()) segments.pop_back();
      // A closing dot segment leaves an empty segment, which keeps the trailing slash: "/a/b/.."
      // gives "/a/", and "/a/b/../c" gives "/a/c".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      // Empty segments are kept too, so "/a//b" is unchanged and an empty input gives "/".
      segments.push_back(encode(segment, in_path_set));
    }
    if (last) break;
    input.remove_prefix(end + 1);
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path.empty() ? "/" : path;
}

// Trims controls and spaces at both ends, then drops tabs and line breaks anywhere: a scheme
// broken by a newline, "ht\ntp", reads as "http".
std::string clean_input(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

Status parse_authority(std::string_view authority, Url& url) {
  // The last '@' ends the user part; an earlier one belongs to it and is escaped: "a@b@host" has
  // the user "a%40b" and the host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first ':' splits name from password, so a password may itself contain colons, stored as
    // "%3A".
    auto colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), in_userinfo_set);
  }
  // The port follows the last ':' outside brackets.
  std::size_t colon = std::string_view::npos;
  bool bracket = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') bracket = true;
    if (authority[i] == ']') bracket = false;
    // The scan stops at the first ':' outside brackets, so the colons of "[::1]:80" inside them
    // are passed over. A second one falls into the port text and fails the digits test.
    if (authority[i] == ':' && !bracket) {
      colon = i;
      break;
    }
  }
  auto host = parse_host(authority.substr(0, colon));
  if (!host) return fail(host.error());
  url.host = *host;
  if (colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    if (!std::all_of(digits.begin(), digits.end(), is_digit)) return fail("invalid port number");
    // An empty port, as in "host:", is accepted and leaves the port unset.
    if (!digits.empty()) {
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      unsigned long port = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      // The error code covers numbers too long for the type, the comparison those that fit but
      // exceed a port.
      if (ec != std::errc() || port > 65535) return fail("invalid port number");
      if (port != default_port(url.scheme)) url.port = static_cast<uint16_t>(port);
    }
  }
  return ok();
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  // Holds the characters that every view below points into, so it must live until the parts are
  // copied into the Url.
  std::string input = clean_input(text);
  std::string_view rest = input;
  // Scheme.
  std::size_t colon = 0;
  if (rest.empty() || !is_alpha(rest.front())) return fail("relative URL without a base");
  while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' ||
                                 rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon == rest.size() || rest[colon] != ':') return fail("relative URL without a base");
  Url url;
  for (char c : rest.substr(0, colon)) url.scheme += lower(c);
  rest.remove_prefix(colon + 1);
  url.special = default_port(url.scheme).has_value();
  // Other schemes keep all that follows the colon in path, unencoded, with any '?' or '#' still in
  // it: "mailto:a?b" has the path "a?b" and no query.
  if (!url.special) {
    url.path = std::string(rest);
    return url;
  }
  // Authority: every leading slash or backslash is skipped, as browsers do.
  while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
  std::size_t authority_end = 0;
  while (authority_end < rest.size() && !is_slash(rest[authority_end], true) && rest[authority_end] != '?' &&
         rest[authority_end] != '#') {
    ++authority_end;
  }
  if (auto parsed = parse_authority(rest.substr(0, authority_end), url); !parsed) return fail(parsed.error());
  rest.remove_prefix(authority_end);
  // Path, query, fragment.
  std::size_t fragment_at = rest.find('#');
  // The fragment is cut before the query is looked for, as a '?' after '#' belongs to the
  // fragment: "/p#a?b" has no query.
  if (fragment_at != std::string_view::npos) {
    url.fragment = encode(rest.substr(fragment_at + 1), in_fragment_set);
    rest = rest.substr(0, fragment_at);
  }
  std::size_t query_at = rest.find('?');
  // A bare '?' sets an empty query, distinct from none, and serialize writes the '?' back.
  if (query_at != std::string_view::npos) {
    url.query = encode(rest.substr(query_at + 1), in_special_query_set);
    rest = rest.substr(0, query_at);
  }
  url.path = parse_special_path(rest);
  return url;
}

std::string Url::serialize() const {
  if (!special) return scheme + ":" + path;
  std::string out = scheme + "://";
  // A password without a name still needs the "@" and gives ":password@"; an empty password loses
  // its colon.
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Empty only when no port is set and the scheme is not in the table.
std::optional<uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

bool Url::host_is_loopback() const {
  // A serialised IPv4 host is four decimal numbers; a domain never is.
  bool ipv4 = std::all_of(host.begin(), host.end(), [](char c) { return is_digit(c) || c == '.'; });
  return host == "localhost" || host == "[::1]" || (ipv4 && host.starts_with("127."));
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view text) {
    std::string spaced(text);
    // '+' must turn into a space before the escapes are decoded; afterwards a real plus sent as
    // "%2B" would become a space too.
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return utf8_lossy(lenient_decode(spaced));
  };
  while (!query.empty()) {
    // Items are split before decoding, so "%26" and "%3D" stay data. "a=1&&b" gives ("a", "1") and
    // ("b", ""), and "a=b=c" gives ("a", "b=c").
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    pairs.emplace_back(decode(item.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(item.substr(eq + 1)));
  }
  return pairs;
}

// Stricter than the URL sets above: every byte but ASCII letters, digits and "*-._" is changed. A
// literal '+' becomes "%2B", which keeps it apart from an encoded space.
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Each pair adds at least "=", so the output is empty only before the first one.
    if (!out.empty()) out += '&';
    out += form_urlencode(key) + "=" + form_urlencode(value);
  }
  return out;
}

}  // namespace vorn::net
