/*
 * Finds the speech and notes model files below a models folder and tests their form without
 * loading them. Each check opens its file through one helper, which gives the size or a reason,
 * then looks at the content: the ONNX check walks field headers with positioned reads, the token
 * check reads lines, the GGUF check reads eight bytes. Reasons are sentence endings such as "is
 * missing", so that a caller can put the path in front.
 */
#include "companion/model_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace morva {

namespace {

struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// The descriptor goes into the caller's `file`, so it stays open for the reads that follow and is
// closed when the caller returns, on failures too.
std::expected<uint64_t, std::string> open_file(const fs::path& path, File& file) {
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0)
    return std::unexpected(errno == ENOENT ? std::string("is missing")
                                           : std::string("cannot be read: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(std::string("cannot be read: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("is not a file"));
  return static_cast<uint64_t>(st.st_size);
}

// Reads a base-128 number at `at`; false past the end or when it runs over ten bytes.
bool read_varint(int fd, uint64_t size, uint64_t& at, uint64_t& value) {
  value = 0;
  // Seven bits a byte, lowest group first, and a clear top bit ends the number: AC 02 gives 0x2C +
  // (2 << 7) = 300. On success `at` stands just past the last byte.
  for (int shift = 0; shift < 70; shift += 7) {
    unsigned char byte = 0;
    if (at >= size || ::pread(fd, &byte, 1, static_cast<off_t>(at)) != 1) return false;
    ++at;
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

std::unexpected<std::string> damaged(std::string what) { return std::unexpected("is damaged: " + what); }

}  // namespace

SpeechModelFiles speech_model_files(const fs::path& models) {
  const fs::path asr = models / "windows/parakeet-tdt-0.6b-v3/v1";
  const fs::path dia = models / "windows/speaker-diarization/v1";
  return {asr / "encoder.int8.onnx",
          asr / "decoder.int8.onnx",
          asr / "joiner.int8.onnx",
          asr / "tokens.txt",
          dia / "sherpa-onnx-pyannote-segmentation-3-0/model.int8.onnx",
          dia / "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx"};
}

fs::path notes_model_file(const fs::path& models) {
  return models / "llm/gemma-3-1b-it-qat-4bit/gemma-3-1b-it-qat-Q4_0.gguf";
}

std::expected<void, std::string> check_onnx(const fs::path& path) {
  File file;
  auto size = open_file(path, file);
  if (!size) return std::unexpected(size.error());
  if (*size == 0) return damaged("empty");
  bool graph = false;
  for (uint64_t at = 0; at < *size;) {
    uint64_t key = 0;
    if (!read_varint(file.fd, *size, at, key)) return damaged("cut short");
    // The key holds the field number above three bits of wire type: 0x3A is 58, so field 7 with
    // type 2, a length-delimited field.
    const uint64_t field = key >> 3;
    uint64_t skip = 0;
    switch (key & 7) {
      case 0:
        if (!read_varint(file.fd, *size, at, skip)) return damaged("cut short");
        // The value was read only to move `at` past it; left in `skip`, it would be taken for a
        // count of bytes to jump.
        skip = 0;
        break;
      case 1:
        skip = 8;
        break;
      case 2:
        if (!read_varint(file.fd, *size, at, skip)) return damaged("cut short");
        break;
      case 5:
        skip = 4;
        break;
      default:
        return damaged("not an ONNX model");
    }
    if (field == 0) return damaged("not an ONNX model");
    // Compared with what is left, since `at + skip` could wrap round for a huge length; `at` never
    // exceeds the size here, so the subtraction cannot.
    if (skip > *size - at) return damaged("cut short");
    graph = graph || (field == 7 && (key & 7) == 2);
    at += skip;
  }
  if (!graph) return damaged("not an ONNX model (no graph)");
  return {};
}

std::expected<void, std::string> check_tokens(const fs::path& path) {
  File file;
  if (auto size = open_file(path, file); !size) return std::unexpected(size.error());
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The id follows the last space or tab, so a symbol may contain spaces itself. A line without
    // either is taken whole, and one ending in a space has an empty id and is refused.
    const auto space = line.find_last_of(" \t");
    const std::string id = space == std::string::npos ? line : line.substr(space + 1);
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
      return damaged("line " + std::to_string(lines + 1) + " is not \"symbol id\"");
    ++lines;
  }
  if (lines == 0) return damaged("empty");
  return {};
}

std::expected<void, std::string> check_gguf(const fs::path& path) {
  File file;
  auto size = open_file(path, file);
  if (!size) return std::unexpected(size.error());
  unsigned char head[8] = {};
  if (*size < 8 || ::pread(file.fd, head, 8, 0) != 8) return damaged("cut short");
  if (std::memcmp(head, "GGUF", 4) != 0) return damaged("not a GGUF model");
  // Little-endian: 03 00 00 00 is version 3. The top byte is cast first because shifting it as an
  // int could reach the sign bit.
  const uint32_t version = head[4] | head[5] << 8 | head[6] << 16 | static_cast<uint32_t>(head[7]) << 24;
  if (version != 2 && version != 3) return damaged("GGUF version " + std::to_string(version));
  return {};
}

std::expected<void, std::string> check_speech_models(const SpeechModelFiles& files) {
  for (const fs::path* onnx : {&files.encoder, &files.decoder, &files.joiner, &files.segmentation, &files.embedding})
    if (auto ok = check_onnx(*onnx); !ok)
      return std::unexpected("speech model file " + onnx->string() + " " + ok.error());
  if (auto ok = check_tokens(files.tokens); !ok)
    return std::unexpected("speech model file " + files.tokens.string() + " " + ok.error());
  return {};
}

}  // namespace morva
