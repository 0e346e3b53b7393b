/*
 * Turns libcurl codes into text, preferring the given detail, without trailing line breaks, over
 * the generic text for the code.
 */
#include "src/net/curl_error.h"

namespace vorn::net {

std::string curl_failure(CURLcode code, std::string_view detail) {
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
  if (!detail.empty()) return std::string(detail);
  return curl_easy_strerror(code);
}

std::string curl_failure(CURLMcode code) { return curl_multi_strerror(code); }

}  // namespace vorn::net
