/*
 * Collects closures under a lock and runs them in batches from a GLib idle source, at most one of
 * which is pending.
 */
#include "src/host/gtk/ui_queue.h"

#include <glib.h>

#include "src/core/log.h"

namespace vorn::host::gtk {

void UiQueue::post(std::function<void()> closure) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(closure));
    // Three posts before a drain add one source, which runs all three.
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (!schedule) return;
  // The source keeps the queue alive until it has run, even past its owner.
  auto* keep = new std::shared_ptr<UiQueue>(shared_from_this());
  g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain, keep,
                  [](gpointer data) { delete static_cast<std::shared_ptr<UiQueue>*>(data); });
}

int UiQueue::drain(void* data) {
  (*static_cast<std::shared_ptr<UiQueue>*>(data))->run_batch();
  return G_SOURCE_REMOVE;
}

void UiQueue::run_batch() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // Swap and flag reset share one lock, so a later post schedules anew; closures run unlocked
    // and may post.
    batch.swap(queue_);
    scheduled_ = false;
  }
  for (auto& closure : batch) run_guarded("ui", closure);
}

}  // namespace vorn::host::gtk
