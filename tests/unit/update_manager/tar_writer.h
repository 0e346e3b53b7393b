/*
 * Builds a ustar archive in memory. Each public entry method picks a type flag and goes through
 * entry(), which appends a 512-byte header and the padded data to bytes_; the returned reference
 * lets calls be chained until finish() hands out the archive. Paths and link targets must fit
 * their 100-byte header fields.
 */
#pragma once
// Hand-made tar archives for the installer's tests: entries the tar tool would never
// write (absolute names, "..", links that leave the folder, hard links).
#include <cstdio>
#include <string>

namespace vorn::update_manager::testing {

class TarWriter {
 public:
  TarWriter& file(const std::string& path, const std::string& data, unsigned mode = 0644) {
    return entry(path, '0', data, "", mode);
  }
  TarWriter& folder(const std::string& path) { return entry(path, '5', "", "", 0755); }
  TarWriter& link(const std::string& path, const std::string& target) { return entry(path, '2', "", target, 0777); }
  TarWriter& hard_link(const std::string& path, const std::string& target) {
    return entry(path, '1', "", target, 0644);
  }
  // Two zero blocks of 512 bytes mark the end of a tar archive.
  std::string finish() const { return bytes_ + std::string(1024, '\0'); }

 private:
  TarWriter& entry(const std::string& path, char type, const std::string& data, const std::string& link,
                   unsigned mode) {
    std::string header(512, '\0');
    header.replace(0, path.size(), path);
    std::snprintf(&header[100], 8, "%07o", mode);
    std::snprintf(&header[108], 8, "%07o", 0u);
    std::snprintf(&header[116], 8, "%07o", 0u);
    std::snprintf(&header[124], 12, "%011lo", static_cast<unsigned long>(data.size()));
    std::snprintf(&header[136], 12, "%011o", 0u);
    header[156] = type;
    header.replace(157, link.size(), link);
    header.replace(257, 6, std::string("ustar\0", 6));
    header.replace(263, 2, "00");
    // The checksum is defined over the header with its own field blank, so the spaces must be in
    // place before summing.
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (char c : header) sum += static_cast<unsigned char>(c);
    std::snprintf(&header[148], 8, "%06o", sum);
    header[155] = ' ';
    // Data is padded to full blocks: 13 bytes get 499 zeros, and the outer modulo gives 512 bytes
    // none.
    bytes_ += header + data + std::string((512 - data.size() % 512) % 512, '\0');
    return *this;
  }

  std::string bytes_;
};

}  // namespace vorn::update_manager::testing
