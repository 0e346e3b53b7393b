/*
 * Finds whether a server reads markup and, for one that does, builds an escaped copy of the body.
 */
#include "src/host/notification_text.h"

#include <algorithm>

namespace vorn::host {

bool server_reads_body_markup(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(), "body-markup") != capabilities.end();
}

std::string notification_body(std::string_view body, bool markup) {
  if (!markup) return std::string(body);
  std::string out;
  out.reserve(body.size());
  // The input is read once, so the "&" of an added "&lt;" is not escaped again.
  for (char c : body) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vorn::host
