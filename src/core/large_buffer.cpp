/*
 * Advises the kernel about large ranges and grows a text buffer that starts on the heap and moves
 * to an anonymous mapping once its capacity reaches kLargeBuffer. Writers get space from room(),
 * which may move the characters, and then count what they wrote. mapped_ decides how the memory is
 * grown and given back, so it has to change together with data_ and capacity_.
 */
#include "src/core/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vorn {

void prefer_huge_pages(void* data, std::size_t size) {
  if (size < kLargeBuffer || data == nullptr) return;
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so the start is rounded up and the end down: with 4 KiB
  // pages, 4 MiB at 0x1010 becomes 0x2000 to 0x401000.
  auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::vector<uint8_t> large_bytes(std::size_t size) {
  std::vector<uint8_t> bytes;
  // Asked before the first touch: the zeroing below is what faults the pages in.
  bytes.reserve(size);
  prefer_huge_pages(bytes.data(), bytes.capacity());
  // The capacity already suffices, so this does not reallocate and the zeroes land in the advised
  // range.
  bytes.resize(size);
  return bytes;
}

GrowingText::GrowingText(GrowingText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

GrowingText& GrowingText::operator=(GrowingText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

GrowingText::~GrowingText() { release(); }

// Leaves the fields as they are; the caller must overwrite them or be the destructor.
void GrowingText::release() {
  if (mapped_)
    ::munmap(data_, capacity_);
  else
    std::free(data_);
}

char* GrowingText::room(std::size_t extra) {
  if (capacity_ - size_ >= extra) return data_ + size_;
  // Doubling keeps repeated small appends cheap; the second term covers a request larger than
  // that.
  std::size_t capacity = std::max(capacity_ * 2, size_ + extra);
  if (capacity < kLargeBuffer) {
    auto* grown = static_cast<char*>(std::realloc(data_, capacity));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
  } else {
    constexpr std::size_t kHugePage = std::size_t(2) << 20;
    capacity = (capacity + kHugePage - 1) / kHugePage * kHugePage;
    void* grown = mapped_ ? ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                          : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On failure the fields are unchanged and the old memory is still held, so the buffer stays
    // usable after the exception.
    if (grown == MAP_FAILED) throw std::bad_alloc();
    prefer_huge_pages(grown, capacity);
    if (!mapped_) {
      // A first request that is already large arrives with data_ null and nothing to copy.
      if (size_ > 0) std::memcpy(grown, data_, size_);
      std::free(data_);
      mapped_ = true;
    }
    data_ = static_cast<char*>(grown);
  }
  capacity_ = capacity;
  return data_ + size_;
}

// `text` must not point into this buffer, because room() may move or free the old characters
// before the copy.
void GrowingText::append(const char* text, std::size_t n) {
  if (n == 0) return;
  std::memcpy(room(n), text, n);
  size_ += n;
}

}  // namespace vorn
