/*
 * Drives one libcurl request on Asio. run() suspends the caller and begin() adds the easy handle;
 * from then on libcurl says through on_socket and on_timer what to wait for, and each wait that
 * ends calls act(), which feeds the event back. finish() is the single end for success, failure
 * and cancellation, and it resumes the caller. These steps run on one strand, which keeps the
 * handles, watches and flags consistent without a lock.
 */
#include "src/net/curl_transfer.h"

#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/net/curl_error.h"

namespace vorn::net::detail {

// Held by shared_ptr, so a queued handler can still read `gone` after the entry has left the map.
// The two flags mark a wait under way in each direction.
struct Transfer::Watch {
  explicit Watch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t socket)
      : descriptor(strand, socket) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
  bool reading = false;
  bool writing = false;
  bool gone = false;  // released: handlers still queued must do nothing
};

Transfer::Transfer(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)), timer_(strand_) {}

Result<std::shared_ptr<Transfer>> Transfer::create(const asio::any_io_executor& executor) {
  std::shared_ptr<Transfer> transfer(new Transfer(executor));
  transfer->multi_ = curl_multi_init();
  transfer->easy_ = curl_easy_init();
  // On failure the destructor frees whichever of the two handles was made.
  if (!transfer->multi_ || !transfer->easy_) {
    return fail("failed to build HTTP client: " + curl_failure(CURLE_FAILED_INIT));
  }
  Transfer* self = transfer.get();
  curl_multi_setopt(self->multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
  curl_multi_setopt(self->multi_, CURLMOPT_SOCKETDATA, self);
  curl_multi_setopt(self->multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
  curl_multi_setopt(self->multi_, CURLMOPT_TIMERDATA, self);
  curl_easy_setopt(self->easy_, CURLOPT_ERRORBUFFER, self->error_buffer_);
  // Sockets are closed here so that their Asio watch is dropped before the number is reused.
  curl_easy_setopt(self->easy_, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close_socket);
  curl_easy_setopt(self->easy_, CURLOPT_CLOSESOCKETDATA, self);
  return transfer;
}

Transfer::~Transfer() {
  // The easy handle must leave the multi handle before either is cleaned up. After finish() this
  // has already happened and multi_ is null.
  if (added_ && !finished_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  for (auto& [socket, watch] : watches_) {
    watch->gone = true;
    // libcurl owns the sockets; without release() the descriptor's destructor would close a number
    // that is not its own.
    watch->descriptor.release();
  }
  curl_slist_free_all(headers_);
  curl_mime_free(mime_);
}

template <class Handler>
struct Transfer::CompletionOf final : Transfer::Completion {
  explicit CompletionOf(Handler h) : handler(std::move(h)) {}
  void complete(CURLcode code) override {
    auto executor = asio::get_associated_executor(handler);
    // Posted, not called, so the waiting coroutine does not resume in the middle of finish(). The
    // executor is read first because the handler is moved away here.
    asio::post(executor, [handler = std::move(handler), code]() mutable { std::move(handler)(code); });
  }
  Handler handler;
};

namespace {

// Kept out of the coroutine: g++ 12 destroys a capturing lambda written inside a co_await
// expression twice, so the initiation is built in a plain function.
template <class Token>
auto async_run(std::shared_ptr<Transfer> self, Token&& token) {
  return asio::async_initiate<Token, void(CURLcode)>(
      [self](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        self->begin_with(std::move(handler), slot);
      },
      token);
}

}  // namespace

template <class Handler>
void Transfer::begin_with(Handler handler, asio::cancellation_slot slot) {
  begin(std::make_unique<CompletionOf<Handler>>(std::move(handler)), slot);
}

asio::awaitable<CURLcode> Transfer::run() {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  // Tracked work keeps the caller's executor from running out of work while only libcurl's waits
  // are pending.
  work_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  auto running = async_run(self, asio::use_awaitable);
  co_return co_await std::move(running);
}

void Transfer::begin(std::unique_ptr<Completion> completion, asio::cancellation_slot slot) {
  if (slot.is_connected()) {
    // A late emission (after the end) finds the transfer finished or gone: harmless.
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) self->abort(CURLE_ABORTED_BY_CALLBACK);
    });
  }
  completion_ = std::move(completion);
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->finished_) return;
    // Adding the handle makes libcurl ask for a very short timeout through on_timer; that expiry
    // leads to the first act() and so starts the request.
    CURLMcode added = curl_multi_add_handle(self->multi_, self->easy_);
    if (added != CURLM_OK) {
      self->finish(CURLE_FAILED_INIT);
      return;
    }
    self->added_ = true;
  });
}

void Transfer::abort(CURLcode code) {
  // Callable from any thread: the check happens on the strand, so of several aborts, or an abort
  // racing the normal end, only the first finishes the transfer.
  asio::dispatch(strand_, [self = shared_from_this(), code] {
    if (!self->finished_) self->finish(code);
  });
}

void Transfer::act(curl_socket_t socket, int events) {
  if (finished_) return;
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
      // The return is needed because finish() has destroyed the multi handle that the loop reads
      // from.
      finish(message->data.result);
      return;
    }
  }
}

void Transfer::arm(curl_socket_t socket, const std::shared_ptr<Watch>& watch) {
  if (finished_ || watch->gone) return;
  auto wait = [this, socket, watch](asio::posix::descriptor_base::wait_type type, bool& pending, int event) {
    pending = true;
    // The handler holds the transfer and the watch, so the reference to the flag stays valid until
    // it has run.
    watch->descriptor.async_wait(type, asio::bind_executor(strand_, [self = shared_from_this(), socket, watch, event,
                                                                     &pending](const boost::system::error_code& error) {
                                   pending = false;
                                   if (error || watch->gone) return;
                                   self->act(socket, event);
                                   // An Asio wait fires once, so it is renewed as long as act()
                                   // did not drop the socket.
                                   if (!watch->gone) self->arm(socket, watch);
                                 }));
  };
  // The flag prevents a second wait in the same direction: if both are wanted and a read wait is
  // pending, only the write wait starts.
  if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
    wait(asio::posix::descriptor_base::wait_read, watch->reading, CURL_CSELECT_IN);
  }
  if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
    wait(asio::posix::descriptor_base::wait_write, watch->writing, CURL_CSELECT_OUT);
  }
}

void Transfer::forget(curl_socket_t socket) {
  auto it = watches_.find(socket);
  if (it == watches_.end()) return;
  it->second->gone = true;
  it->second->descriptor.release();  // deregisters and cancels its waits; does not close
  watches_.erase(it);
}

void Transfer::finish(CURLcode code) {
  // Set first, because the cleanup below calls back into on_socket and on_close_socket, which must
  // not create new watches now. Callers test the flag beforehand, since this may run only once.
  finished_ = true;
  timer_.cancel();
  if (added_) curl_multi_remove_handle(multi_, easy_);
  added_ = false;
  // Closes this transfer's connection (nothing is kept for reuse).
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (auto& [socket, watch] : watches_) {
    watch->gone = true;
    watch->descriptor.release();
  }
  watches_.clear();
  // Moving the completion out lets it run once at most. The work guard is dropped only after the
  // result has been posted, so the executor stays busy until then.
  if (auto completion = std::move(completion_)) completion->complete(code);
  work_ = nullptr;
}

int Transfer::on_socket(CURL*, curl_socket_t socket, int what, void* data, void*) {
  auto* self = static_cast<Transfer*>(data);
  if (what == CURL_POLL_REMOVE) {
    self->forget(socket);
    return 0;
  }
  if (self->finished_) return 0;
  auto& watch = self->watches_[socket];
  if (!watch) watch = std::make_shared<Watch>(self->strand_, socket);
  // libcurl passes the full set of wanted directions, so it replaces the old one. A pending wait
  // for a direction no longer wanted fires at most once more and is not renewed.
  watch->wanted = what;
  self->arm(socket, watch);
  return 0;
}

int Transfer::on_timer(CURLM*, long timeout_ms, void* data) {
  auto* self = static_cast<Transfer*>(data);
  if (timeout_ms < 0 || self->finished_) {
    self->timer_.cancel();
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  // Even a timeout of 0 goes through the timer, because libcurl must not be re-entered from its
  // own callback. A new expiry cancels the earlier wait, whose handler then sees an error and does
  // nothing. The weak pointer keeps a pending timer from holding the transfer alive.
  self->timer_.async_wait(
      asio::bind_executor(self->strand_, [weak = self->weak_from_this()](const boost::system::error_code& error) {
        auto locked = weak.lock();
        if (!error && locked) locked->act(CURL_SOCKET_TIMEOUT, 0);
      }));
  return 0;
}

int Transfer::on_close_socket(void* data, curl_socket_t socket) {
  static_cast<Transfer*>(data)->forget(socket);
  return ::close(socket);
}

}  // namespace vorn::net::detail
