#pragma once
// The shape of the data that vorn-embed-assets generates. Kept free of heavy
// includes: the generated source includes only this, so it compiles in a blink
// however large the front end grows.
#include <cstddef>

namespace vorn {

struct GeneratedFile {
  const char* path;            // "/index.html", "/assets/..."
  const unsigned char* bytes;  // one Brotli stream
  std::size_t size;
};

// Static data: lives for the whole process.
struct GeneratedAssets {
  const GeneratedFile* files;
  std::size_t file_count;
  const char* const* script_hashes;  // "'sha256-...'" texts, in listing order
  std::size_t script_hash_count;
};

}  // namespace vorn
