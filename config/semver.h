#pragma once
// Semantic versions (major.minor.patch[-pre-release][+build]) as the package information
// and the updater use them.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/core/result.h"

namespace vorn {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the leading "-"; empty when there is none
  std::string build;        // without the leading "+"; empty when there is none

  bool operator==(const SemVer&) const = default;
};

// Parses the strict form: three decimal numbers without leading zeros, then optional
// dot-separated pre-release and build identifiers. Fails with "invalid version `TEXT`: WHY".
Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, a pre-release ranks below its release, pre-release
// identifiers compare numerically when both are numbers and by text otherwise; build
// metadata takes no part.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

// "0.18.2", "1.0.0-rc.1+build.5".
std::string to_string(const SemVer& version);

}  // namespace vorn
