/*
 * Keeps each waiting upload as an audio file and a JSON file that share a stem derived from the
 * start time, and offers commands to store, list, join, discard and show them. Every command first
 * resolves the data root and works on the disk directly, so the folder is the only state. Paths
 * come from one helper that derives and validates the stem, and the start time is therefore the
 * key that ties the commands together. An entry counts as listed only when its JSON decodes and
 * its audio exists, which is what makes half-written or half-removed pairs harmless to the
 * listing.
 */
#include "src/storage/pending_uploads.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/core/error.h"
#include "src/core/json_fields.h"
#include "src/storage/files.h"
#include "src/storage/names.h"
#include "src/storage/store_write.h"

// The stored form of an entry: keys in this order, read and written by this table alone.
template <>
struct vorn::json::Fields<vorn::storage::PendingUploadMeta> {
  using M = storage::PendingUploadMeta;
  // The key texts are the stored format. Renaming a required one makes existing files fail to
  // decode, and the listing then drops them silently; renaming an optional one loses its value,
  // since unknown keys are skipped.
  static constexpr auto list =
      fields("struct PendingUploadMeta", required("createdAt", &M::created_at), optional("startAt", &M::start_at),
             required("endAt", &M::end_at), required("durationSeconds", &M::duration_seconds),
             optional("meetingId", &M::meeting_id));
};

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;

fs::path pending_dir(const fs::path& root) { return root / "pending-uploads"; }

// Both files of an entry get their stem here, so they cannot drift apart. The same `created_at`
// gives the same paths, and buffering it again replaces the earlier pair.
Result<fs::path> pending_path(const fs::path& root, std::string_view created_at, std::string_view extension) {
  std::string pid = pending_id_from_timestamp(created_at);
  if (auto valid = validate_pending_id(pid); !valid) return fail(valid.error());
  return pending_dir(root) / (pid + std::string(extension));
}

Status create_pending_dir(const fs::path& root) {
  if (auto made = create_dirs(pending_dir(root)); !made) {
    return fail(fmt::format("create pending-uploads dir: {}", made.error().message()));
  }
  return ok();
}

// A stored entry, or nothing when it is to be skipped.
std::optional<PendingUploadMeta> listed_entry(const fs::path& root, const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes) return std::nullopt;
  auto meta = json::decode<PendingUploadMeta>(*bytes);
  if (!meta) return std::nullopt;
  // The createdAt read from disk is as untrusted as a page's, so an invalid one skips the entry
  // here instead of failing the whole listing.
  auto audio = pending_audio_path(root, meta->created_at);
  if (!audio || !is_regular(*audio)) return std::nullopt;
  return std::move(*meta);
}

}  // namespace

json::Value PendingUploadMeta::to_json() const { return json::write_fields(*this); }

Result<fs::path> pending_audio_path(const fs::path& root, std::string_view created_at) {
  return pending_path(root, created_at, ".mp3");
}

Result<fs::path> pending_meta_path(const fs::path& root, std::string_view created_at) {
  return pending_path(root, created_at, ".json");
}

Status remove_pending_file(const fs::path& path) {
  if (auto removed = remove_file_if_present(path); !removed) {
    return fail(fmt::format("discard pending file: {}", removed.error().message()));
  }
  return ok();
}

Result<std::string> buffer_pending_audio(const Environment& env, std::span<const uint8_t> audio,
                                         const PendingUploadMeta& meta) {
  auto root = data_root_dir(env);
  if (!root) return fail(root.error());
  auto audio_path = pending_audio_path(*root, meta.created_at);
  if (!audio_path) return fail(audio_path.error());
  auto meta_path = pending_meta_path(*root, meta.created_at);
  if (!meta_path) return fail(meta_path.error());
  if (auto made = create_pending_dir(*root); !made) return fail(made.error());
  // A view of the caller's bytes, not a copy; `audio` must stay alive until the write returns.
  std::string_view bytes(reinterpret_cast<const char*>(audio.data()), audio.size());
  // The audio goes first. If the JSON write then fails for a new entry, an MP3 without a JSON file
  // stays behind, which the listing does not show.
  if (auto written = write_file_atomic(env, *audio_path, bytes); !written) return fail(written.error());
  if (auto written = write_file_atomic(env, *meta_path, json::to_pretty(meta.to_json())); !written) {
    return fail(written.error());
  }
  return pending_id_from_timestamp(meta.created_at);
}

Result<std::vector<PendingUploadMeta>> list_pending_uploads(const Environment& env) {
  auto root = data_root_dir(env);
  if (!root) return fail(root.error());
  std::vector<PendingUploadMeta> entries;
  const fs::path folder = pending_dir(*root);
  // Before the first upload is buffered there is no folder, and that is an empty list, not an
  // error.
  if (!path_exists(folder)) return entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("read pending-uploads dir: {}", error_message(ec)));
  // A failed increment sets `ec` and turns the iterator into the end one, so the loop stops and
  // the check after it reports the failure.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path file = it->path();
    if (file.extension() != ".json") continue;
    if (auto entry = listed_entry(*root, file)) entries.push_back(std::move(*entry));
  }
  if (ec) return fail(error_message(ec));
  // Compares text, which is time order as long as the timestamps share one format and offset.
  // Equal keys keep the order in which the directory gave them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PendingUploadMeta& a, const PendingUploadMeta& b) { return a.created_at < b.created_at; });
  return entries;
}

Result<std::vector<uint8_t>> combine_pending_audio(const Environment& env,
                                                   std::span<const std::string> created_at_keys) {
  auto root = data_root_dir(env);
  if (!root) return fail(root.error());
  // First the sizes, so that an oversized combination costs no read.
  std::vector<fs::path> paths;
  uint64_t total = 0;
  for (const auto& key : created_at_keys) {
    auto path = pending_audio_path(*root, key);
    if (!path) return fail(path.error());
    auto size = metadata_size(*path);
    if (!size) return fail(fmt::format("read pending audio: {}", size.error().message()));
    // `total` never passes the limit, so the subtraction cannot wrap, whereas adding first could
    // overflow on a huge size. With 1,073,741,000 bytes counted, 824 are left: a file of 824 bytes
    // is accepted, one of 825 is refused.
    if (*size > kCombinedAudioLimit - total) {
      return fail(fmt::format("combined pending audio exceeds {} bytes", kCombinedAudioLimit));
    }
    total += *size;
    paths.push_back(std::move(*path));
  }
  std::vector<uint8_t> combined;
  // One allocation for the expected size spares regrowing a buffer that may reach a gigabyte. An
  // empty key list reserves nothing and returns empty audio.
  combined.reserve(static_cast<std::size_t>(total));
  for (const auto& path : paths) {
    // A file that grew since its size was taken may still not pass the limit.
    uint64_t room = kCombinedAudioLimit - std::min<uint64_t>(combined.size(), kCombinedAudioLimit);
    if (auto read = append_file(path, combined, room); !read) {
      return fail(fmt::format("read pending audio: {}", read.error().message()));
    }
    // Judges the bytes actually read, not the sizes taken earlier, so the limit holds even when a
    // file changed in between.
    if (combined.size() > kCombinedAudioLimit) {
      return fail(fmt::format("combined pending audio exceeds {} bytes", kCombinedAudioLimit));
    }
  }
  return combined;
}

Status discard_pending_audio(const Environment& env, std::string_view created_at) {
  auto root = data_root_dir(env);
  if (!root) return fail(root.error());
  auto audio = pending_audio_path(*root, created_at);
  if (!audio) return fail(audio.error());
  // With the audio gone, the listing already skips the entry, even if removing the JSON file fails
  // afterwards. Calling again finishes the job, because a missing MP3 is no error.
  if (auto removed = remove_pending_file(*audio); !removed) return removed;
  auto meta = pending_meta_path(*root, created_at);
  if (!meta) return fail(meta.error());
  return remove_pending_file(*meta);
}

Status reveal_pending_upload(const Environment& env, host::Opener& opener, std::string_view created_at) {
  auto root = data_root_dir(env);
  if (!root) return fail(root.error());
  auto audio = pending_audio_path(*root, created_at);
  if (!audio) return fail(audio.error());
  if (is_regular(*audio)) return opener.reveal_item(audio->string());
  // The folder may not exist yet when nothing was ever buffered, and the file manager needs
  // something to open.
  if (auto made = create_pending_dir(*root); !made) return made;
  return opener.open_path(pending_dir(*root).string());
}

}  // namespace vorn::storage

namespace vorn::json {

ReadStatus Decode<storage::PendingUploadMeta>::read(Reader& r, storage::PendingUploadMeta& out) {
  return read_fields(r, out);
}

}  // namespace vorn::json
