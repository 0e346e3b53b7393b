#pragma once
// Readable names for the cases of a parameterized table, in place of GoogleTest's index
// (which ctest turns into a dump of the case's bytes, heap addresses included, for a case
// that cannot be printed):
//   INSTANTIATE_TEST_SUITE_P(Table, Suite, testing::Values(...), CaseName<&Case::text>{});
// names each case by its index and the field that tells it apart, every character a test
// name may not hold written '_', at most 40 of them.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::testing_tools {

inline std::string case_name(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index);
  name += '_';
  for (char c : text.substr(0, 40)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? c : '_';
  }
  return name;
}

template <auto Field>
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    const auto& value = info.param.*Field;
    if constexpr (requires { std::string_view(value); })
      return case_name(info.index, std::string_view(value));
    else
      return case_name(info.index, std::to_string(value));
  }
};

}  // namespace vorn::testing_tools
