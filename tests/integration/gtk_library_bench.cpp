// Benchmark (run by hand, not a test; needs VORN_TEST_DISPLAY, like the GTK host's tests): the
// library window of the real program in the GTK host, over vaults of 0, 100, 1,000 and 10,000
// recordings in the store's own layout. For each it prints the time from the window's request
// to a settled list (the rows or the empty hint drawn, the first recording's detail shown) and
// the anonymous memory of the shared web process (and of the library's own one) before and
// with the library open; then it opens and closes the library 100 times and prints what the
// shared web process kept. Aims: 1,000 and 10,000 settle within 1.5 x the time of 100; the
// cycles keep at most 5 MB. VORN_BENCH_SHARED=1 opens the library in the shared process, as
// other ordinary windows are, to compare; VORN_BENCH_CYCLES and VORN_BENCH_CYCLE_RECORDINGS
// change the cycles (100, over an empty vault); with VORN_TEST_SCREENSHOTS=DIR the settled
// windows are kept there as PNG files.
//
//   VORN_TEST_DISPLAY=:99 build/tests/gtk_library_bench
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "src/storage/records.h"
#include "src/ui_flows/windows.h"
#include "src/vault/library_commands.h"
#include "tests/integration/gtk_program_fixture.h"
#include "tests/integration/gtk_test_support.h"

namespace vorn::host::gtk_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::wait_until;

// A line of /proc/PID/status in kB ("RssAnon"), 0 when the process is gone.
long status_kib(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return 0;
}
double anon_mb(int pid) { return double(status_kib(pid, "RssAnon")) / 1024.0; }

// Runs the main loop for `seconds` (a wait for a condition that never holds).
void rest(int seconds) {
  wait_until([] { return false; }, seconds);
}

int env_number(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// `count` finished recordings, one an hour back from a fixed day, as the store writes them.
void write_recordings(const fs::path& root, int count) {
  const fs::path recordings = root / "vault" / ".vorn" / "recordings";
  const auto start = std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + std::chrono::hours(9);
  const char* words[] = {"planning", "design", "interview", "standup", "review", "retro", "budget", "hiring"};
  for (int i = 0; i < count; ++i) {
    auto at = std::chrono::floor<std::chrono::seconds>(start - std::chrono::hours(i));
    storage::RecordingMeta meta;
    meta.id = fmt::format("{:%Y-%m-%dT%H-%M-%SZ}", at);
    meta.created_at = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", at);
    meta.title = fmt::format("{} meeting {}", words[i % 8], i);
    meta.duration_seconds = 600 + i % 3000;
    meta.status = storage::RecordingStatus::kDone;
    fs::create_directories(recordings / meta.id);
    ASSERT_TRUE(storage::write_recording_meta(recordings / meta.id, meta));
    // Its notes and transcript, and the vault's note that names it, as notes generation leaves them.
    std::ofstream(recordings / meta.id / "transcript.md") << "**Speaker 1** [0:00] Hello\n";
    std::ofstream(root / "vault" / fmt::format("{:%Y-%m-%d %H%M} {}.md", at, meta.title))
        << "---\nvorn_id: " << meta.id << "\n---\n\n# Summary\n\nWe agreed.\n";
  }
}

class LibraryBench : public ProgramOnGtk {
 protected:
  LibraryBench() { settings_json_ = R"({"onboarded": true, "backend": "local"})"; }

  // The shared web process: the one of the hidden main page, once it has loaded.
  int shared_process() {
    EXPECT_TRUE(page_shows("main", "document.readyState === 'complete'"));
    auto pids = testing::web_processes_under(::getpid());
    return pids.empty() ? 0 : pids.front();
  }
  int library_process(int shared) {
    for (int pid : testing::web_processes_under(::getpid()))
      if (pid != shared) return pid;
    return 0;
  }

  Status open() {
    host::WindowOptions options = ui_flows::library_window_options();
    if (std::getenv("VORN_BENCH_SHARED")) options.own_process = false;
    auto made = app_->create_window(options);
    return made ? ok() : fail(made.error());
  }

  // The list drawn (rows or the empty hint) and, with recordings, the first one's detail.
  bool settled(int count) {
    std::string drawn = count == 0 ? "[...document.querySelectorAll('.library-sidebar__hint-text')].some((p) => "
                                     "p.textContent.includes('No meetings yet.'))"
                                   : "document.querySelector('.meeting-row--selected') && "
                                     "document.querySelector('.detail-header__title')";
    return page_shows("library", drawn) &&
           in_page("library",
                   "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;") ==
               Json(1);
  }

  void close_and_wait(int shared) {
    ASSERT_TRUE(app_->get_window("library")->destroy());
    ASSERT_TRUE(wait_until([&] { return !app_->get_window("library") && library_process(shared) == 0; }, 30));
  }
};

class Settling : public LibraryBench, public ::testing::WithParamInterface<int> {};

TEST_P(Settling, OpensTheLibrary) {
  const int count = GetParam();
  write_recordings(dir_ / "root", count);
  rest(3);  // files written seconds ago are read again at each listing (listing_cache.h)
  const int shared = shared_process();
  ASSERT_NE(shared, 0);
  const double before = anon_mb(shared);
  const auto t0 = Clock::now();
  ASSERT_TRUE(open());
  ASSERT_TRUE(settled(count));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const int own = library_process(shared);
  // What it looks like, with VORN_TEST_SCREENSHOTS set.
  if (GdkPixbuf* shot = window_shot("library")) {
    testing::keep_screenshot(shot, fmt::format("library-{}-recordings", count));
    g_object_unref(shot);
  }
  const double drawn_rows =
      in_page("library", "return document.querySelectorAll('.meeting-row').length;").get<double>();
  const double shared_after = anon_mb(shared);
  // The back end's list, as the page asks for it at every focus of the window (the opening's
  // own read every file): the next answer, then the median of nine more.
  std::vector<double> listing;
  // The processor time the nine listings after the first cost this process (the host) and
  // the library's web process: on a busy machine the wall time also counts the waits for
  // a processor.
  double host_cpu = 0, page_cpu = 0;
  for (int i = 0; i < 10; ++i) {
    if (i == 1) {
      host_cpu = testing::cpu_seconds(::getpid());
      page_cpu = own ? testing::cpu_seconds(own) : 0;
    }
    listing.push_back(in_page("library",
                              "const t0 = performance.now(); await window.__VORN_INTERNALS__.invoke("
                              "'list_local_recordings'); return performance.now() - t0;")
                          .get<double>());
  }
  host_cpu = (testing::cpu_seconds(::getpid()) - host_cpu) * 1000 / 9;
  page_cpu = own ? (testing::cpu_seconds(own) - page_cpu) * 1000 / 9 : 0;
  std::sort(listing.begin() + 1, listing.end());
  // Where the page's time goes: the back end's answer alone (on this thread, the program's
  // user-interface thread), and the page's parse of a text as long as the reply.
  std::vector<double> back_end;
  size_t reply_bytes = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    auto text = vault::list_local_recordings_json(*services_->store);
    back_end.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    reply_bytes = text ? text->size() : 0;
  }
  std::sort(back_end.begin(), back_end.end());
  const double parse =
      in_page("library",
              "const text = JSON.stringify(await window.__VORN_INTERNALS__.invoke('list_local_recordings'));"
              "const t0 = performance.now(); for (let i = 0; i < 5; i += 1) JSON.parse(text);"
              "return (performance.now() - t0) / 5;")
          .get<double>();
  std::string own_memory = own ? fmt::format(", the library's own process {:.1f} MB", anon_mb(own)) : "";
  std::printf(
      "library with %5d recordings: settled in %.2f s (%g rows drawn); shared web process %.1f -> %.1f MB"
      " anonymous (+%.1f)%s; list_local_recordings %.1f ms, then %.1f ms (the back end alone %.1f ms for %.1f MB"
      " of reply, the page's parse of it %.1f ms; processor time a listing: the host %.0f ms, the library's"
      " process %.0f ms)\n",
      count, seconds, drawn_rows, before, shared_after, shared_after - before, own_memory.c_str(), listing[0],
      listing[5], back_end[2], double(reply_bytes) / 1e6, parse, host_cpu, page_cpu);
  std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Recordings, Settling, ::testing::Values(0, 100, 1000, 10000));

TEST_F(LibraryBench, OpensAndClosesTheLibrary) {
  const int cycles = env_number("VORN_BENCH_CYCLES", 100);
  const int count = env_number("VORN_BENCH_CYCLE_RECORDINGS", 0);
  write_recordings(dir_ / "root", count);
  const int shared = shared_process();
  ASSERT_NE(shared, 0);
  // One opening first: what the shared process loads once (the engine's own code and fonts)
  // is not what a closed library keeps.
  ASSERT_TRUE(open());
  ASSERT_TRUE(settled(count));
  close_and_wait(shared);
  rest(2);
  const double before = anon_mb(shared);
  double peak = before;
  for (int i = 0; i < cycles; ++i) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(settled(count));
    peak = std::max(peak, anon_mb(shared));
    close_and_wait(shared);
  }
  // The engine frees a closed page's memory in its own time: rest as a user would.
  rest(env_number("VORN_BENCH_REST", 20));
  const double after = anon_mb(shared);
  std::printf(
      "%d openings and closings of the library over %d recordings%s: shared web process %.1f MB anonymous"
      " before, %.1f at most, %.1f after; kept %.1f MB (aim: at most 5)\n",
      cycles, count, std::getenv("VORN_BENCH_SHARED") ? " (in the shared process)" : "", before, peak, after,
      after - before);
  std::fflush(stdout);
}

}  // namespace
}  // namespace vorn::host::gtk_test
