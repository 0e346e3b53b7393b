#include "tools/layering/layers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace vorn::layering {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A throw-away tree of source files, removed at the end of the test.
class Tree {
 public:
  Tree() : root_(fs::temp_directory_path() / ("vorn-layers-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(root_);
  }
  ~Tree() { fs::remove_all(root_); }
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const char* const kSmallTable = R"(# bottom first
core:
storage: core   # the store
vault: core storage
)";

TEST(Layering, TheProgramKeepsItsLayers) {
  const fs::path root = VORN_SOURCE_DIR;
  auto table = parse_table(read_text(root / "src" / "layers.txt"));
  ASSERT_TRUE(table) << table.error();
  std::string report;
  for (const auto& problem : check_tree(root, *table)) report += problem + "\n";
  EXPECT_EQ(report, "");
}

// The command table's rows open windows and start the flows; the flows and the table both
// serve from the services' structure, and neither the flows nor the structure may reach
// back into the table.
TEST(Layering, TheFlowsSitBetweenTheServicesAndTheCommandTable) {
  const fs::path root = VORN_SOURCE_DIR;
  auto table = parse_table(read_text(root / "src" / "layers.txt"));
  ASSERT_TRUE(table) << table.error();
  ASSERT_TRUE(table->contains("ui_flows"));
  ASSERT_TRUE(table->contains("services"));
  EXPECT_EQ(table->at("services"), std::set<std::string>{"core"});
  EXPECT_TRUE(table->at("ui_flows").contains("services"));
  EXPECT_FALSE(table->at("ui_flows").contains("commands"));
  EXPECT_TRUE(table->at("commands").contains("ui_flows"));
  EXPECT_TRUE(table->at("main").contains("ui_flows"));
}

// The include cycles the tree already had; any other, or one of these grown by a unit, fails.
// A cycle folded away leaves its line here unused, which is no failure: drop the line then.
const std::vector<std::vector<std::string>> kOlderCycles = {
    {"src/core/json_lexer", "src/core/json_reader"},
    {"src/host/app", "src/host/plugin_call", "src/host/plugins"},
    {"src/net/loopback_listener", "src/net/loopback_socket"},
};

std::string joined(const std::vector<std::string>& units) {
  std::string out;
  for (const auto& unit : units) out += (out.empty() ? "" : " <-> ") + unit;
  return out;
}

TEST(Layering, NoIncludeCycleBeyondTheOlderOnes) {
  std::string report;
  for (const auto& cycle : include_cycles(VORN_SOURCE_DIR)) {
    if (std::find(kOlderCycles.begin(), kOlderCycles.end(), cycle) == kOlderCycles.end()) {
      report += "include cycle: " + joined(cycle) + "\n";
    }
  }
  EXPECT_EQ(report, "");
}

TEST(Layering, PlantedIncludeCyclesAreFound) {
  Tree tree;
  // A pair, a ring of three through a header and a source, and what is no cycle: a source
  // including its own header, a chain, an include of a file outside the tree.
  tree.write("src/core/a.h", "#include \"src/core/b.h\"\n");
  tree.write("src/core/b.h", "#pragma once\n");
  tree.write("src/core/b.cpp", "#include \"src/core/b.h\"\n#include \"src/core/a.h\"\n");
  tree.write("src/vault/x.h", "#include \"src/vault/y.h\"\n");
  tree.write("src/vault/y.cpp", "#include \"src/storage/z.h\"\n");
  tree.write("src/storage/z.h", "  #  include \"src/vault/x.h\"\n#include \"src/core/a.h\"\n");
  tree.write("src/storage/chain.cpp", "#include \"src/storage/chain.h\"\n#include \"src/core/a.h\"\n");
  tree.write("src/storage/chain.h", "#include \"generated.h\"\n#include <vector>\n");
  tree.write("config/c.h", "#include \"src/storage/chain.h\"\n");
  const std::vector<std::vector<std::string>> expected = {
      {"src/core/a", "src/core/b"},
      {"src/storage/z", "src/vault/x", "src/vault/y"},
  };
  EXPECT_EQ(include_cycles(tree.root()), expected);
}

TEST(Layering, PlantedIncludesAgainstTheLayersAreFound) {
  auto table = parse_table(kSmallTable);
  ASSERT_TRUE(table) << table.error();
  Tree tree;
  // Allowed: downward, within the own folder (sub-folders too), system headers, and
  // quoted headers outside the modules.
  tree.write("src/vault/notes.cpp",
             "#include \"src/vault/notes.h\"\n#include <vector>\n#include \"src/storage/files.h\"\n"
             "#include \"src/core/log.h\"\n#include \"generated.h\"\n");
  tree.write("src/vault/sub/part.h", "#include \"src/vault/notes.h\"\n");
  tree.write("src/core/log.h", "#pragma once\n");
  // Upward: core under storage under vault.
  tree.write("src/storage/files.cpp", "#include \"src/core/log.h\"\n\n  #  include \"src/vault/notes.h\"\n");
  tree.write("src/core/clock.cpp", "// text\n#include \"src/storage/files.h\"\n");
  // A folder the table does not know.
  tree.write("src/extra/x.cpp", "#include \"src/core/log.h\"\n");
  const std::vector<std::string> expected = {
      "src/extra: a module with no line in the table",
      "src/core/clock.cpp:2: includes src/storage/files.h, but core does not depend on storage",
      "src/storage/files.cpp:3: includes src/vault/notes.h, but storage does not depend on vault",
  };
  EXPECT_EQ(check_tree(tree.root(), *table), expected);
}

TEST(Layering, TablesWithoutLayersAreRefused) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"core:\nstorage core\n", "line 2: expected \"module: dependencies\""},
      {"core:\ncore: storage\n", "line 2: core is listed twice"},
      {"core:\nstorage: core vault\n", "line 2: vault has no line of its own"},
      {"core:\nstorage: core vault\nvault: storage\n", "modules that can reach themselves: storage vault"},
      {"core: core\n", "modules that can reach themselves: core"},
  };
  for (const auto& c : cases) {
    auto table = parse_table(c.text);
    ASSERT_FALSE(table) << c.text;
    EXPECT_EQ(table.error(), c.error) << c.text;
  }
}

TEST(Layering, ModuleOfAPath) {
  EXPECT_EQ(module_of("src/vault/notes.cpp"), "vault");
  EXPECT_EQ(module_of("src/host/gtk/gtk_window.h"), "host");
  EXPECT_EQ(module_of("config/manifests.h"), "config");
  EXPECT_EQ(module_of("src/layers.txt"), "");
  EXPECT_EQ(module_of("tests/unit/x.cpp"), "");
}

}  // namespace
}  // namespace vorn::layering
