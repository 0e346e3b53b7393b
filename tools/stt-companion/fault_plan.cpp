/*
 * Hands out planned faults from a JSON file in the models folder, keyed by mode. take_fault locks
 * the file, reads the plan, copies out the entry for the mode and writes the plan back with one
 * run fewer, all while one LockedFile holds the lock. A missing file or mode means no fault and
 * leaves `error` untouched.
 */
#include "fault_plan.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace stt_companion {

namespace {

class LockedFile {
 public:
  // No O_CREAT: a missing file must stay missing, as that is how take_fault knows there is no
  // plan.
  explicit LockedFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    // Blocks while another open of the same file holds the lock.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  int fd() const { return fd_; }

  std::string read_all() {
    std::string text;
    char buffer[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }
  void replace(const std::string& text) {
    if (::ftruncate(fd_, 0) != 0) return;
    ::lseek(fd_, 0, SEEK_SET);
    // write may take fewer bytes than asked, so it goes on from where the last one stopped.
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

Fault fault_of(const nlohmann::json& entry) {
  Fault fault;
  if (entry.contains("waitFor")) fault.wait_for = entry.at("waitFor").get<std::string>();
  if (entry.contains("stallSeconds")) fault.stall_seconds = entry.at("stallSeconds").get<double>();
  if (entry.contains("stdout")) fault.out = entry.at("stdout").get<std::string>();
  if (entry.contains("repeat")) fault.repeat = entry.at("repeat").get<unsigned long long>();
  if (entry.contains("stderr")) fault.err = entry.at("stderr").get<std::string>();
  if (entry.contains("exitCode")) fault.exit_code = entry.at("exitCode").get<int>();
  return fault;
}

}  // namespace

std::optional<Fault> take_fault(const std::filesystem::path& models, const std::string& mode, std::string& error) {
  std::filesystem::path path = models / "stand-in.json";
  LockedFile file(path);
  if (file.fd() < 0) {
    if (errno != ENOENT) error = "stand-in.json: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  try {
    nlohmann::json plan = nlohmann::json::parse(file.read_all());
    if (!plan.is_object() || !plan.contains(mode)) return std::nullopt;
    nlohmann::json& entry = plan[mode];
    // Copied before the erase below, which destroys what `entry` refers to.
    Fault fault = fault_of(entry);
    long long runs = entry.value("runs", 1LL);
    if (runs <= 0) return std::nullopt;
    // An entry with "runs" 3 is stored as 2, then 1, and is erased by the third call; without
    // "runs" it serves once.
    if (runs == 1) {
      plan.erase(mode);
    } else {
      entry["runs"] = runs - 1;
    }
    if (plan.empty()) {
      std::filesystem::remove(path);
    } else {
      file.replace(plan.dump(2));
    }
    return fault;
  } catch (const std::exception& e) {
    error = std::string("stand-in.json: ") + e.what();
    return std::nullopt;
  }
}

}  // namespace stt_companion
