// A page in the real web view finalizes a recording as large as three hours of audio:
// the call crosses the GTK host's request bodies and the stored file holds every byte.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/integration/gtk_finalize_fixture.h"

namespace vorn::host::gtk_test {
namespace {

TEST_F(FinalizingHostTest, FinalizesAHundredMegabyteRecordingSentByAPage) {
  ASSERT_TRUE(open("library", "Meetings"));
  await_report("library", "ready");
  constexpr size_t kRecording = 100'000'000;
  app->emit("test://finalize", kRecording);
  Json reply = await_report("library", "finalize");
  ASSERT_FALSE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["status"], "done") << reply.dump();

  std::vector<fs::path> stored;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().extension() == ".mp3") stored.push_back(entry.path());
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(fs::file_size(stored[0]), kRecording);
  // The page's pattern, read back from the file in the places it marked.
  std::ifstream file(stored[0], std::ios::binary);
  std::vector<char> block(4096);
  bool intact = true;
  for (size_t at = 0; intact && at < kRecording; at += block.size()) {
    file.read(block.data(), std::streamsize(std::min(block.size(), kRecording - at)));
    intact = file && uint8_t(block[0]) == uint8_t(at / 4096);
  }
  EXPECT_TRUE(intact);
}

}  // namespace
}  // namespace vorn::host::gtk_test
