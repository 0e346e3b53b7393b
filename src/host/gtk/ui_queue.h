#pragma once
// Closures for the UI thread, first in first out, from any thread. Each batch runs in
// one idle callback of GLib's default main context; closures posted while a batch runs
// wait for the next one, so a closure that posts never starves the loop.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vorn::host::gtk {

class UiQueue : public std::enable_shared_from_this<UiQueue> {
 public:
  // Any thread.
  void post(std::function<void()> closure);

 private:
  static int drain(void* self);  // a GSourceFunc; the source holds a reference to us
  void run_batch();

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool scheduled_ = false;                   // guarded by mutex_
};

}  // namespace vorn::host::gtk
