#pragma once
// A GTK host test whose page calls reach the real finalize: `local_finalize_recording`
// runs the transcriber against a data root of the test's own, with the companion told
// to answer at once (a fixed transcript, notes skipped). Other commands go to the host
// fixture's own. The finalize runs to its end on the UI thread, as only tests may.
#include <chrono>
#include <fstream>
#include <memory>

#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "src/transcribe/transcriber.h"
#include "src/vault/recording_store.h"
#include "tests/fakes/await.h"
#include "tests/integration/gtk_host_fixture.h"

namespace vorn::host::gtk_test {

class FinalizingHostTest : public GtkHostTest {
 protected:
  void SetUp() override {
    GtkHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root = dir / "root";
    fs::create_directories(root / "models");
    std::ofstream(root / "models" / "stand-in.json")
        << R"({"transcribe": {"stdout": "{\"language\":\"en\",\"durationSeconds\":3600,\"segments\":[{\"speaker\":0,\"text\":\"hi\",\"start\":0,\"end\":1}]}"},)"
        << R"( "notes": {"exitCode": 1, "stderr": "skipped"}})";
    store = std::make_unique<vault::RecordingStore>(storage::Environment::fixed({{"MORVA_ROOT", root.string()}}));
    transcribe::SidecarOptions options;
    options.program = fs::path(VORN_BUILD_DIR) / "tests" / "morva-stt";
    transcriber = std::make_unique<transcribe::Transcriber>(*store, runtime, clock, options);
    app->set_command_handler([this](App&, Invocation& call, Reply& reply) {
      if (call.command != "local_finalize_recording") return handle(call, reply);
      auto began = std::chrono::steady_clock::now();
      auto audio = read_bytes_value(*call.arg("audio"), call);
      if (!audio) {
        reply->error(audio.error());
        return true;
      }
      transcribe::FinalizeRequest request{std::move(*audio), "Bench", "2024-05-01T10:30:00Z", 3600, std::nullopt, true};
      auto result = fakes::await(runtime, transcriber->local_finalize_recording(std::move(request)));
      command_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      if (result)
        reply->json(result->to_json());
      else
        reply->error(result.error());
      return true;
    });
  }

  void TearDown() override {
    if (transcriber) transcriber->wait_for_notes_jobs();
    runtime.stop();
    GtkHostTest::TearDown();
  }

  fs::path root;
  double command_seconds = 0;  // how long the finalize command itself ran, once it did
  Runtime runtime;
  SystemClock clock;
  std::unique_ptr<vault::RecordingStore> store;
  std::unique_ptr<transcribe::Transcriber> transcriber;
};

}  // namespace vorn::host::gtk_test
