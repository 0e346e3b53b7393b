#pragma once
// One libcurl transfer driven by the Asio runtime: a multi handle of its own (so nothing is
// shared with another request), its sockets watched through Asio descriptors, curl's timer
// on an Asio timer, everything on one strand. Internal to src/net.
#include <curl/curl.h>

#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "src/core/result.h"

namespace vorn::net::detail {

namespace asio = boost::asio;

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // Fails with "failed to build HTTP client: {cause}" when curl cannot make its handles.
  static Result<std::shared_ptr<Transfer>> create(const asio::any_io_executor& executor);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The easy handle, to set options on before run(). Owned by the transfer.
  CURL* easy() const { return easy_; }
  // curl's error buffer (set as CURLOPT_ERRORBUFFER by the constructor).
  const char* error_text() const { return error_buffer_; }
  // Freed with the transfer (after the easy handle).
  void own(curl_slist* headers) { headers_ = headers; }
  void own(curl_mime* mime) { mime_ = mime; }

  // Runs the transfer to its end and gives curl's result. Cancelling the awaiting
  // coroutine ends the transfer at once with CURLE_ABORTED_BY_CALLBACK. Once only.
  asio::awaitable<CURLcode> run();

  // Ends a running transfer with `code`; nothing once it has ended. Any thread.
  void abort(CURLcode code);

 private:
  struct Watch;
  explicit Transfer(const asio::any_io_executor& executor);

  // The waiting coroutine's completion, invoked once on its own executor.
  struct Completion {
    virtual ~Completion() = default;
    virtual void complete(CURLcode code) = 0;
  };
  template <class Handler>
  struct CompletionOf;

  void begin(std::unique_ptr<Completion> completion, asio::cancellation_slot slot);

 public:
  // For the initiation of run() only.
  template <class Handler>
  void begin_with(Handler handler, asio::cancellation_slot slot);

 private:
  void act(curl_socket_t socket, int events);
  void arm(curl_socket_t socket, const std::shared_ptr<Watch>& watch);
  void forget(curl_socket_t socket);
  void finish(CURLcode code);

  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static int on_close_socket(void* self, curl_socket_t socket);

  // Everything below is touched on strand_ only.
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_mime* mime_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unique_ptr<Completion> completion_;
  asio::any_io_executor work_;  // keeps the caller's executor alive while running
  bool added_ = false;
  bool finished_ = false;
};

}  // namespace vorn::net::detail
