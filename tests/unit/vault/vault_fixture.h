#pragma once
// A fresh store over a temporary data root per test: the default vault is ROOT/vault.
#include <gtest/gtest.h>

#include "src/vault/recording_store.h"
#include "tests/unit/storage/store_fixtures.h"
#include "tests/unit/storage/temp_dir.h"

namespace vorn::testing {

class VaultTest : public ::testing::Test {
 protected:
  std::filesystem::path vault() const { return root / "vault"; }
  std::filesystem::path hidden() const { return vault() / ".vorn"; }
  std::filesystem::path folder_of(const std::string& id) const { return hidden() / "recordings" / id; }

  // A recording folder with its meta.json in the default vault.
  std::filesystem::path add(const storage::RecordingMeta& meta) { return add_recording(hidden(), meta); }

  TempDir root;
  BeforeWrite before_write;
  vault::RecordingStore store{environment_with_write_hook(root.path(), &before_write)};
};

}  // namespace vorn::testing
