#pragma once
// Names that become parts of paths, and the ids derived from start times.
//
// Every name is checked before any path is built from it, whether it came from a page or
// was read back from a file of the store (a name in "meta.json" is no more trusted than one
// from a page). A name is refused when it is empty, is ".", holds "..", '/' or '\', or holds
// a control character (NUL included); ids also refuse ':'. '/' also rules out absolute
// names, which would otherwise replace the folder they are joined to.
#include <filesystem>
#include <string>
#include <string_view>

#include "src/core/result.h"

namespace vorn::storage {

// The store's hidden folder inside a vault, VAULT/.vorn, and in it the folder that holds
// one folder a recording, HIDDEN/recordings. Every recording path is built from these.
std::filesystem::path hidden_folder_of(const std::filesystem::path& vault);
std::filesystem::path recordings_folder(const std::filesystem::path& hidden_folder);

// "invalid recording id: {}"
Status validate_recording_id(std::string_view id);
// "invalid pending audio id: {}"
Status validate_pending_id(std::string_view id);
// "invalid audio filename: {}" (':' is allowed: "10:30 sync.mp3")
Status validate_audio_filename(std::string_view name);
// "invalid note basename: {}" (':' is allowed)
Status validate_note_basename(std::string_view name);

// The id of a recording that starts at `created_at` (RFC 3339 text): cut at the first '+',
// then at the first '.' (else trailing 'Z's removed), ':' -> '-', then "Z".
// 2024-05-01T10:30:00.123Z -> 2024-05-01T10-30-00Z. Never fails; not converted to UTC.
std::string recording_id_from_timestamp(std::string_view created_at);

// The stem of a kept upload's files: like the recording id but keeping the fraction of a
// second. 2024-05-01T10:30:00.123Z -> 2024-05-01T10-30-00.123Z. Never fails.
std::string pending_id_from_timestamp(std::string_view created_at);

}  // namespace vorn::storage
