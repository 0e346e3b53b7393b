#pragma once
// Readable, unique names for the cases of parameterised tests.
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::testing_names {

// "plugin:store|load" case 3 -> "3_plugin_store_load".
inline std::string case_name(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index);
  if (!text.empty()) name += "_";
  for (char ch : text) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

}  // namespace vorn::testing_names
