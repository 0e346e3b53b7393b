/*
 * Produces the signed packages and feed that an update client downloads, shelling out to minisign
 * and tar and handing the answers to a fake HTTP service. A test generates keys, packs or invents
 * package bytes, signs them and puts the signature in a Release; publish then registers the feed
 * and package routes. The signature is copied into the feed as given, so package and signature
 * must already match if the client is to accept them.
 */
#include "tests/fakes/release_feed.h"

#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace vorn::fakes {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a shell command line built from our own quoted paths; its exit code.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  // A shell that did not exit normally, for instance one ended by a signal, gives -1, so callers
  // need only compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const std::string& text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: a'b becomes 'a'\''b'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string package_name(const Release& release) { return "vorn-" + release.version + "-" + release.platform + ".tar"; }

}  // namespace

std::string base64(std::string_view bytes) {
  // The extra byte holds the NUL that EVP_EncodeBlock writes after the text: 5 bytes need 4 * 2 +
  // 1 = 9, and the resize below cuts this to the 8 returned.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<MinisignKeys> MinisignKeys::generate(const fs::path& folder) {
  fs::create_directories(folder);
  MinisignKeys keys;
  keys.folder_ = folder;
  std::string cmd = "minisign -G -W -f -p " + quote((folder / "key.pub").string()) + " -s " +
                    quote((folder / "key.sec").string()) + " >/dev/null 2>&1";
  if (run(cmd) != 0) return fail("minisign -G failed (is the minisign tool installed?)");
  keys.public_file_ = read_text(folder / "key.pub");
  return keys;
}

std::string MinisignKeys::public_key_base64() const { return base64(public_file_); }

Result<std::string> MinisignKeys::sign(const std::string& data, bool legacy, const std::string& trusted_comment) const {
  // Counts across all key sets in the process, so a later call does not overwrite an earlier
  // package or its signature.
  static int counter = 0;
  fs::path file = folder_ / ("package-" + std::to_string(++counter));
  // The temporary stream is closed at the end of this statement, so the data is on file before
  // minisign reads it.
  std::ofstream(file, std::ios::binary) << data;
  std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote((folder_ / "key.sec").string()) +
                    " -m " + quote(file.string()) + " -t " + quote(trusted_comment) + " </dev/null >/dev/null 2>&1";
  if (run(cmd) != 0) return fail("minisign -S failed");
  std::string signature = read_text(fs::path(file.string() + ".minisig"));
  return base64(signature);
}

Result<std::string> tar_folder(const fs::path& folder) {
  // The archive goes beside the folder, not into it, so that tar does not pack its own output.
  fs::path archive = folder.parent_path() / (folder.filename().string() + ".tar");
  if (run("tar -cf " + quote(archive.string()) + " -C " + quote(folder.string()) + " .") != 0)
    return fail("tar failed");
  std::string bytes = read_text(archive);
  fs::remove(archive);
  return bytes;
}

std::string feed_document(const Release& release, const std::string& package_url) {
  // Keeps the keys in the order they are added here; the plain json type would sort them.
  nlohmann::ordered_json feed;
  feed["version"] = release.version;
  if (release.notes) feed["notes"] = *release.notes;
  feed["pub_date"] = "2026-12-01T09:00:00Z";
  if (!release.mandatory.is_null()) feed["mandatory"] = release.mandatory;
  feed["platforms"][release.platform] = {{"url", package_url}, {"signature", release.signature}};
  return feed.dump(2);
}

Result<std::unique_ptr<ReleaseHost>> ReleaseHost::start() {
  auto service = FakeService::start();
  if (!service) return fail(service.error());
  auto host = std::make_unique<ReleaseHost>();
  host->service_ = std::move(*service);
  return host;
}

std::string ReleaseHost::feed_url() const { return service_->base_url() + "/desktop/latest.json"; }

std::string ReleaseHost::package_url(const Release& release) const {
  return service_->base_url() + "/packages/" + package_name(release);
}

void ReleaseHost::publish(const Release& release) {
  serve_feed(FakeResponse::json(200, feed_document(release, package_url(release))));
  FakeResponse package;
  package.status = 200;
  package.headers = {{"Content-Type", "application/octet-stream"}};
  package.framing = release.content_length ? FakeResponse::Framing::kLength : FakeResponse::Framing::kChunked;
  std::size_t count = std::max<std::size_t>(1, release.pieces);
  // Rounds up so that no more than `count` pieces result: 10 bytes in 4 pieces gives steps of 3,
  // 3, 3 and 1, while 5 bytes gives only 2, 2 and 1. An empty package gives step 0, but the loop
  // then never runs.
  std::size_t step = (release.package.size() + count - 1) / count;
  for (std::size_t at = 0; at < release.package.size(); at += step)
    package.pieces.push_back(release.package.substr(at, step));
  serve_package(release, std::move(package));
}

void ReleaseHost::serve_feed(FakeResponse response) {
  service_->on("GET", "/desktop/latest.json", std::move(response));
}

void ReleaseHost::serve_package(const Release& release, FakeResponse response) {
  service_->on("GET", "/packages/" + package_name(release), std::move(response));
}

}  // namespace vorn::fakes
