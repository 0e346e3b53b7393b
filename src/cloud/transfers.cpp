/*
 * Moves recordings to and from storage over HTTP. `put_presigned` uploads a block of bytes to a
 * ready-made address and reports the status, while `fetch_meeting_audio` builds its address from
 * checked ids and collects the download in memory under a size limit.
 */
#include "src/cloud/transfers.h"

#include <algorithm>

#include "src/cloud/api_request.h"

namespace vorn::cloud {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string too_large(uint64_t bytes) { return "meeting audio too large to play: " + std::to_string(bytes) + " bytes"; }

}  // namespace

asio::awaitable<Result<uint16_t>> put_presigned(const CloudService& service, PresignedArgs args) {
  net::Request request;
  request.method = "PUT";
  request.url = std::move(args.url);
  // No bearer token is added: a presigned address carries its own authorisation.
  request.headers = {{"Content-Type", std::move(args.content_type)}};
  request.body = std::string(args.data.begin(), args.data.end());
  args.data = {};
  service.bound(request, request.body->size());
  // Only the status matters, so the transfer stops at the head and there is no body handler.
  auto head = co_await service.build_http_client().stream(
      std::move(request), [](const net::ResponseHead&) -> Result<net::AfterHead> { return net::AfterHead::kStop; },
      nullptr);
  // Only a missing answer is a failure; a status such as 403 is returned as a value for the caller
  // to judge.
  if (!head) co_return fail(head.error());
  co_return static_cast<uint16_t>(head->status);
}

Result<std::string> meeting_audio_url(std::string_view base, std::string_view meeting_id,
                                      const std::optional<std::string>& transcript_id) {
  // `all_of` is true for an empty range, so emptiness needs its own test. Digits alone keep '/',
  // '?' and '.' out of the path.
  if (meeting_id.empty() || !std::all_of(meeting_id.begin(), meeting_id.end(), ascii_digit)) {
    return fail("invalid meeting id: " + std::string(meeting_id));
  }
  std::string url = std::string(base) + "/meeting-notes/" + std::string(meeting_id) + "/audio";
  // An absent transcript id is allowed and an empty one is not. Meeting "12" with transcript "a-1"
  // ends in "/meeting-notes/12/audio/a-1".
  if (!transcript_id) return url;
  const std::string& id = *transcript_id;
  bool valid = !id.empty() &&
               std::all_of(id.begin(), id.end(), [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '-'; });
  if (!valid) return fail("invalid transcript id: " + id);
  return url + "/" + id;
}

asio::awaitable<Result<std::vector<uint8_t>>> fetch_meeting_audio(const CloudService& service, AudioArgs args) {
  auto url = meeting_audio_url(service.api_base(), args.meeting_id, args.transcript_id);
  if (!url) co_return fail(url.error());
  auto token = service.load_session_token();
  const uint64_t limit = service.options().audio_size_limit;

  net::Request request;
  request.url = *url;
  request.headers = {{"Authorization", bearer(token)}};
  request.deadline = service.options().audio_deadline;

  std::vector<uint8_t> audio;
  auto on_head = [limit](const net::ResponseHead& head) -> Result<net::AfterHead> {
    if (head.status != 200) return fail(std::to_string(head.status) + ": audio fetch failed");
    // A declared length over the limit is refused before any body is read. The header may be
    // missing, so `on_body` counts as well.
    if (head.content_length && *head.content_length > limit) return fail(too_large(*head.content_length));
    return net::AfterHead::kReadBody;
  };
  auto on_body = [&audio, limit](std::string_view piece) -> Status {
    // The sum is checked before the piece is added. With a limit of 10 and 8 bytes held, a piece
    // of 2 is accepted, while a piece of 3 fails with "11 bytes".
    uint64_t held = audio.size() + piece.size();
    if (held > limit) {
      audio = {};
      return fail(too_large(held));
    }
    audio.insert(audio.end(), piece.begin(), piece.end());
    return ok();
  };
  auto head = co_await service.build_http_client().stream(std::move(request), on_head, on_body);
  if (!head) co_return fail(head.error());
  co_return audio;
}

}  // namespace vorn::cloud
