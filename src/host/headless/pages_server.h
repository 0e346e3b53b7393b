#pragma once
// Serves the embedded front end to a browser on 127.0.0.1 and carries each window's
// page calls and events over a WebSocket, through the same permission check and
// dispatcher as a web view.
//
// Each window gets a random 128-bit token bound to its label; its address is
// http://127.0.0.1:PORT/index.html?window=<token>#<route>. The WebSocket
// ws://127.0.0.1:PORT/__vorn/ipc?window=<token> refuses a missing or unknown token and
// any Origin but http://127.0.0.1:PORT. The server runs on a thread of its own; calls
// are handed to the UI thread.
//
// A page's end is its WebSocket's end (the page opens one and never another). When the
// last page of a window ends, the window waits kPageReturnGrace on the App's clock for a
// page in its place (a reload): one that comes is told to the program as a lost page that
// was loaded again (App::page_lost, as the desktop host tells of a web process that ended);
// if none comes, the window's handler hears WindowEvent::kPageEnded. A window that went in
// the meantime, or a new window of the same label, hears nothing of it.
#include <chrono>
#include <cstdint>
#include <memory>

#include "src/core/result.h"
#include "src/host/headless/headless_platform.h"

namespace vorn {
class AssetTable;
}

namespace vorn::host {

inline constexpr std::chrono::seconds kPageReturnGrace{3};

class PagesServer final : public PageChannel {
 public:
  // Listens on 127.0.0.1:port (0 picks a free port). The platform and assets must
  // outlive the server.
  static Result<std::unique_ptr<PagesServer>> start(HeadlessPlatform& platform, const AssetTable& assets,
                                                    uint16_t port);
  ~PagesServer() override;

  uint16_t port() const;
  std::string window_url(const std::string& label) override;
  void window_created(const std::string& label) override;
  void window_destroyed(const std::string& label) override;
  void run_page_callback(const std::string& label, uint64_t callback_id, const std::string& payload_json) override;

  struct Impl;

 private:
  explicit PagesServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::host
