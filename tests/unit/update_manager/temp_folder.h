/*
 * Names a folder after the process id and the running test, clears any leftovers and creates it
 * empty. Call it from inside a test, because current_test_info() is null elsewhere.
 */
#pragma once
// A fresh folder per test, removed afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vorn::update_manager::testing {

inline std::filesystem::path fresh_folder(const std::string& what) {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::temp_directory_path() /
             ("vorn-" + what + "-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace vorn::update_manager::testing
