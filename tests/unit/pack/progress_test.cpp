// What the packer shows while it works on a large application: compression's own progress
// and an estimate of the time left, also while the end of the frame is being compressed, and
// at the end what the level cost.
#include "pack/progress.h"

#include <gtest/gtest.h>

#include <vector>

#include "pack/archive/frame_writer.h"
#include "pack/byte_io.h"

namespace pack {
namespace {

TEST(Progress, TheLineShowsReadingCompressionAndTheTimeLeft) {
  const struct {
    ProgressFigures figures;
    double seconds;
    const char* line;
  } cases[] = {
      {{3, 10, 85'200'000, 118'800'000, 0, 0},
       5,
       "packing: 3/10 files, 85.2 MB of 118.8 MB read, 0 B compressed into 0 B"},
      // All read long ago, compression still at work: the case where the line once froze.
      {{10, 10, 118'800'000, 118'800'000, 40'000'000, 17'000'000},
       20,
       "packing: 10/10 files, 118.8 MB of 118.8 MB read, 40.0 MB compressed into 17.0 MB, "
       "about 39 s left"},
      {{10, 10, 118'800'000, 118'800'000, 10'000'000, 4'000'000},
       20,
       "packing: 10/10 files, 118.8 MB of 118.8 MB read, 10.0 MB compressed into 4.0 MB, "
       "about 4 min left"},
      {{10, 10, 50, 50, 50, 20},
       1,
       "packing: 10/10 files, 50 B of 50 B read, 50 B compressed into 20 B, about 0 s left"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_text(c.figures, c.seconds), c.line);
}

TEST(Progress, ASlowPackEndsWithWhatTheLevelCost) {
  EXPECT_EQ(level_cost_note(18, slow_pack_seconds - 0.5), std::nullopt);
  EXPECT_EQ(level_cost_note(18, 72.3),
            "packing at level 18 took 72 s; --level trades size for time: a lower level packs "
            "much faster, into a somewhat larger executable");
}

// zstd's workers compress behind the input; the last of it is compressed while the frame
// ends, which reading never sees.
TEST(Progress, TheFrameReportsCompressionUpToTheWholeInputWhileItEnds) {
  for (int threads : {1, 4}) {
    FrameOptions options;
    options.level = 3;
    options.threads = threads;
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    options.on_progress = [&](uint64_t compressed, uint64_t produced) {
      reports.emplace_back(compressed, produced);
    };
    std::vector<uint8_t> input(6'000'000);
    uint32_t seed = 7;
    for (uint8_t& byte : input) byte = uint8_t((seed = seed * 1664525 + 1013904223) >> 29);
    MemorySink sink;
    FrameWriter writer(sink, options);
    writer.write(input.data(), input.size());
    const size_t before_end = reports.size();
    writer.finish();
    ASSERT_GT(reports.size(), before_end) << threads << " threads: the end reports too";
    EXPECT_EQ(reports.back().first, input.size()) << threads << " threads";
    EXPECT_GT(reports.back().second, 0u);
    for (size_t i = 1; i < reports.size(); ++i)
      EXPECT_GE(reports[i].first, reports[i - 1].first) << "never backwards";
  }
}

}  // namespace
}  // namespace pack
