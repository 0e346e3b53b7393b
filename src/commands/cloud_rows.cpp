// The rows of the cloud service client and the sign-in.
#include "src/cloud/api_request.h"
#include "src/cloud/desktop_config.h"
#include "src/cloud/session.h"
#include "src/cloud/sign_in.h"
#include "src/cloud/transfers.h"
#include "src/commands/rows.h"

namespace vorn::commands::rows {

namespace {

// Each command's arguments are the service's own request, read key by key into its members
// and handed over whole.
struct ApiRequestArgs : cloud::ApiRequestArgs {
  using A = cloud::ApiRequestArgs;
  // The tuple's order is the reading order: a key that fails to read ends the call with an error
  // naming it, so a bad "method" hides a bad "body". The member pointers name the base through A
  // because this struct declares no members of its own.
  static constexpr auto keys() {
    return std::tuple{key("method", &A::method), key("path", &A::path), key("body", &A::body)};
  }
};
struct UploadFileArgs : cloud::UploadArgs {
  using A = cloud::UploadArgs;
  static constexpr auto keys() {
    return std::tuple{key("path", &A::path), key("fileData", &A::file_data), key("fileName", &A::file_name),
                      key("fields", &A::fields)};
  }
};
struct PutPresignedArgs : cloud::PresignedArgs {
  using A = cloud::PresignedArgs;
  static constexpr auto keys() {
    // The strings are the page's spelling and the pointers the C++ members, so renaming a member
    // leaves the page's call intact, while changing a string breaks it.
    return std::tuple{key("url", &A::url), key("data", &A::data), key("contentType", &A::content_type)};
  }
};
struct MeetingAudioArgs : cloud::AudioArgs {
  using A = cloud::AudioArgs;
  static constexpr auto keys() {
    // The transcript is optional: meeting "42" alone leads to ".../meeting-notes/42/audio", and
    // with transcript "t-1" to ".../meeting-notes/42/audio/t-1".
    return std::tuple{key("meetingId", &A::meeting_id), key("transcriptId", &A::transcript_id)};
  }
};

// Works for each T that has a cloud::to_json overload. The qualified call is looked up where this
// template stands, so such an overload must be declared in a header included above it.
template <typename T>
R json_answer(const Result<T>& result) {
  if (!result) return fail(result.error());
  return Answer(cloud::to_json(*result));
}

}  // namespace

// The bodies are lambdas without captures, since a row takes a plain function pointer. Whatever a
// body needs therefore comes through the Call, and no coroutine depends on a closure that may be
// gone.
std::vector<CommandRow> cloud_rows() {
  using enum ReplyKind;
  // The rows pass through an initializer list, which copies them into the vector, so CommandRow
  // has to stay copyable.
  return {
      task_row<NoArgs>(
          "sign_out", kNull,
          [](Call& c, NoArgs&) -> awaitable<R> { co_return answer_of(cloud::sign_out(*c.services().cloud)); }),
      task_row<NoArgs>("check_session", kJson,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         cloud::CloudService& cloud = *c.services().cloud;
                         auto session = co_await cloud::check_session(cloud);
                         co_return json_answer(session);
                       }),
      task_row<ApiRequestArgs>("api_request", kJson,
                               [](Call& c, ApiRequestArgs& a) -> awaitable<R> {
                                 cloud::CloudService& cloud = *c.services().cloud;
                                 // Moves only the base part out of the row's struct. Nothing is
                                 // lost as long as that struct adds no data members; one added
                                 // there would be dropped here without an error.
                                 cloud::ApiRequestArgs request = std::move(a);
                                 auto response = co_await cloud::api_request(cloud, std::move(request));
                                 co_return json_answer(response);
                               }),
      task_row<UploadFileArgs>("upload_file", kJson,
                               [](Call& c, UploadFileArgs& a) -> awaitable<R> {
                                 cloud::CloudService& cloud = *c.services().cloud;
                                 cloud::UploadArgs upload = std::move(a);
                                 auto response = co_await cloud::upload_file(cloud, std::move(upload));
                                 co_return json_answer(response);
                               }),
      task_row<PutPresignedArgs>("put_presigned", kJson,
                                 [](Call& c, PutPresignedArgs& a) -> awaitable<R> {
                                   cloud::CloudService& cloud = *c.services().cloud;
                                   // The recording's bytes change owner here instead of being
                                   // copied; `a` must not be read afterwards.
                                   cloud::PresignedArgs put = std::move(a);
                                   auto status = co_await cloud::put_presigned(cloud, std::move(put));
                                   // Only a failure that brought no status ends here. A refusal by
                                   // the storage host, such as 403, is a success to this row and
                                   // reaches the page as the number 403, so the page has to judge
                                   // it.
                                   if (!status) co_return fail(status.error());
                                   co_return Answer(json::Value(uint64_t(*status)));
                                 }),
      task_row<MeetingAudioArgs>("fetch_meeting_audio", kBytes,
                                 [](Call& c, MeetingAudioArgs& a) -> awaitable<R> {
                                   cloud::CloudService& cloud = *c.services().cloud;
                                   cloud::AudioArgs audio = std::move(a);
                                   auto bytes = co_await cloud::fetch_meeting_audio(cloud, std::move(audio));
                                   // A failure inside the result becomes the error reply;
                                   // otherwise the vector is moved into the answer as raw bytes,
                                   // the kind this row declares.
                                   co_return bytes_answer(std::move(bytes));
                                 }),
      task_row<NoArgs>("google_sign_in", kJson,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         cloud::CloudService& cloud = *c.services().cloud;
                         // The sink below captures the application and not the Call, which lives
                         // only as long as this task.
                         host::App& app = c.app();
                         // An event sent through the calling window reaches every window.
                         cloud::EventSink emit = [&app](const std::string& event, const json::Value& payload) {
                           app.emit(event, payload);
                         };
                         // The task stays suspended here while the sign-in runs. Because it is a
                         // task row, the cancel command can run in the meantime; both work on the
                         // same CloudService.
                         auto result = co_await cloud::google_sign_in(cloud, app.opener(), std::move(emit));
                         co_return json_answer(result);
                       }),
      task_row<NoArgs>("cancel_google_sign_in", kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         host::App& app = c.app();
                         cloud::cancel_google_sign_in(*c.services().cloud,
                                                      [&app](const std::string& event, const json::Value& payload) {
                                                        app.emit(event, payload);
                                                      });
                         // Cancelling reports no result, so the page gets null whatever state the
                         // sign-in was in.
                         co_return null_answer();
                       }),
      at_once_row<NoArgs>(
          "get_desktop_config", kJson,
          [](Call& c, NoArgs&) -> R { return Answer(cloud::to_json(cloud::get_desktop_config(*c.services().cloud))); }),
  };
}

}  // namespace vorn::commands::rows
