// vorn-embed-assets: turns the built front end into a C++ source that defines
// the program's table of embedded files.
//
//   vorn-embed-assets [--name NAME] <front-end folder> <output.cpp>
//
// Every file of the folder becomes one entry keyed "/<path inside the folder>",
// stored as one Brotli stream; every ".js" file adds its script hash. The source
// defines `const vorn::GeneratedAssets vorn::NAME` (default `kEmbeddedAssets`;
// src/assets/generated_assets.h), from which `table_from_generated` builds the table.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "src/core/result.h"

namespace fs = std::filesystem;

namespace vorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Best ratio; the whole front end (about 1.2 MB) still compresses in a few
// seconds, and only when one of its files changes.
constexpr int kQuality = BROTLI_MAX_QUALITY;
// 4 MiB window: larger than any front-end file, so each is matched against
// all of itself.
constexpr int kWindowBits = 22;
// Characters per line of the generated literals: short lines keep editors and
// diff tools usable on the generated file.
constexpr std::size_t kLineWidth = 120;

struct InputFile {
  std::string key;  // "/index.html", "/assets/..."
  fs::path file;
};

struct StoredFile {
  std::string key;
  Bytes compressed;
  std::size_t decoded_size = 0;
};

std::string os_error(const std::error_code& error) { return error.message(); }

Result<std::vector<InputFile>> list_files(const fs::path& root) {
  std::error_code error;
  if (!fs::is_directory(root, error)) return fail("not a folder: " + root.string());
  std::vector<InputFile> files;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    // Lexically, so that a symbolic link inside keeps the name it has there.
    files.push_back({"/" + it->path().lexically_relative(root).generic_string(), it->path()});
  }
  if (error) return fail("cannot read " + root.string() + ": " + os_error(error));
  std::sort(files.begin(), files.end(), [](const InputFile& a, const InputFile& b) { return a.key < b.key; });
  bool has_index = std::any_of(files.begin(), files.end(), [](const InputFile& f) { return f.key == "/index.html"; });
  if (!has_index) return fail("no index.html in " + root.string() + ": is it the built front end?");
  return files;
}

Result<Bytes> read_file(const fs::path& file) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(file, error);
  if (error) return fail("cannot read " + file.string() + ": " + os_error(error));
  std::ifstream in(file, std::ios::binary);
  Bytes bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  if (!in || static_cast<std::uintmax_t>(in.gcount()) != size) return fail("cannot read " + file.string());
  return bytes;
}

Result<Bytes> compress(const Bytes& input, const std::string& key) {
  Bytes out(BrotliEncoderMaxCompressedSize(input.size()));
  std::size_t size = out.size();
  if (out.empty() || !BrotliEncoderCompress(kQuality, kWindowBits, BROTLI_MODE_GENERIC, input.size(), input.data(),
                                            &size, out.data())) {
    return fail("cannot compress " + key);
  }
  out.resize(size);
  return out;
}

// "'sha256-<Base64 of the SHA-256 digest>'", as a page's script is hashed.
Result<std::string> script_hash(const Bytes& decoded, const std::string& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (!EVP_Digest(decoded.data(), decoded.size(), digest, &digest_size, EVP_sha256(), nullptr)) {
    return fail("cannot hash " + key);
  }
  std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(digest_size));
  base64.resize(static_cast<std::size_t>(length));
  return "'sha256-" + base64 + "'";
}

bool less_ignoring_case(const std::string& a, const std::string& b) {
  auto lower = [](unsigned char c) { return std::tolower(c); };
  auto folded = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                             [&](unsigned char x, unsigned char y) { return lower(x) < lower(y); });
  auto equal = std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [&](unsigned char x, unsigned char y) { return lower(x) == lower(y); });
  // Paths that differ only in case keep a fixed order between runs.
  return equal ? a < b : folded;
}

// Writes `bytes` as adjacent string literals: printable characters as they
// are, everything else as a three-digit octal escape (so a following digit can
// never extend it). String literals compile far faster than brace lists.
void write_literal(std::ostream& out, std::string_view bytes, std::string_view indent) {
  std::string line;
  auto flush = [&] {
    out << indent << '"' << line << "\"\n";
    line.clear();
  };
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\' || b == '?') {
      line += '\\';
      line += static_cast<char>(b);
    } else if (b >= 0x20 && b < 0x7f) {
      line += static_cast<char>(b);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", b);
      line += escape;
    }
    if (line.size() >= kLineWidth) flush();
  }
  if (!line.empty() || bytes.empty()) flush();
}

std::string as_text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

void write_source(std::ostream& out, const std::vector<StoredFile>& files, const std::vector<std::string>& hashes,
                  const std::string& name) {
  out << "// Generated by vorn-embed-assets from the built front end; do not edit.\n"
      << "#include \"src/assets/generated_assets.h\"\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].decoded_size << " bytes decoded, " << files[i].compressed.size() << " stored\n"
        << "const unsigned char kFile" << i << "[] =\n";
    write_literal(out, as_text(files[i].compressed), "    ");
    out << "    ;\n\n";
  }
  out << "const vorn::GeneratedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {\n";
    write_literal(out, files[i].key, "        ");
    out << "        , kFile" << i << ", sizeof kFile" << i << " - 1},\n";
  }
  out << "};\n\n";
  if (!hashes.empty()) {
    out << "const char* const kScriptHashes[] = {\n";
    for (const std::string& hash : hashes) out << "    \"" << hash << "\",\n";
    out << "};\n\n";
  }
  out << "}  // namespace\n\nnamespace vorn {\n\n"
      << "extern const GeneratedAssets " << name << ";\n"
      << "const GeneratedAssets " << name << " = {kFiles, " << files.size() << ", "
      << (hashes.empty() ? "nullptr" : "kScriptHashes") << ", " << hashes.size() << "};\n\n"
      << "}  // namespace vorn\n";
}

Status write_atomically(const fs::path& output, const std::string& text) {
  fs::path temporary = output;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return fail("cannot write " + temporary.string());
  }
  std::error_code error;
  fs::rename(temporary, output, error);
  if (error) return fail("cannot write " + output.string() + ": " + os_error(error));
  return ok();
}

struct Options {
  fs::path input;
  fs::path output;
  std::string name = "kEmbeddedAssets";
};

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--name" && i + 1 < argc) {
      options.name = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  auto identifier_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (options.name.empty() || std::isdigit(static_cast<unsigned char>(options.name[0])) ||
      !std::all_of(options.name.begin(), options.name.end(), identifier_char)) {
    return fail("--name needs a C++ name, not \"" + options.name + "\"");
  }
  if (positional.size() != 2) return fail("usage: vorn-embed-assets [--name NAME] <front-end folder> <output.cpp>");
  options.input = positional[0];
  options.output = positional[1];
  return options;
}

Status run(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) return fail(options.error());
  auto inputs = list_files(options->input);
  if (!inputs) return fail(inputs.error());

  std::vector<StoredFile> files;
  std::vector<std::pair<std::string, std::string>> hashes;  // key, hash
  for (const InputFile& input : *inputs) {
    auto bytes = read_file(input.file);
    if (!bytes) return fail(bytes.error());
    auto compressed = compress(*bytes, input.key);
    if (!compressed) return fail(compressed.error());
    if (input.key.ends_with(".js")) {
      auto hash = script_hash(*bytes, input.key);
      if (!hash) return fail(hash.error());
      hashes.emplace_back(input.key, *hash);
    }
    files.push_back({input.key, std::move(*compressed), bytes->size()});
  }
  std::sort(hashes.begin(), hashes.end(),
            [](const auto& a, const auto& b) { return less_ignoring_case(a.first, b.first); });
  std::vector<std::string> ordered_hashes;
  for (auto& [key, hash] : hashes) ordered_hashes.push_back(std::move(hash));

  std::ostringstream source;
  write_source(source, files, ordered_hashes, options->name);
  return write_atomically(options->output, source.str());
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  vorn::Status status = vorn::run(argc, argv);
  if (!status) {
    std::cerr << "vorn-embed-assets: " << status.error() << "\n";
    return 1;
  }
  return 0;
}
