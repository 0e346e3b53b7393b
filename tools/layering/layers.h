#pragma once
// The layering check: which module of the program may include which.
//
// The table (src/layers.txt) names each module (a folder under src/, or config) and the
// modules it may include; its own folder is always allowed. The check reads every source
// and header below a tree's src/ and config/ and reports each include in quotes that
// reaches a module its table line does not name. Pure functions of their input; the tree
// check reads files and nothing else.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/result.h"

namespace vorn::layering {

// Module name -> the modules it may include.
using Table = std::map<std::string, std::set<std::string>>;

// Reads the table text: "name: dep dep ..." a line, '#' starts a comment. Fails with
// "line N: ..." on a malformed line, a module listed twice or a dependency that has no
// line of its own, and with "modules that can reach themselves: ..." when the table has a
// cycle (then there are no layers).
Result<Table> parse_table(std::string_view text);

// The module a path inside the tree belongs to ("src/vault/notes.cpp" -> "vault",
// "config/manifests.h" -> "config"); empty for any other path.
std::string module_of(std::string_view relative_path);

// Every breach of the table in the tree at `root`, one message each: first the folders,
// "src/NAME: a module with no line in the table", then the includes in path and line
// order, "FILE:LINE: includes HEADER, but MODULE does not depend on OTHER".
std::vector<std::string> check_tree(const std::filesystem::path& root, const Table& table);

// The include cycles among the files of the tree at `root` (below src/ and config/). A file
// and its header are one unit, named by the path without its extension
// ("src/core/json_reader" for json_reader.h and json_reader.cpp); a unit reaches another
// when one of its files includes, in quotes and by the path from the root, a header of the
// other. Each cycle is the set of units that reach each other, sorted; the cycles come in
// the order of their first units. A unit that includes only its own header is no cycle.
std::vector<std::vector<std::string>> include_cycles(const std::filesystem::path& root);

}  // namespace vorn::layering
