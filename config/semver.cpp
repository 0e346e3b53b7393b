/*
 * Parses version text into a SemVer, orders two versions and writes one back as text. Parsing cuts
 * from the back: build metadata, then pre-release, and what is left must be three numbers. The
 * helpers fail with a bare reason, and parse_semver puts the whole input in front of it. Ordering
 * splits the pre-release again and relies on what parsing enforced, above all that numeric
 * identifiers have no leading zeros.
 */
#include "config/semver.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace vorn {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2", and "" gives one empty piece; the callers
// rely on this to refuse stray dots. The pieces point into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

Result<std::uint64_t> parse_number(std::string_view part) {
  if (!is_digits(part)) return fail("expected a decimal number");
  if (part.size() > 1 && part[0] == '0') return fail("leading zero in a number");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // 18446744073709551615 still fits; one more makes from_chars report an error.
  if (ec != std::errc{} || end != part.data() + part.size()) return fail("number out of range");
  return value;
}

// Pre-release identifiers may not be empty, and numeric ones carry no leading zero;
// build identifiers may be any non-empty run of the allowed characters.
Status check_identifiers(std::string_view dotted, bool numeric_leading_zero_forbidden) {
  for (std::string_view id : split_dots(dotted)) {
    if (id.empty()) return fail("empty identifier");
    for (char c : id) {
      if (!is_identifier_char(c)) return fail(fmt::format("unexpected character '{}'", c));
    }
    // Refuses "01" but accepts "0" and "01a", which is not a number.
    if (numeric_leading_zero_forbidden && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return fail("leading zero in a number");
    }
  }
  return ok();
}

Result<SemVer> parse_parts(std::string_view text) {
  SemVer v;
  // The build goes first because it may contain "-": "1.0.0+a-b" has no pre-release. A second "+"
  // stays in the build and fails the character check.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (auto s = check_identifiers(v.build, false); !s) return std::unexpected(s.error());
    text = text.substr(0, plus);
  }
  // Only the first "-" separates; "1.0.0-x-y" has the pre-release "x-y".
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (auto s = check_identifiers(v.pre_release, true); !s) return std::unexpected(s.error());
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core = split_dots(text);
  if (core.size() != 3) return fail("expected major.minor.patch");
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = parse_number(core[i]);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  return v;
}

// The first differing pair of identifiers decides. For "rc.2" and "rc.10", "rc" ties, then one
// digit against two gives less. Numbers are compared as text, so their length cannot overflow
// anything.
std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
  // A version without pre-release ranks above one with.
  if (a.empty() && b.empty()) return std::strong_ordering::equal;
  if (a.empty()) return std::strong_ordering::greater;
  if (b.empty()) return std::strong_ordering::less;
  std::vector<std::string_view> pa = split_dots(a), pb = split_dots(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = is_digits(pa[i]), nb = is_digits(pb[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (na && nb) {
      // Without leading zeros a longer number is the larger one.
      order = pa[i].size() <=> pb[i].size();
      if (order == 0) order = pa[i] <=> pb[i];
    } else if (na != nb) {
      // A number ranks below a text identifier: "1" before "alpha".
      order = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = pa[i] <=> pb[i];
    }
    if (order != 0) return order;
  }
  // With all shared identifiers equal, the longer list ranks higher: "rc" before "rc.1".
  return pa.size() <=> pb.size();
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto parsed = parse_parts(text);
  if (!parsed) return fail(fmt::format("invalid version `{}`: {}", text, parsed.error()));
  return parsed;
}

// An equal result does not imply ==, which also compares the build.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto o = a.major <=> b.major; o != 0) return o;
  if (auto o = a.minor <=> b.minor; o != 0) return o;
  if (auto o = a.patch <=> b.patch; o != 0) return o;
  return compare_pre_release(a.pre_release, b.pre_release);
}

std::string to_string(const SemVer& v) {
  std::string text = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre_release.empty()) text += "-" + v.pre_release;
  if (!v.build.empty()) text += "+" + v.build;
  return text;
}

}  // namespace vorn
