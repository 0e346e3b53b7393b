#pragma once
// Audio to and from storage: the pre-signed upload of a finished recording and the meeting
// audio download. Both run as tasks on the runtime, any number at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/cloud/service.h"
#include "src/core/result.h"

namespace vorn::cloud {

struct PresignedArgs {
  std::string url;  // absolute; https (plain http only to loopback in test builds)
  std::vector<uint8_t> data;
  std::string content_type;
};
// `put_presigned`: PUT of the bytes with exactly one header of its own (Content-Type) and
// their Content-Length; no token. Answers the storage host's status, whatever it is; the
// answer's body is not read. Fails with the client's text (bad address, refused scheme,
// a content type that is no header value, transport failure).
asio::awaitable<Result<uint16_t>> put_presigned(const CloudService& service, PresignedArgs args);

// "{base}/meeting-notes/{id}/audio" or ".../audio/{transcriptId}". Fails with
// "invalid meeting id: {}" (not one or more ASCII digits) or "invalid transcript id: {}"
// (not one or more ASCII letters, digits and '-').
Result<std::string> meeting_audio_url(std::string_view base, std::string_view meeting_id,
                                      const std::optional<std::string>& transcript_id);

struct AudioArgs {
  std::string meeting_id;
  std::optional<std::string> transcript_id;
};
// `fetch_meeting_audio`: GET with the stored token under the audio deadline; only status 200
// is accepted ("{status}: audio fetch failed"), and no more than the size limit
// ("meeting audio too large to play: {} bytes", checked on the announced length before the
// body and on the bytes held while it streams).
asio::awaitable<Result<std::vector<uint8_t>>> fetch_meeting_audio(const CloudService& service, AudioArgs args);

}  // namespace vorn::cloud
