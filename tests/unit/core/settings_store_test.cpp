/*
 * Checks the settings store against real files in a temporary folder: what is in memory, what is
 * on disk after each change, and the permissions of both file and folder. Changes are saved as
 * they are made, so the tests read the file or open a second store right after a set. The later
 * tests cover the registry, which hands out stores by file name, and the choice of the
 * configuration folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "src/core/settings_store.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using testing_support::read_all;
using testing_support::TempDir;

// Keeps only the permission bits, without the file type.
unsigned mode_of(const std::filesystem::path& p) {
  // Zeroed first, so a path that cannot be examined gives mode 0 and fails the comparison.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SettingsStore, MissingFileIsEmptyAndSetSavesAtOnceInOrder) {
  TempDir dir;
  auto store = SettingsStore::open(dir / "app" / "settings.json");
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->length(), 0u);
  ASSERT_TRUE((*store)->set("vaultDir", "/v"));
  ASSERT_TRUE((*store)->set("autoRecordEnabled", true));
  ASSERT_TRUE((*store)->set("vaultDir", "/w"));  // keeps its place
  EXPECT_EQ(read_all(dir / "app" / "settings.json"), "{\n  \"vaultDir\": \"/w\",\n  \"autoRecordEnabled\": true\n}");
  EXPECT_EQ(mode_of(dir / "app"), 0700u);
  EXPECT_EQ((*store)->keys(), (std::vector<std::string>{"vaultDir", "autoRecordEnabled"}));

  // The first store is still open, so these values can only have come through the file.
  auto again = SettingsStore::open(dir / "app" / "settings.json");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("vaultDir"), json::Value("/w"));
  EXPECT_EQ((*again)->get("missing"), std::nullopt);
}

TEST(SettingsStore, RemoveClearAndReload) {
  TempDir dir;
  auto store = *SettingsStore::open(dir / "s.json");
  ASSERT_TRUE(store->set("a", 1));
  ASSERT_TRUE(store->set("b", 2));
  EXPECT_EQ(store->remove("a"), true);
  EXPECT_EQ(store->remove("a"), false);
  EXPECT_FALSE(store->has("a"));
  {
    // The inner scope closes the stream, which puts the text on disk before the reload reads it.
    std::ofstream out(dir / "s.json");
    out << R"({"c": [1, 2]})";
  }
  ASSERT_TRUE(store->reload());
  // One entry, not two: a reload replaces what was in memory, so b is gone.
  EXPECT_EQ(store->entries().size(), 1u);
  EXPECT_EQ(store->get("c"), json::Value::array({1, 2}));
  ASSERT_TRUE(store->clear());
  EXPECT_EQ(read_all(dir / "s.json"), "{}");
}

TEST(SettingsStore, CorruptFileIsKeptAsideNeverOverwritten) {
  TempDir dir;
  {
    std::ofstream out(dir / "settings.json");
    // Cut off after a comma, as a partly written file might be.
    out << R"({"vaultDir": "/v",)";
  }
  auto store = SettingsStore::open(dir / "settings.json");
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->length(), 0u);
  EXPECT_EQ(read_all(dir / "settings.json.corrupt"), R"({"vaultDir": "/v",)");
  ASSERT_TRUE((*store)->set("k", "v"));
  // Saving creates a fresh settings file and leaves the copy alone.
  EXPECT_EQ(read_all(dir / "settings.json.corrupt"), R"({"vaultDir": "/v",)");

  // A second corrupt file does not replace the first copy.
  {
    std::ofstream out(dir / "settings.json");
    // Valid JSON, but not an object, so it counts as corrupt too.
    out << "[]";
  }
  ASSERT_TRUE(SettingsStore::open(dir / "settings.json"));
  EXPECT_EQ(read_all(dir / "settings.json.corrupt.1"), "[]");
}

TEST(SettingsStore, FailedSaveTakesTheChangeBack) {
  TempDir dir;
  auto store = *SettingsStore::open(dir / "f" / "settings.json");
  ASSERT_TRUE(store->set("a", 1));
  // A non-empty folder in the file's place cannot be replaced, so the save fails.
  std::filesystem::remove(dir / "f" / "settings.json");
  std::filesystem::create_directories(dir / "f" / "settings.json" / "x");
  // The new value differs from the saved one, so the last check can tell a change taken back from
  // one kept.
  auto set = store->set("a", 2);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().starts_with("save ")) << set.error();
  EXPECT_EQ(store->get("a"), json::Value(1));
}

TEST(StoreRegistry, OneObjectPerNameAndPrivateSession) {
  TempDir dir;
  StoreRegistry registry(dir / "cfg");
  auto a = registry.load("settings.json");
  auto b = registry.load("settings.json");
  ASSERT_TRUE(a && b);
  // Compares addresses: two stores on one file would each save their own view and overwrite the
  // other's changes.
  EXPECT_EQ(a->get(), b->get());
  auto session = registry.load("session.json");
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->set("session_token", "secret"));
  ASSERT_TRUE((*a)->set("x", 1));
  EXPECT_EQ(mode_of(dir / "cfg" / "session.json"), 0600u);
  // Only the owner's bits are compared here, whereas the session file must be closed to group and
  // others as well.
  EXPECT_EQ(mode_of(dir / "cfg" / "settings.json") & 0700, 0600u);
}

TEST(StoreRegistry, RefusesNamesThatLeaveTheFolder) {
  TempDir dir;
  StoreRegistry registry(dir.path());
  // The last name is built with its length, since the NUL inside would otherwise end it at "a".
  for (std::string name : {std::string(""), std::string("../x.json"), std::string("a/b.json"), std::string("a\\b.json"),
                           std::string("..x"), std::string("a\0b", 3)}) {
    auto store = registry.load(name);
    ASSERT_FALSE(store) << name;
    EXPECT_TRUE(store.error().starts_with("invalid store name: "));
  }
}

TEST(StoreRegistry, ConcurrentSetsAllLand) {
  TempDir dir;
  StoreRegistry registry(dir.path());
  auto store = *registry.load("settings.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t writes keys t*10 to t*10+9, so the four threads never share a key and 40 must
      // remain.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->set("k" + std::to_string(t * 10 + i), i));
    });
  }
  for (auto& th : threads) th.join();
  // Read from disk, so a save that wrote an older state over a newer one would show as missing
  // keys.
  auto reread = SettingsStore::open(dir / "settings.json");
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->length(), 40u);
}

TEST(AppConfigDir, FollowsXdgThenHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied because the pointer from getenv may not survive the setenv below.
  std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
  EXPECT_EQ(app_config_dir("com.example.app1"), std::filesystem::path("/tmp/xdg/com.example.app1"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(app_config_dir("id"), std::filesystem::path("/home/u/.config/id"));
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace vorn
