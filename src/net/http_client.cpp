/*
 * Turns a Request into one curl transfer and the answer back into a result. HttpClient::send and
 * HttpClient::stream each put their handlers into an Exchange and await perform, which checks the
 * request, sets curl's options and races the transfer against a watchdog for the deadline and the
 * stall limit. curl's callbacks record the head, the body count, the time of the last activity and
 * any handler error in that Exchange, so it must stay alive until the transfer has ended. perform
 * then weighs those records before curl's own code, because a callback that stops on purpose also
 * looks like a curl error.
 */
#include "src/net/http_client.h"
#include "src/core/run_on.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/core/log.h"
#include "src/net/curl_error.h"
#include "src/net/curl_transfer.h"
#include "src/net/url.h"

namespace vorn::net {

namespace {

using detail::Transfer;

// For a transfer that reported no failure although no final head was completed, so there is no
// status to return.
constexpr const char* kNoAnswer = "the server sent no HTTP answer";

// Concurrent first requests wait here until the one that runs the initialisation has finished, so
// none of them makes a curl handle before it.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads b without a bound of its
  // own.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An HTTP token: letters, digits and the marks in kExtra, at least one character. Blanks, colons
// and line ends are refused, so "X-Id" passes and "X Id" or "X:Id" does not.
bool is_token(std::string_view text) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// The address to hand to curl, after the scheme rule; fails before anything is sent.
Result<std::string> checked_url(const ClientConfig& config, std::string_view text) {
  auto url = parse_url(text);
  if (!url) return fail(url.error());
  // Plain http needs both the config's permission and a loopback host; either one alone is
  // refused.
  if (url->scheme == "http") {
    if (!config.allow_loopback_http || !url->host_is_loopback()) {
      return fail("refusing plain http to " + url->host + ": only https is allowed");
    }
  } else if (url->scheme != "https") {
    return fail("unsupported URL scheme: " + url->scheme);
  }
  if (url->host.empty()) return fail("empty host");
  // A fragment has a meaning only for the client and is not part of an HTTP request.
  url->fragment.reset();
  // curl gets the address rebuilt from the parsed parts, not the caller's text, so it connects to
  // the host that was checked above.
  return url->serialize();
}

// Keeps line ends out of the lines that set_options later joins from names and values. A bad value
// is reported by its header's name alone, so the value does not end up in the error text.
Status check_request(const Request& request) {
  if (!is_token(request.method)) return fail("invalid HTTP method: " + request.method);
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return fail("invalid header name: " + name);
    if (!valid_header_value(value)) return fail("invalid header value for " + name);
  }
  // set_options looks at the body first, so with both set the form would be dropped without a
  // word.
  if (request.body && request.form) return fail("a request has either a body or a form");
  return ok();
}

// Adds the extra CA file to the store curl built from the system's.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* path) {
  // The store still belongs to the SSL context. Loading into it adds to the certificates already
  // there; putting a new store in its place would lose them.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // OpenSSL returns 1 for success. The error code ends the connection attempt, so an unreadable
  // file fails the request instead of being passed over.
  if (X509_STORE_load_locations(store, static_cast<const char*>(path), nullptr) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// What the curl callbacks write into while the coroutine waits for the transfer.
struct Exchange {
  Clock* clock = nullptr;
  // Ticks of the steady clock. Atomic because the callbacks write it on the transfer's strand
  // while watch reads it on the strand of the race.
  std::atomic<Clock::SteadyTime::rep> last_activity{0};
  ResponseHead head;
  bool head_done = false;
  HeadHandler on_head;
  BodyHandler on_body;
  // The text of the handler or limit that stopped the transfer; perform prefers it to curl's
  // description.
  std::optional<std::string> handler_error;
  // Marks a stop that on_head asked for, which perform reports as success although curl ends with
  // an error.
  bool stopped_after_head = false;
  // The upload total at the last progress call, kept to tell whether more has been sent since.
  curl_off_t seen_up = 0;
  std::optional<uint64_t> answer_limit;
  uint64_t body_bytes = 0;
  // The client's own bound (the deadline, the answer limit) ended the request.
  bool gave_up = false;

  // Needs answer_limit to be set. gave_up makes send fail the whole request even though a head has
  // arrived.
  void refuse_as_too_large() {
    handler_error = answer_too_large(*answer_limit);
    gave_up = true;
  }

  void touch() { last_activity = clock->steady_now().time_since_epoch().count(); }
  Clock::SteadyTime last() const { return Clock::SteadyTime(Clock::Duration(last_activity.load())); }
};

// The last Content-Length counts when there are several. A missing, malformed or overflowing one
// gives nullopt: the early check against the limit is then skipped, and on_write still counts the
// bytes that arrive.
std::optional<uint64_t> parse_length(const ResponseHead& head) {
  auto values = head.values("Content-Length");
  if (values.empty() || values.back().empty()) return std::nullopt;
  const std::string& text = values.back();
  // std::stoull alone would take a sign or trailing text: "-1" would wrap to a huge number and
  // "12, 12" would read as 12.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One header line of the answer (curl hands them over one by one, CR LF included).
bool take_header_line(Exchange& exchange, std::string_view line) {
  // Each status line starts the head afresh, so the headers of an interim answer do not mix with
  // those of the final one.
  if (line.starts_with("HTTP/")) {
    exchange.head = ResponseHead{};
    // In "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give
    // 404. A line without a reason phrase, such as "HTTP/2 200", works the same way.
    auto space = line.find(' ');
    if (space != std::string_view::npos)
      exchange.head.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return true;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The empty line ends a head. For the final one, on_head is asked before the limit is checked,
  // so a handler that answers kStop accepts an answer whose announced body is above the limit.
  if (line.empty()) {
    if (exchange.head.status >= 100 && exchange.head.status < 200) return true;  // an interim answer
    exchange.head_done = true;
    exchange.head.content_length = parse_length(exchange.head);
    if (exchange.on_head) {
      auto next = exchange.on_head(exchange.head);
      if (!next) {
        exchange.handler_error = next.error();
        return false;
      }
      if (*next == AfterHead::kStop) {
        exchange.stopped_after_head = true;
        return false;
      }
    }
    // A body announced above the limit is not waited for.
    if (exchange.answer_limit && exchange.head.content_length &&
        *exchange.head.content_length > *exchange.answer_limit) {
      exchange.refuse_as_too_large();
      return false;
    }
    return true;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !exchange.head.headers.empty()) {
    exchange.head.headers.back().second += " " + std::string(line.substr(line.find_first_not_of(" \t")));
    return true;
  }
  auto colon = line.find(':');
  // A line without a colon is skipped and does not fail the answer.
  if (colon == std::string_view::npos) return true;
  // Blanks around the value are dropped while the name stays as sent: "ETag:  abc " is stored as
  // "ETag" and "abc".
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  exchange.head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return true;
}

// curl aborts the transfer when a callback returns a count other than the one it was given, so 0
// is how a refused line stops it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  exchange.touch();
  return take_header_line(exchange, std::string_view(data, size * count)) ? size * count : 0;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  exchange.touch();
  // Counted before the piece is handed on. With a limit of 10, a piece of 6 bytes is delivered,
  // and a following one of 5 makes 11 and is refused whole.
  exchange.body_bytes += size * count;
  if (exchange.answer_limit && exchange.body_bytes > *exchange.answer_limit) {
    exchange.refuse_as_too_large();
    return 0;
  }
  // Without a handler the body is read and dropped, still under the limit.
  if (!exchange.on_body) return size * count;
  if (auto taken = exchange.on_body(std::string_view(data, size * count)); !taken) {
    exchange.handler_error = taken.error();
    return 0;
  }
  return size * count;
}

// Received bytes already count as activity where they arrive (on_header, on_write); curl reports
// them here again later, which would date them after the fact. Only sent bytes are news here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t up) {
  auto& exchange = *static_cast<Exchange*>(user);
  // curl calls this regularly even when nothing moves, and `up` is a running total, so only a
  // changed total counts as activity.
  if (up != exchange.seen_up) {
    exchange.seen_up = up;
    exchange.touch();
  }
  return 0;
}

// A multipart part reads its content from the request, which outlives the transfer.
struct PartReader {
  const std::string* content;
  size_t offset = 0;
};

// Hands out the next bytes that fit, and 0 at the end, which curl takes as the end of the part.
// Content of 10 bytes through a buffer of 4 goes out as 4, 4, 2 and 0.
size_t read_part(char* buffer, size_t size, size_t count, void* user) {
  auto& reader = *static_cast<PartReader*>(user);
  size_t n = std::min(size * count, reader.content->size() - reader.offset);
  std::copy_n(reader.content->data() + reader.offset, n, buffer);
  reader.offset += n;
  return n;
}

// Lets curl rewind a part when it has to send it again. Only offsets from the start are taken; one
// equal to the size is valid and means nothing is left.
int seek_part(void* user, curl_off_t offset, int origin) {
  auto& reader = *static_cast<PartReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > reader.content->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  reader.offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void set_form(Transfer& transfer, const std::vector<FormPart>& form, std::vector<PartReader>& readers) {
  CURL* easy = transfer.easy();
  curl_mime* mime = curl_mime_init(easy);
  transfer.own(mime);
  // curl keeps a pointer to each reader, so the vector must not reallocate while the parts are
  // added.
  readers.reserve(form.size());
  for (const auto& part : form) {
    curl_mimepart* piece = curl_mime_addpart(mime);
    curl_mime_name(piece, part.name.c_str());
    if (part.file_name) curl_mime_filename(piece, part.file_name->c_str());
    if (part.content_type) curl_mime_type(piece, part.content_type->c_str());
    readers.push_back(PartReader{&part.content});
    // The size given here lets curl work out the Content-Length of the whole form. There is no
    // free callback because the readers belong to perform.
    curl_mime_data_cb(piece, static_cast<curl_off_t>(part.content.size()), read_part, seek_part, nullptr,
                      &readers.back());
  }
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
}

// curl copies most of the strings set here but keeps bare pointers to the body, the CA path, the
// header list, `exchange` and the readers. The config, the request and those objects must
// therefore stay in place until the transfer has ended.
void set_options(Transfer& transfer, const ClientConfig& config, const Request& request, const std::string& url,
                 Exchange& exchange, std::vector<PartReader>& readers) {
  CURL* easy = transfer.easy();
  bool https = url.starts_with("https:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, config.user_agent.c_str());
  // A fresh connection for every request: nothing pooled, no TLS session reused.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // This value is a minimum: later TLS versions may still be negotiated.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to name the host that was asked for.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (config.extra_ca_file) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, config.extra_ca_file->c_str());
  }
  // Runs on curl's own timer, not on the injected clock, and covers only the connection phase.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl copies the line, so the temporary string may go; the returned pointer is the head of
    // the list.
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // the body goes at once, no 100-continue wait
  // A name with nothing after the colon removes a header curl would add by itself, here the
  // form-urlencoded type it gives to a posted body.
  if (request.body && !has_header(request.headers, "Content-Type")) {
    headers = curl_slist_append(headers, "Content-Type:");
  }
  transfer.own(headers);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  if (request.body) {
    // The explicit size lets the body contain zero bytes; without it curl would measure the body
    // as a C string.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.form) {
    set_form(transfer, *request.form, readers);
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  // The method as given, also where curl would pick one from the body (POST without a body).
  if (request.method != "GET" || request.body) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  // curl calls the progress function only with this set to 0. Without it sent bytes would go
  // unnoticed, and a long upload would look stalled.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
}

enum class Expiry { kDeadline, kStall };

// Ends when the deadline passes or no byte has moved for the stall limit.
asio::awaitable<Expiry> watch(Clock& clock, const Exchange& exchange, std::optional<Clock::Duration> deadline,
                              Clock::Duration stall) {
  // The deadline counts from here, however often the loop goes round.
  const Clock::SteadyTime start = clock.steady_now();
  for (;;) {
    // Worked out anew on each pass because activity moves it. With a stall limit of 60 s and a
    // last byte at 45 s, the sleep that ends at 60 s finds only 15 s of silence and goes on until
    // 105 s.
    Clock::SteadyTime due = exchange.last() + stall;
    if (deadline) due = std::min(due, start + *deadline);
    co_await clock.sleep_until(due);
    Clock::SteadyTime now = clock.steady_now();
    // Checked before the stall limit, so when both have passed the request ends as a missed
    // deadline, which is final even after the head.
    if (deadline && now >= start + *deadline) co_return Expiry::kDeadline;
    if (now - exchange.last() >= stall) co_return Expiry::kStall;
  }
}

// The first branch to end cancels the other, and the variant's index tells which it was: 0 for the
// transfer, 1 for the watchdog. The shared pointer is taken by value so that this coroutine keeps
// the transfer alive.
asio::awaitable<std::variant<CURLcode, Expiry>> race(std::shared_ptr<Transfer> transfer,
                                                     asio::awaitable<Expiry> watchdog) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (transfer->run() || std::move(watchdog));
}

long long millis(Clock::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// An unset `failure` means success. `gave_up` tells send that a head which has already arrived
// must not be returned.
struct Outcome {
  CURLcode code = CURLE_OK;
  std::optional<std::string> failure;  // the client's text when the transfer did not end well
  bool gave_up = false;                // the deadline or the answer limit ended it
};

// Runs one prepared request; the callbacks fill `exchange`.
asio::awaitable<Outcome> perform(const ClientConfig& config, Clock& clock, const Request& request, Exchange& exchange) {
  init_curl_once();
  if (auto checked = check_request(request); !checked) co_return Outcome{CURLE_URL_MALFORMAT, checked.error()};
  auto url = checked_url(config, request.url);
  if (!url) co_return Outcome{CURLE_URL_MALFORMAT, url.error()};
  auto transfer = Transfer::create(co_await asio::this_coro::executor);
  if (!transfer) {
    // Not an answerable error: the platform's network set-up is broken.
    log_line(transfer.error());
    co_return Outcome{CURLE_FAILED_INIT, transfer.error()};
  }
  std::vector<PartReader> readers;
  exchange.clock = &clock;
  exchange.answer_limit = request.answer_limit;
  // The stall limit counts from now. Without this, last_activity would still be the clock's epoch
  // and the limit could pass at once.
  exchange.touch();
  set_options(**transfer, config, request, *url, exchange, readers);

  // The race runs on a strand of its own: Asio's parallel group cancels the losing branch from
  // the winner's completion, which must not run beside the loser on a multi-threaded executor.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto ended = co_await run_on(strand, race(*transfer, watch(clock, exchange, request.deadline, config.stall_timeout)));
  if (ended.index() == 1) {
    if (std::get<1>(ended) == Expiry::kDeadline) {
      co_return Outcome{CURLE_OPERATION_TIMEDOUT,
                        "request timed out after " + std::to_string(millis(*request.deadline)) + " ms", true};
    }
    // gave_up stays false, so send can still return a head that has arrived, with this text as its
    // body_error.
    co_return Outcome{CURLE_OPERATION_TIMEDOUT,
                      "request stalled: no data for " + std::to_string(millis(config.stall_timeout)) + " ms"};
  }
  CURLcode code = std::get<0>(ended);
  // A stop after the head reaches curl as a refused write, so the flag has to be checked before
  // the code is taken for an error.
  if (code == CURLE_OK || exchange.stopped_after_head) co_return Outcome{};
  // curl would only say that writing failed; the handler's or the limit's text gives the cause.
  if (exchange.handler_error) co_return Outcome{code, exchange.handler_error, exchange.gave_up};
  // on_progress always returns 0, so this code does not come from there but from the transfer
  // being cancelled or aborted.
  if (code == CURLE_ABORTED_BY_CALLBACK) co_return Outcome{code, "request canceled"};
  co_return Outcome{code, curl_failure(code, (*transfer)->error_text())};
}

}  // namespace

std::vector<std::string> ResponseHead::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) found.push_back(value);
  }
  return found;
}

std::string answer_too_large(uint64_t limit) { return "the answer is larger than " + std::to_string(limit) + " bytes"; }

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below 0x20
    // and make UTF-8 text invalid.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

HttpClient::HttpClient(ClientConfig config, Clock& clock) : config_(std::move(config)), clock_(&clock) {}

asio::awaitable<Result<Response>> HttpClient::send(Request request) const {
  Response response;
  Exchange exchange;
  exchange.on_body = [&response](std::string_view piece) {
    response.body.append(piece);
    return ok();
  };
  Outcome outcome = co_await perform(config_, *clock_, request, exchange);
  // Once the head is there, a failure that is not one of the client's own bounds falls through and
  // is reported as body_error.
  if (outcome.failure && (!exchange.head_done || outcome.gave_up)) co_return fail(*outcome.failure);
  if (!exchange.head_done) co_return fail(kNoAnswer);
  response.head = std::move(exchange.head);
  if (outcome.failure) {
    response.body_error = outcome.failure;
    // The partial body is dropped so that it can't be taken for a whole one.
    response.body.clear();
  }
  co_return response;
}

// Any failure fails the call, even after on_body has received pieces, so a caller must be ready to
// discard what it was given. When on_head answers kStop, the head is returned as a success.
asio::awaitable<Result<ResponseHead>> HttpClient::stream(Request request, HeadHandler on_head,
                                                         BodyHandler on_body) const {
  Exchange exchange;
  exchange.on_head = std::move(on_head);
  exchange.on_body = std::move(on_body);
  Outcome outcome = co_await perform(config_, *clock_, request, exchange);
  if (outcome.failure) co_return fail(*outcome.failure);
  if (!exchange.head_done) co_return fail(kNoAnswer);
  co_return std::move(exchange.head);
}

}  // namespace vorn::net
