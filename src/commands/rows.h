#pragma once
// What the row files share (shell_rows.cpp, recordings_rows.cpp, capture_rows.cpp,
// transcription_rows.cpp, cloud_rows.cpp, meetings_rows.cpp, updates_rows.cpp): the row
// lists that command_table.cpp puts in order, and the helpers of their bodies.
//
// Adding a row:
//   1. Give the command its argument struct in its subsystem's row file (or reuse one of the
//      same keys), members in the order the keys are read, and `keys()` naming each key. A
//      member's type is its kind: std::string text, bool boolean, uint64_t unsigned,
//      std::optional<...> optional, host::Bytes byte array, std::vector<std::string> list of
//      texts, std::map<std::string, std::string> object of texts, and any record with
//      json::Decode.
//   2. Add at_once_row<Args>(...), in_order_row<Args>(...) or task_row<Args>(...) with a body
//      `[](Call& c, Args& a) -> R { ... }` (a task body returns awaitable<R> and co_returns).
//      The body gets `a` after every key was read and may move from it, and takes the
//      services it uses from `c.services()`. Which of the three (Runs in dispatcher.h):
//      a body that writes, syncs, moves or removes files of the store, or reads them whole,
//      is in_order_row (off the UI thread, answered in call order) or a task, never
//      at_once_row: while an at-once body runs, every window waits. A task is not in the
//      call order: a body that writes files another row changes or removes (a draft's piece
//      and its discard, a buffer and its discard) is in_order_row, so that a call sent after
//      it never acts before it. An at-once row must be
//      named, with its reason, in the table test's list of rows that may run on the UI
//      thread (tests/unit/commands/dispatcher_test.cpp), which refuses any other.
//   3. In a task body, name every value before it is awaited: g++ 12 destroys a temporary
//      written inside a co_await expression (a braced argument of the awaited call) twice.
//      Build the argument in a variable, then `co_await f(x, std::move(arg))`.
//   4. Add the row's case to the table test (tests/e2e/command_rows.test.mjs: its `cases`
//      and `order`), which refuses a row without one.
// The dispatcher checks each reply against the row's reply kind; the row's struct is the only
// place its keys are written, so a body cannot read a key its row does not list.
//
// Adding a window: its recipe is beside its table, in config/windows.h.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/commands/dispatcher.h"

namespace vorn::commands::rows {

using boost::asio::awaitable;
using host::key;
using host::NoArgs;
using R = Result<Answer>;

// The rows of each subsystem, in the table's order.
std::vector<CommandRow> shell_rows();
std::vector<CommandRow> recordings_rows();
std::vector<CommandRow> capture_rows();
std::vector<CommandRow> transcription_rows();
std::vector<CommandRow> cloud_rows();
std::vector<CommandRow> meetings_rows();
std::vector<CommandRow> updates_rows();

struct IdArgs {
  std::string id;
  static constexpr auto keys() { return std::tuple{key("id", &IdArgs::id)}; }
};

json::Value optional_number(std::optional<int64_t> value);
R bytes_answer(Result<std::vector<uint8_t>> result);

template <typename T>
R value_answer(Result<T> result) {
  if (!result) return fail(result.error());
  return Answer(json::Value(std::move(*result)));
}

}  // namespace vorn::commands::rows
