#pragma once
// One model host and one lock file for a whole test program: the program reads the
// lock once per process, so every test of the binary shares them. Register it once:
//   const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ModelHostEnvironment(...));
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "src/core/test_hooks.h"
#include "tests/fakes/model_host.h"

namespace vorn::fakes {

class ModelHostEnvironment : public ::testing::Environment {
 public:
  // `bundle_bytes` is the size of each generated model file; with `trust_ca` the host's
  // test CA is also handed to the program through its test hook.
  ModelHostEnvironment(std::size_t bundle_bytes, bool trust_ca)
      : speech_(lock_speech_bundles(bundle_bytes)), notes_(lock_notes_bundles(bundle_bytes)), trust_ca_(trust_ca) {
    instance_ = this;
  }

  void SetUp() override {
    auto host = ModelHost::start(true);
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    lock_file_ = std::filesystem::temp_directory_path() / ("vorn-model-lock-" + std::to_string(::getpid()) + ".json");
    std::ofstream(lock_file_) << host_->lock_json(speech_, notes_);
    ::setenv(std::string(kTestModelLock).c_str(), lock_file_.c_str(), 1);
    if (trust_ca_) ::setenv(std::string(kTestCaFile).c_str(), host_->ca_file().c_str(), 1);
  }
  void TearDown() override {
    host_.reset();
    std::filesystem::remove(lock_file_);
  }

  static ModelHost& host() { return *instance_->host_; }
  static const std::vector<HostedBundle>& speech() { return instance_->speech_; }
  static const std::vector<HostedBundle>& notes() { return instance_->notes_; }

 private:
  static inline ModelHostEnvironment* instance_ = nullptr;
  std::unique_ptr<ModelHost> host_;
  std::vector<HostedBundle> speech_;
  std::vector<HostedBundle> notes_;
  bool trust_ca_;
  std::filesystem::path lock_file_;
};

}  // namespace vorn::fakes
