#include "src/storage/intent.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "src/core/atomic_write.h"
#include "src/core/json_fields.h"
#include "src/core/log.h"
#include "src/core/text.h"
#include "src/storage/names.h"
#include "src/storage/own_folders.h"
#include "src/storage/records.h"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kJobNames = {"finalize", "append", "notes", "rename"};
constexpr std::array<std::string_view, 3> kOpNames = {"replace", "move", "remove"};
constexpr std::string_view kIntentPrefix = ".intent.";
constexpr std::string_view kIntentSuffix = ".json";
constexpr std::size_t kIntentRandomBytes = 8;

}  // namespace
}  // namespace vorn::storage

namespace vorn::storage {

std::string_view to_text(Job job) { return kJobNames[static_cast<std::size_t>(job)]; }
static std::string_view to_text(IntentStep::Op op) { return kOpNames[static_cast<std::size_t>(op)]; }

}  // namespace vorn::storage

// The stored form of an intent: keys in this order, read and written by these tables alone.
namespace vorn::json {

template <>
struct Decode<storage::Job> {
  static ReadStatus read(Reader& r, storage::Job& out) { return read_enum(r, out, storage::kJobNames); }
};

template <>
struct Decode<storage::IntentStep::Op> {
  static ReadStatus read(Reader& r, storage::IntentStep::Op& out) { return read_enum(r, out, storage::kOpNames); }
};

template <>
struct Fields<storage::ClipInfo> {
  using C = storage::ClipInfo;
  static constexpr auto list =
      fields("struct ClipInfo", required("title", &C::title), required("createdAt", &C::created_at),
             required("durationSeconds", &C::duration_seconds));
};

template <>
struct Fields<storage::IntentStep> {
  using S = storage::IntentStep;
  using F = storage::FileIdentity;
  // A removal has no target.
  static constexpr auto list =
      fields("struct IntentStep", required("op", &S::op), required("from", &S::from),
             defaulted("to", &S::to).written_when([](const S& step) { return step.op != S::Op::kRemove; }),
             required("device", nested(&S::file, &F::device)), required("inode", nested(&S::file, &F::inode)),
             required("size", nested(&S::file, &F::size)), required("modified", nested(&S::file, &F::modified_ns)));
};

template <>
struct Fields<storage::IntentRecord> {
  using R = storage::IntentRecord;
  static constexpr auto list = fields("struct IntentRecord", required("job", &R::job), optional("clip", &R::clip),
                                      defaulted("steps", &R::steps));
};

}  // namespace vorn::json

namespace vorn::storage {
namespace {

// `path` as the record keeps it: relative to the vault when it lies inside it.
std::string relative_to(const fs::path& vault, const fs::path& path) {
  fs::path relative = path.lexically_normal().lexically_relative(vault.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return path.string();
  return relative.string();
}

// A step's file is still the one the record names, and a regular file (a step never moves
// or removes a folder, a link or anything else).
bool still_there(const fs::path& path, const FileIdentity& file) {
  if (!is_regular_no_follow(path)) return false;
  auto now = file_identity(path);
  return now && *now == file;
}

// The parts of a relative name, or nothing when it is absolute or holds an empty part, "."
// or "..".
std::optional<std::vector<std::string>> plain_parts(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= name.size()) {
    std::size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
    begin = end + 1;
  }
  return parts;
}

// A note of the vault's top level, or a temporary sibling of one.
bool is_note_name(std::string_view name) {
  if (is_atomic_temp_name(name)) {
    // ".{target}.{16 digits}.tmp"
    name.remove_prefix(1);
    name.remove_suffix(1 + 16 + 4);
  }
  return name.size() > 3 && name.ends_with(".md");
}

// The target of a temporary sibling's name, or the name itself.
std::string_view target_of(std::string_view name) {
  if (!is_atomic_temp_name(name)) return name;
  name.remove_prefix(1);
  name.remove_suffix(1 + 16 + 4);  // ".{16 digits}.tmp"
  return name;
}

// Records and notes the ownership check reads are small; a bigger file is none of them.
constexpr uint64_t kSmallFileLimit = 1 << 20;

// The attachment a record's bytes name, if any.
std::optional<std::string> audio_file_in(std::string_view bytes) {
  auto meta = parse_recording_meta(bytes);
  if (!meta || !meta->audio_file) return std::nullopt;
  return meta->audio_file;
}

std::optional<std::string> audio_file_of(const fs::path& folder) {
  auto bytes = read_file(folder / kMetaFile, kSmallFileLimit);
  if (!bytes || bytes->size() > kSmallFileLimit) return std::nullopt;
  return audio_file_in(*bytes);
}

// Whether the note at `path` names recording `id` in its front block (its first non-empty
// "vorn_id:" line), as the vault's note index reads it.
bool note_names(const fs::path& path, std::string_view id) {
  if (!is_regular_no_follow(path)) return false;
  auto text = read_file(path, kSmallFileLimit);
  if (!text || text->size() > kSmallFileLimit || !text->starts_with("---\n")) return false;
  const std::size_t end = text->find("\n---\n", 3);
  if (end == std::string::npos) return false;
  std::string_view block = std::string_view(*text).substr(4, end < 4 ? 0 : end - 4);
  while (!block.empty()) {
    const std::size_t newline = block.find('\n');
    std::string_view line = block.substr(0, newline);
    block.remove_prefix(newline == std::string_view::npos ? block.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("vorn_id:")) continue;
    std::string_view value = trim_unicode_whitespace(line.substr(8));
    if (!value.empty()) return value == id;
  }
  return false;
}

// What the steps still to be taken may touch at the vault's top level. A step names its
// file by device and inode, which anyone who can read the vault can give: a record that a
// sync tool copied along with its recording folder names the original's attachment, and a
// planted one may name any. So the identity only tells whether a step has happened; what a
// step may act on is the recording's own: the attachment its record names (as it stands, or
// as a step about to replace the record names it), the note named after that attachment, and
// a note whose front block names the recording. An attachment that another recording's record
// names as well belongs to neither: no step acts on it. A record never removes an attachment.
class Ownership {
 public:
  Ownership(const Intent& intent, const std::vector<const IntentStep*>& pending) : intent_(intent) {
    const fs::path vault = intent.vault();
    own_ = intent.folder().lexically_normal().filename().string();
    std::vector<std::string> folders = {own_};
    if (intent.job() == Job::kAppend && intent.record().clip)
      folders.push_back(recording_id_from_timestamp(intent.record().clip->created_at));
    const fs::path recordings = vault / ".vorn" / "recordings";
    auto add = [&](std::optional<std::string> name) {
      if (name) owned_.insert(std::move(*name));
    };
    for (const std::string& folder : folders) add(audio_file_of(recordings / folder));
    for (const IntentStep* step : pending) {
      if (step->op == IntentStep::Op::kRemove) continue;
      auto parts = plain_parts(step->to);
      if (!parts || parts->size() != 4 || (*parts)[3] != kMetaFile) continue;
      if (std::find(folders.begin(), folders.end(), (*parts)[2]) == folders.end()) continue;
      auto bytes = read_file(vault / step->from, kSmallFileLimit);
      if (bytes && bytes->size() <= kSmallFileLimit) add(audio_file_in(*bytes));
    }
    // Claimed by another recording's record as well: nobody's to act on.
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(recordings, ec)) {
      const std::string name = entry.path().filename().string();
      if (std::find(folders.begin(), folders.end(), name) != folders.end()) continue;
      if (!is_dir_no_follow(entry.path())) continue;
      if (auto theirs = audio_file_of(entry.path())) theirs_.insert(std::move(*theirs));
    }
    for (const std::string& name : theirs_) owned_.erase(name);
  }

  // The step touches only what its recording owns; else the name it must not touch.
  std::optional<std::string> refused(const IntentStep& step) const {
    const bool removal = step.op == IntentStep::Op::kRemove;
    if (!removal && !allowed(step.to, nullptr)) return step.to;
    if (!allowed(step.from, removal ? nullptr : &step.to)) return step.from;
    return std::nullopt;
  }

 private:
  // `name` as a step's target, or as the file a step moves to `to` (none: a removal).
  bool allowed(const std::string& name, const std::string* to) const {
    auto parts = plain_parts(name);
    if (!parts) return false;
    if (parts->size() == 4) return true;  // a recording folder's file: check() has placed it
    const std::string_view leaf = parts->back();
    const std::string target(target_of(leaf));
    if (parts->size() == 2) {
      if (owned_.contains(target)) return true;
      // A file no record names that gets the name the record gives (the recording's earlier
      // name, once the record was rewritten ahead of the move): nobody else's audio moves.
      if (!to || theirs_.contains(target)) return false;
      auto into = plain_parts(*to);
      return into && into->size() == 2 && owned_.contains(std::string(target_of(into->back())));
    }
    // A note: the one the attachment's name gives, or one whose front block names the
    // recording (its note under a name the user gave it).
    if (target.size() > 3 && owned_.contains(target.substr(0, target.size() - 3) + ".mp3")) return true;
    return !is_atomic_temp_name(leaf) && note_names(intent_.vault() / name, own_);
  }

  const Intent& intent_;
  std::string own_;
  std::set<std::string> owned_;   // named by the recording's record, and by no other
  std::set<std::string> theirs_;  // named by another recording's record
};

std::string formatted(std::string_view error, const std::string& message) {
  return fmt::format(fmt::runtime(error), message);
}

}  // namespace

json::Value IntentRecord::to_json() const { return json::write_fields(*this); }

bool is_intent_name(std::string_view name) {
  if (!name.starts_with(kIntentPrefix) || !name.ends_with(kIntentSuffix)) return false;
  std::string_view digits =
      name.substr(kIntentPrefix.size(), name.size() - kIntentPrefix.size() - kIntentSuffix.size());
  return digits.size() == 2 * kIntentRandomBytes && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<Intent> Intent::begin(const fs::path& folder, Job job, std::optional<ClipInfo> clip) {
  fs::path path = folder / fmt::format("{}{}{}", kIntentPrefix, random_hex(kIntentRandomBytes), kIntentSuffix);
  IntentRecord record{job, std::move(clip), {}};
  if (auto checked = check_write_target(path); !checked) return fail(checked.error());
  if (auto written = vorn::write_file_atomic(path, json::to_pretty(record.to_json())); !written) {
    return fail(written.error());
  }
  return Intent(folder, std::move(path), std::move(record));
}

Result<Intent> Intent::read(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(fmt::format("read intent: {}", bytes.error().message()));
  auto record = json::decode<IntentRecord>(*bytes);
  if (!record) return fail(fmt::format("parse intent: {}", record.error()));
  return Intent(path.parent_path(), path, std::move(*record));
}

fs::path Intent::vault() const { return folder_.lexically_normal().parent_path().parent_path().parent_path(); }

Status Intent::check() const {
  const std::string own = folder_.lexically_normal().filename().string();
  std::optional<std::string> clip_folder;
  if (record_.job == Job::kAppend && record_.clip) clip_folder = recording_id_from_timestamp(record_.clip->created_at);
  auto allowed = [&](std::string_view name, IntentStep::Op op) {
    auto parts = plain_parts(name);
    if (!parts) return false;
    if (parts->size() == 1) return is_note_name(parts->front());
    if (parts->size() == 2) return (*parts)[0] == "Attachments";
    if (parts->size() != 4 || (*parts)[0] != ".vorn" || (*parts)[1] != "recordings") return false;
    if ((*parts)[2] == own) return true;
    return clip_folder && (*parts)[2] == *clip_folder && op != IntentStep::Op::kRemove;
  };
  for (const IntentStep& step : record_.steps) {
    if (!allowed(step.from, step.op)) return fail(fmt::format("intent step outside its recording: {}", step.from));
    if (step.op != IntentStep::Op::kRemove && !allowed(step.to, step.op))
      return fail(fmt::format("intent step outside its recording: {}", step.to));
  }
  return ok();
}

Status Intent::write(IntentRecord record) {
  if (auto checked = check_write_target(path_); !checked) return checked;
  if (auto written = vorn::write_file_atomic(path_, json::to_pretty(record.to_json())); !written) return written;
  record_ = std::move(record);
  return ok();
}

void Intent::finish() {
  if (held_) return;
  if (auto removed = remove_file_if_present(path_); !removed) {
    log_line(fmt::format("remove intent record {}: {}", path_.string(), removed.error().message()));
  }
}

Change::~Change() {
  if (!committed_) discard_temporaries(0);
}

void Change::discard_temporaries(std::size_t from_index) {
  for (std::size_t i = from_index; i < steps_.size(); ++i) {
    if (steps_[i].temporary) (void)remove_file_if_present(steps_[i].from);
  }
}

Status Change::add(IntentStep::Op op, const fs::path& from, const fs::path& to, std::string error, bool temporary) {
  auto file = file_identity(from);
  if (!file) return fail(formatted(error.empty() ? "rename: {}" : error, file.error().message()));
  const fs::path vault = intent_.vault();
  IntentStep step{op, relative_to(vault, from), to.empty() ? std::string() : relative_to(vault, to), *file};
  steps_.push_back(Planned{std::move(step), from, to, std::move(error), temporary, false});
  return ok();
}

Status Change::write(const fs::path& target, std::string_view bytes, bool replace) {
  if (auto allowed = env_.before_write(target); !allowed) return allowed;
  auto temp = write_temp_sibling(target, bytes);
  if (!temp) return fail(temp.error());
  return adopt(*temp, target, replace);
}

Status Change::adopt(const fs::path& temp, const fs::path& target, bool replace) {
  auto op = replace ? IntentStep::Op::kReplace : IntentStep::Op::kMove;
  if (auto added = add(op, temp, target, "rename: {}", true); !added) {
    (void)remove_file_if_present(temp);
    return added;
  }
  return ok();
}

Status Change::move(const fs::path& from, const fs::path& to, std::string error, bool replace) {
  if (auto allowed = env_.before_write(to); !allowed) return allowed;
  return add(replace ? IntentStep::Op::kReplace : IntentStep::Op::kMove, from, to, std::move(error), false);
}

Status Change::remove(const fs::path& path, std::string error) {
  if (!path_exists(path)) return ok();
  return add(IntentStep::Op::kRemove, path, {}, std::move(error), false);
}

Status Change::take(const Planned& planned) {
  FileResult<void> done;
  switch (planned.step.op) {
    case IntentStep::Op::kReplace:
      done = rename_file(planned.from, planned.to, true);
      break;
    case IntentStep::Op::kMove:
      done = rename_file(planned.from, planned.to, false);
      break;
    case IntentStep::Op::kRemove:
      done = remove_file_if_present(planned.from);
      break;
  }
  if (!done) return fail(formatted(planned.error.empty() ? "{}" : planned.error, done.error().message()));
  return ok();
}

bool Change::undo(std::size_t count) {
  for (std::size_t i = count; i-- > 0;) {
    const Planned& planned = steps_[i];
    // A removal, or a file that replaced another, cannot be taken back.
    if (planned.step.op == IntentStep::Op::kRemove || planned.target_existed) return false;
    // This change's own new file goes; an existing file gets its old name back.
    bool undone = planned.temporary ? bool(remove_file_if_present(planned.to))
                                    : bool(rename_file(planned.to, planned.from, false));
    if (!undone) return false;
  }
  return true;
}

Status Change::commit(std::optional<Job> then) {
  committed_ = true;
  const IntentRecord before = intent_.record();
  IntentRecord next{then.value_or(before.job), before.clip, {}};
  for (const auto& planned : steps_) next.steps.push_back(planned.step);
  if (steps_.empty()) return then && *then != before.job ? intent_.write(std::move(next)) : ok();
  if (auto written = intent_.write(std::move(next)); !written) {
    discard_temporaries(0);
    return written;
  }
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    Planned& planned = steps_[i];
    if (planned.step.op != IntentStep::Op::kRemove) planned.target_existed = path_exists(planned.to);
    auto done = take(planned);
    if (done || planned.error.empty()) continue;
    if (!undo(i)) {
      // Some step cannot be taken back: the record keeps the steps (and the temporary files
      // they need) and the next start completes them.
      log_line(fmt::format("change of {} cut short ({}); the next start completes it", intent_.folder().string(),
                           done.error()));
      intent_.hold();
      return done;
    }
    discard_temporaries(i);
    // Back as before the commit: the record loses the steps it no longer stands for.
    if (auto restored = intent_.write(before); !restored) {
      log_line(fmt::format("restore intent record {}: {}", intent_.path().string(), restored.error()));
      intent_.finish();
    }
    return done;
  }
  std::vector<fs::path> folders;
  for (const auto& planned : steps_) {
    fs::path folder = (planned.step.op == IntentStep::Op::kRemove ? planned.from : planned.to).parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  for (const auto& folder : folders) sync_folder(folder);
  return ok();
}

std::vector<fs::path> intent_records_in(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    if (!is_intent_name(entry.path().filename().string())) continue;
    auto changed = fs::last_write_time(entry.path(), ec);
    if (ec) continue;
    found.emplace_back(changed, entry.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> paths;
  for (auto& [time, path] : found) paths.push_back(std::move(path));
  return paths;
}

Result<std::size_t> redo_steps(const Intent& intent) {
  if (auto checked = intent.check(); !checked) return fail(checked.error());
  const fs::path vault = intent.vault();
  std::vector<const IntentStep*> pending;
  bool outside_folders = false;
  for (const IntentStep& step : intent.record().steps) {
    if (!still_there(vault / step.from, step.file)) continue;
    pending.push_back(&step);
    auto at_top = [](const std::string& name) {
      return name.find('/') == std::string::npos || name.starts_with("Attachments/");
    };
    outside_folders |= at_top(step.from) || (step.op != IntentStep::Op::kRemove && at_top(step.to));
  }
  if (outside_folders) {
    Ownership ownership(intent, pending);
    for (const IntentStep* step : pending) {
      if (auto name = ownership.refused(*step))
        return fail(fmt::format("intent step outside its recording: {}", *name));
    }
  }
  std::size_t taken = 0;
  for (const IntentStep& step : intent.record().steps) {
    const fs::path from = vault / step.from;
    if (!still_there(from, step.file)) continue;  // taken already (or never the record's file)
    const fs::path to = step.op == IntentStep::Op::kRemove ? fs::path() : vault / step.to;
    FileResult<void> done;
    // Neither name may lead through a link put in the place of a folder of the program's own.
    if (!check_write_target(from) || (!to.empty() && !check_write_target(to))) {
      done = std::unexpected(FileError{std::make_error_code(std::errc::too_many_symbolic_link_levels)});
    } else if (step.op == IntentStep::Op::kRemove) {
      done = remove_file_if_present(from);
    } else {
      done = rename_file(from, to, step.op == IntentStep::Op::kReplace);
    }
    if (!done) {
      // The steps after this one were never taken and stand on it (a record naming a file
      // that did not get its name): the change stops here. The changes that can fail so
      // (a move never over another file) are the first step of theirs.
      log_line(fmt::format("complete interrupted change: {} {}: {}; the rest of it is dropped",
                           kOpNames[static_cast<std::size_t>(step.op)], from.string(), done.error().message()));
      return taken;
    }
    ++taken;
    sync_folder((to.empty() ? from : to).parent_path());
  }
  return taken;
}

Result<fs::path> set_intent_aside(const fs::path& path) {
  fs::path aside = path;
  aside += ".refused";
  if (auto renamed = rename_file(path, aside, false); !renamed) return fail(renamed.error().message());
  sync_folder(path.parent_path());
  return aside;
}

}  // namespace vorn::storage
