#pragma once
// An opener that records what it was asked and can be told to fail: the desktop opener
// cannot run here, and the store only hands it paths.
#include <optional>
#include <string>
#include <vector>

#include "src/host/facilities.h"

namespace vorn::testing {

class RecordingOpener : public host::Opener {
 public:
  Status open_url(const std::string& url) override { return answer("url " + url); }
  Status open_path(const std::string& path) override { return answer("open " + path); }
  Status reveal_item(const std::string& path) override { return answer("reveal " + path); }

  std::vector<std::string> calls;
  std::optional<std::string> failure;  // the text every call fails with, when set

 private:
  Status answer(std::string call) {
    calls.push_back(std::move(call));
    if (failure) return fail(*failure);
    return ok();
  }
};

}  // namespace vorn::testing
