// The table of the page's commands: the rows of each subsystem, in this order. Each row
// (in its subsystem's *_rows.cpp): name, reply kind, run mode and the body;
// the row's argument struct gives its keys, their kinds and reading order. rows.h says how
// to add one.
#include "src/commands/dispatcher.h"
#include "src/commands/rows.h"

namespace vorn::commands {

namespace rows {

json::Value optional_number(std::optional<int64_t> value) { return value ? json::Value(*value) : json::Value(nullptr); }

R bytes_answer(Result<std::vector<uint8_t>> result) {
  if (!result) return fail(result.error());
  return Answer(std::move(*result));
}

}  // namespace rows

namespace {

std::vector<CommandRow> build_table() {
  using namespace rows;
  std::vector<CommandRow> table;
  for (auto subsystem :
       {shell_rows, recordings_rows, capture_rows, transcription_rows, cloud_rows, meetings_rows, updates_rows})
    for (CommandRow& row : subsystem()) table.push_back(std::move(row));
  return table;
}

}  // namespace

const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> table = build_table();
  return table;
}

}  // namespace vorn::commands
