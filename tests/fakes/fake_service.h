#pragma once
// A scriptable HTTP/1.1 service on 127.0.0.1 for tests: routes answer with a scripted
// status, headers (any number of Set-Cookie lines), a whole, chunked or trickled body, a
// hang or a close; every request is recorded byte for byte as it arrived.
//
// One FakeService runs its own I/O thread. Its methods may be called from any thread;
// handlers run on the service's thread. Stopping (or destroying) the service closes the
// listener and every open connection, hangs included.
//
// Used in-process by GoogleTest cases and by the standalone `vorn-fake-service` program
// (which adds the /__fake/ admin routes; see fake_routes_json.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/result.h"
#include "tests/support/eventually.h"

namespace vorn::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it reached the service.
struct RecordedRequest {
  std::string method;
  std::string target;  // as written in the request line, query included
  std::string path;    // target up to the first '?'
  std::string query;   // after the '?', without it; empty when there is none
  HeaderList headers;  // in arrival order, names as written
  std::string body;    // decoded from chunked framing when the request used it
  std::string raw;     // every byte of the request, head and body, as received

  // The first header of that name (names compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // Every header of that name, in order.
  std::vector<std::string> headers_named(std::string_view name) const;
};

// What a route answers.
struct FakeResponse {
  enum class Start {
    kAnswer,  // write the head and the body
    kHang,    // read the request, then answer nothing until the client goes away
    kClose,   // read the request, then close the connection without a byte
  };
  enum class Framing {
    kLength,      // Content-Length of the body (unless `headers` already hold one)
    kChunked,     // Transfer-Encoding: chunked, one chunk per piece
    kUntilClose,  // no length; the end of the body is the end of the connection
  };
  enum class Ending {
    kFinish,  // the answer is complete; the connection may serve another request
    kHang,    // after the body, send nothing more and keep the connection open
    kClose,   // after the body, close the connection (even mid-body for kLength)
  };

  unsigned status = 200;
  std::string reason;  // empty: the usual reason phrase of `status`
  HeaderList headers;
  std::string body;                             // used when `pieces` is empty
  std::vector<std::string> pieces;              // the body as separate writes
  std::chrono::milliseconds piece_interval{0};  // pause before each piece after the first
  bool repeat_pieces = false;                   // trickle: send the pieces again and again, for ever
  // The pieces are more header lines ("Name: value\r\n"): the head is never ended and no
  // body follows (with `repeat_pieces`, a head that never ends).
  bool pieces_in_head = false;
  Start start = Start::kAnswer;
  Framing framing = Framing::kLength;
  Ending ending = Ending::kFinish;

  static FakeResponse json(unsigned status, std::string body);
  static FakeResponse text(unsigned status, std::string content_type, std::string body);
  static FakeResponse hang();
  static FakeResponse close();
};

using Handler = std::function<FakeResponse(const RecordedRequest&)>;

// The certificate the service presents for https (PEM texts).
struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

class FakeService {
 public:
  struct Options {
    std::optional<TlsIdentity> tls;  // https when set
    uint16_t port = 0;               // 0: a free port
    bool admin_routes = false;       // serve /__fake/routes and /__fake/requests
  };

  // Binds 127.0.0.1 and starts serving. Fails with the bind or TLS set-up error.
  static Result<std::unique_ptr<FakeService>> start(Options options);
  static Result<std::unique_ptr<FakeService>> start() { return start(Options{}); }
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;

  // Routes: method ("*" for any) and path (the target without its query). A later route
  // for the same method and path replaces the earlier one. Unrouted requests get 404
  // with {"error":"no route"}.
  void on(std::string method, std::string path, FakeResponse response);
  void on(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // Connections accepted so far (TLS handshakes need not have succeeded).
  std::size_t connections() const;
  // Blocks until at least `count` requests were recorded or `limit` passed; answers
  // whether they were. For tests that must know a request is in flight.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = testing_tools::kEventuallyBound) const;

  // Closes the listener and all connections and joins the thread. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit FakeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::fakes
