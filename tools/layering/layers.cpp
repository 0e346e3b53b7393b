/*
 * Checks the include structure of a source tree in two independent ways. parse_table turns the
 * table's text into a map, which check_tree takes as its rule: a file's path gives the including
 * module, a quoted header gives the included one, and a pair the map lacks becomes a message.
 * include_cycles needs no table; it builds a graph from the include lines and looks for groups of
 * files that reach one another. Both read sources line by line as plain text, without a
 * preprocessor, so an include inside an #if counts like any other.
 */
#include "tools/layering/layers.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

namespace vorn::layering {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  // The carriage return is in the set so that files with CRLF line ends parse the same, since
  // getline strips only the newline.
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Modules from which `start` can be reached again by following the table.
bool reaches_itself(const Table& table, const std::string& start) {
  // Holds what was already walked, so a cycle that does not pass through `start` still ends the
  // recursion. table.at throws for an unknown name, so every dependency must have its own row
  // before this runs.
  std::set<std::string> seen;
  std::function<bool(const std::string&)> walk = [&](const std::string& m) {
    for (const auto& dep : table.at(m)) {
      if (dep == start) return true;
      if (seen.insert(dep).second && walk(dep)) return true;
    }
    return false;
  };
  return walk(start);
}

// The header an include line names in quotes, or empty.
std::string quoted_include(std::string_view line) {
  line = trim(line);
  if (!line.starts_with('#')) return {};
  // Trimmed again after the '#' and after the word, so `#  include "src/a.h"` gives src/a.h; an
  // include in angle brackets gives an empty string.
  line = trim(line.substr(1));
  if (!line.starts_with("include")) return {};
  line = trim(line.substr(7));
  if (!line.starts_with('"')) return {};
  const auto end = line.find('"', 1);
  if (end == std::string_view::npos) return {};
  return std::string(line.substr(1, end - 1));
}

bool is_source(const fs::path& p) {
  const auto ext = p.extension().string();
  return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc";
}

}  // namespace

Result<Table> parse_table(std::string_view text) {
  Table table;
  std::vector<std::pair<int, std::string>> deps;  // line, name: checked once all are read
  int number = 0;
  std::istringstream in{std::string(text)};
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    std::string_view line = raw;
    // Without a '#', find gives npos and substr keeps the whole line.
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const auto colon = line.find(':');
    const auto name = words(line.substr(0, colon));
    // The name part must be exactly one word: "a b: c" has two and ": c" has none, and both fail
    // here.
    if (colon == std::string_view::npos || name.size() != 1) {
      return fail("line " + std::to_string(number) + ": expected \"module: dependencies\"");
    }
    if (table.contains(name[0])) return fail("line " + std::to_string(number) + ": " + name[0] + " is listed twice");
    // Creates the row even when nothing follows the colon, so "core:" is a known module that may
    // include no other.
    auto& allowed = table[name[0]];
    for (auto& dep : words(line.substr(colon + 1))) {
      // Copied before the move on the next line empties `dep`.
      deps.emplace_back(number, dep);
      allowed.insert(std::move(dep));
    }
  }
  // Waits until the whole text is read, so a line may name a module listed further down. It must
  // also come before the cycle search, which looks up every dependency.
  for (const auto& [line, dep] : deps) {
    if (!table.contains(dep)) return fail("line " + std::to_string(line) + ": " + dep + " has no line of its own");
  }
  std::string cyclic;
  for (const auto& [name, allowed] : table) {
    if (reaches_itself(table, name)) cyclic += (cyclic.empty() ? "" : " ") + name;
  }
  if (!cyclic.empty()) return fail("modules that can reach themselves: " + cyclic);
  return table;
}

std::string module_of(std::string_view path) {
  if (path.starts_with("config/")) return "config";
  if (!path.starts_with("src/")) return {};
  path.remove_prefix(4);
  const auto slash = path.find('/');
  // A file directly in src/, such as src/main.cpp, belongs to no module.
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash));
}

std::vector<std::string> check_tree(const fs::path& root, const Table& table) {
  std::vector<std::string> problems;
  if (fs::is_directory(root / "src")) {
    // A set, because directory iteration has no fixed order and the messages should come out
    // sorted.
    std::set<std::string> unknown;
    for (const auto& entry : fs::directory_iterator(root / "src")) {
      const auto name = entry.path().filename().string();
      if (entry.is_directory() && !table.contains(name)) unknown.insert(name);
    }
    for (const auto& name : unknown) problems.push_back("src/" + name + ": a module with no line in the table");
  }
  std::vector<fs::path> files;
  for (const char* top : {"src", "config"}) {
    if (!fs::is_directory(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (entry.is_regular_file() && is_source(entry.path())) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const auto relative = fs::relative(file, root).generic_string();
    const auto from = module_of(relative);
    const auto row = table.find(from);
    if (row == table.end()) continue;  // reported above as a folder
    std::ifstream in(file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const auto header = quoted_include(line);
      const auto to = module_of(header);
      // An empty module means the header's path does not lead into config/ or a folder of src/, so
      // the table has no say on it.
      if (to.empty() || to == from || row->second.contains(to)) continue;
      problems.push_back(relative + ":" + std::to_string(number) + ": includes " + header + ", but " + from +
                         " does not depend on " + to);
    }
  }
  return problems;
}

std::vector<std::vector<std::string>> include_cycles(const fs::path& root) {
  auto unit_of = [](std::string path) {
    // Cuts the extension by length: "src/a/b.cpp" has 11 characters and ".cpp" 4, which leaves
    // "src/a/b".
    return path.substr(0, path.size() - fs::path(path).extension().string().size());
  };
  std::map<std::string, std::set<std::string>> reaches;  // every unit of the tree, and the units it includes
  std::vector<std::pair<std::string, fs::path>> files;
  for (const char* top : {"src", "config"}) {
    if (!fs::is_directory(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file() || !is_source(entry.path())) continue;
      auto unit = unit_of(fs::relative(entry.path(), root).generic_string());
      // Enters the unit even if it includes nothing. All units must be known before the second
      // pass, which drops headers that are not in the tree.
      reaches[unit];
      files.emplace_back(std::move(unit), entry.path());
    }
  }
  for (const auto& [unit, file] : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const auto header = quoted_include(line);
      if (header.empty() || !is_source(header)) continue;
      auto to = unit_of(header);
      // Includes from a unit's source and its header merge into one set; its own header is left
      // out.
      if (to != unit && reaches.contains(to)) reaches[unit].insert(std::move(to));
    }
  }
  // Tarjan's strongly connected components; a component of more than one unit is a cycle.
  std::map<std::string, int> index, low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::vector<std::string>> cycles;
  std::function<void(const std::string&)> visit = [&](const std::string& unit) {
    // Units are numbered in order of first visit, from 0. `low` is the smallest number found to be
    // reachable among units still on the stack.
    const int number = static_cast<int>(index.size());
    index[unit] = low[unit] = number;
    stack.push_back(unit);
    on_stack.insert(unit);
    for (const auto& to : reaches.at(unit)) {
      if (!index.contains(to)) {
        visit(to);
        low[unit] = std::min(low[unit], low[to]);
      } else if (on_stack.contains(to)) {
        low[unit] = std::min(low[unit], index[to]);
      }
    }
    // An earlier unit is reachable from here, so this one stays on the stack for that unit's
    // component. With a and b including each other, a gets 0 and b 1; b's low drops to 0 and it
    // returns here, then a pops both.
    if (low[unit] != index[unit]) return;
    std::vector<std::string> component;
    for (std::string top; top != unit;) {
      top = stack.back();
      stack.pop_back();
      on_stack.erase(top);
      component.push_back(top);
    }
    if (component.size() < 2) return;
    std::sort(component.begin(), component.end());
    cycles.push_back(std::move(component));
  };
  for (const auto& [unit, _] : reaches) {
    if (!index.contains(unit)) visit(unit);
  }
  // Components finish in search order, not by name.
  std::sort(cycles.begin(), cycles.end());
  return cycles;
}

}  // namespace vorn::layering
