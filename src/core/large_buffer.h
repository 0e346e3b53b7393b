#pragma once
// Buffers of many megabytes: a recording a page hands over, the line that carries it.
//
// Such a buffer is touched page by page as it fills, and where the system gives huge pages
// only on request (transparent huge pages in "madvise" mode, the common default) every
// 4 KiB page is a fault of its own: for an hour of audio that is some 14,000 faults, which
// cost more than copying the bytes. Asking for huge pages turns 512 of them into one.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn {

// Below this a buffer is left to the allocator as it is.
inline constexpr std::size_t kLargeBuffer = std::size_t(4) << 20;

// Asks for huge pages for the whole pages inside [data, data + size) when the range is
// large; a hint only: nothing happens where the system has none or refuses.
void prefer_huge_pages(void* data, std::size_t size);

// A byte buffer of `size` zero bytes, in huge pages when it is large.
std::vector<uint8_t> large_bytes(std::size_t size);

// Characters gathered at the end, for one line of input that may be many megabytes long (a
// recording sent as base64 text). A std::string grows by copying into new room, and that
// room is zeroed by the system first: for a line of 77 MB that is some 250 MB of zeroing
// and copying. Once large, this holds its characters in a mapping of its own that grows by
// remapping its pages, so each byte is written once.
class GrowingText {
 public:
  GrowingText() = default;
  explicit GrowingText(std::string_view text) { append(text.data(), text.size()); }
  GrowingText(GrowingText&& other) noexcept;
  GrowingText& operator=(GrowingText&& other) noexcept;
  GrowingText(const GrowingText&) = delete;
  GrowingText& operator=(const GrowingText&) = delete;
  ~GrowingText();

  // Room for at least `extra` more characters at the end, at end().
  char* room(std::size_t extra);
  // Counts `n` characters written into the room as held.
  void grow(std::size_t n) { size_ += n; }
  void append(const char* text, std::size_t n);
  // Keeps the first `n` characters.
  void truncate(std::size_t n) {
    if (n < size_) size_ = n;
  }

  char* data() { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // from mmap (large) rather than malloc (small)
};

}  // namespace vorn
