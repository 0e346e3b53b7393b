/*
 * Walks a tar archive in 512-byte blocks and hands the files, folders and links in it to a
 * callback. For each header the walk checks the checksum, reads the size, cuts out the data and
 * moves past its padding. Name records do not reach the callback: they fill two pending names that
 * the next real entry takes. The callback runs during the walk, so entries before a fault have
 * already been handed over when the fault is returned.
 */
#include "src/update_manager/tar_reader.h"

#include <optional>

#include <fmt/format.h>

namespace vorn::update_manager {

namespace {

constexpr std::size_t kBlock = 512;

Status bad(std::string_view why) { return fail(fmt::format("invalid update package: {}", why)); }

std::string_view field(std::string_view header, std::size_t offset, std::size_t length) {
  std::string_view f = header.substr(offset, length);
  auto nul = f.find('\0');
  // A name that fills its whole width has no NUL, so the field then counts in full.
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// Octal numbers, space or NUL padded; GNU's base-256 form for sizes past 8 GiB is refused
// (no package comes near that).
std::optional<uint64_t> octal(std::string_view text) {
  uint64_t value = 0;
  bool any = false;
  // Leading blanks are skipped and the first blank after a digit ends the number: "0000644"
  // followed by a NUL gives 420. A field of blanks alone gives 0, not a failure.
  for (char c : text) {
    if (c == ' ' || c == '\0') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7') return std::nullopt;
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<uint64_t>(c - '0');
    any = true;
  }
  return value;
}

bool checksum_matches(std::string_view header) {
  auto stored = octal(header.substr(148, 8));
  if (!stored) return false;
  uint64_t sum = 0;
  // The eight bytes of the checksum field count as spaces, and bytes are added unsigned, so a name
  // byte of 0xC3 adds 195.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  return sum == *stored;
}

bool all_zero(std::string_view block) { return block.find_first_not_of('\0') == std::string_view::npos; }

// A pax record list: "LEN key=value\n" ...
Status read_pax(std::string_view records, std::optional<std::string>& path, std::optional<std::string>& link) {
  while (!records.empty()) {
    auto space = records.find(' ');
    if (space == std::string_view::npos) return bad("malformed pax header");
    uint64_t n = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return bad("malformed pax header");
      n = n * 10 + static_cast<uint64_t>(c - '0');
      if (n > records.size()) return bad("malformed pax header");
    }
    // LEN counts itself, the space and the newline. For "12 path=a/b\n" n is 12 and space is 2, so
    // the record is the 8 bytes from position 3.
    if (n <= space + 1 || n > records.size() || records[n - 1] != '\n') return bad("malformed pax header");
    std::string_view record = records.substr(space + 1, n - space - 2);
    auto equals = record.find('=');
    if (equals == std::string_view::npos) return bad("malformed pax header");
    std::string_view key = record.substr(0, equals);
    std::string value(record.substr(equals + 1));
    if (key == "path")
      path = value;
    else if (key == "linkpath")
      link = value;
    records.remove_prefix(n);
  }
  return ok();
}

std::string clean_path(std::string path) {
  while (path.starts_with("./")) path.erase(0, 2);
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

}  // namespace

Status read_tar(std::string_view archive, const std::function<Status(const TarEntry&)>& each) {
  std::optional<std::string> long_path;
  std::optional<std::string> long_link;
  std::size_t at = 0;
  for (;;) {
    if (at + kBlock > archive.size()) {
      // An archive may end without its two zero blocks; it may not end inside a header.
      if (at == archive.size()) return ok();
      return bad("the archive ends inside an entry header");
    }
    std::string_view header = archive.substr(at, kBlock);
    // Tested before the checksum: a zero block sums to 8 * 32 = 256 but stores 0, so it would be
    // reported as a mismatch.
    if (all_zero(header)) return ok();
    if (!checksum_matches(header)) return bad(fmt::format("header checksum mismatch at byte {}", at));
    auto size = octal(header.substr(124, 12));
    if (!size) return bad(fmt::format("unreadable entry size at byte {}", at));
    std::size_t data_at = at + kBlock;
    // The size is compared with what is left, not added to the position, so a huge size cannot
    // wrap around.
    if (*size > archive.size() - data_at) return bad(fmt::format("truncated entry at byte {}", at));
    std::string_view data = archive.substr(data_at, static_cast<std::size_t>(*size));
    // Data is padded to whole blocks: 513 bytes take 1024, 0 bytes take none. The last entry may
    // lack its padding, so the step stops at the archive's end.
    std::size_t padded = static_cast<std::size_t>((*size + kBlock - 1) / kBlock * kBlock);
    at = data_at + std::min(padded, archive.size() - data_at);

    char type = header[156];
    if (type == 'L') {
      long_path = std::string(field(data, 0, data.size()));
      continue;
    }
    if (type == 'K') {
      long_link = std::string(field(data, 0, data.size()));
      continue;
    }
    if (type == 'x') {
      if (auto read = read_pax(data, long_path, long_link); !read) return read;
      continue;
    }
    if (type == 'g') continue;  // global pax defaults carry nothing we use

    TarEntry entry;
    std::string name(field(header, 0, 100));
    std::string_view magic = header.substr(257, 5);
    if (magic == "ustar") {
      std::string prefix(field(header, 345, 155));
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    entry.path = clean_path(long_path.value_or(name));
    entry.link_target = long_link.value_or(std::string(field(header, 157, 100)));
    // A pending name belongs to one entry; kept longer, it would rename the next one too.
    long_path.reset();
    long_link.reset();
    auto mode = octal(header.substr(100, 8));
    entry.mode = static_cast<uint32_t>(mode.value_or(0644) & 07777);
    switch (type) {
      case '0':
      case '\0':
      case '7':
        entry.kind = TarEntry::Kind::kFile;
        entry.data = data;
        break;
      case '5':
        entry.kind = TarEntry::Kind::kFolder;
        break;
      case '2':
        entry.kind = TarEntry::Kind::kLink;
        break;
      case '1':
        return bad(fmt::format("hard link {} is not allowed", entry.path));
      default:
        return bad(fmt::format("entry {} of kind '{}' is not allowed", entry.path, type));
    }
    if (auto taken = each(entry); !taken) return taken;
  }
}

}  // namespace vorn::update_manager
