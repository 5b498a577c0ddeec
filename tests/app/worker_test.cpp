// The worker's decisions and its mode word, stepped one iteration at a time
// on real AVI files and the real engine.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "IndexerCore.h"

using namespace avi2zeb;
using apptest::ScratchFolder;

TEST(TrainingDecision, FewBasesWriteAtOnceAndOnlyAnEstimateAboveATenthReads) {
  const struct {
    int bases;
    double estimate;
    TrainingStep step;
    int estimateCalls;
  } cases[] = {
      {0, 0.9, TrainingStep::WriteAtOnce, 0},
      {1, 0.9, TrainingStep::WriteAtOnce, 0},
      {2, 0.0, TrainingStep::WriteAtOnce, 1},
      {2, 0.1, TrainingStep::WriteAtOnce, 1},  // exactly a tenth: no read
      {2, 0.1000001, TrainingStep::ReadFirst, 1},
      {500, 1.0, TrainingStep::ReadFirst, 1},
      {500, 0.05, TrainingStep::WriteAtOnce, 1},
  };
  for (const auto& c : cases) {
    int calls = 0;
    const TrainingStep step = DecideTraining(c.bases, [&] {
      ++calls;
      return c.estimate;
    });
    EXPECT_EQ(step, c.step) << c.bases << " " << c.estimate;
    EXPECT_EQ(calls, c.estimateCalls) << c.bases << " " << c.estimate;
  }
}

namespace {

// Steps one iteration as the worker thread does, rewind included.
void step(IndexerCore& core) {
  if (core.runIteration() == IndexerCore::Next::Rewind) core.rewindStep();
}

}  // namespace

TEST(WorkerModes, EachRequestTurnsIntoItsRunAndEveryRunEndsIdle) {
  ScratchFolder dir;
  const std::string film = apptest::makeSlideVideo(dir, "film", {"baboon.jpg", "fruits.jpg"}, 6);
  std::vector<FrameRecord> records;
  IndexerCore::Options options{
      dir.path(), {}, false, [&](const FrameRecord& r) { records.push_back(r); }};
  IndexerCore core(options);

  // Without a source the iteration keeps the mode.
  step(core);
  EXPECT_EQ(core.mode(), WorkerMode::Idle);

  ASSERT_TRUE(core.chooseVideo(film));
  ASSERT_EQ(core.addVideo(), AddOutcome::Started);
  EXPECT_EQ(core.mode(), WorkerMode::StartAdding);
  step(core);
  EXPECT_EQ(core.mode(), WorkerMode::Adding);
  EXPECT_EQ(core.frameCounter(), 0);  // the frame before the rewind is not counted
  records.clear();
  for (int i = 0; i < 12; ++i) step(core);
  EXPECT_EQ(core.mode(), WorkerMode::Adding);
  EXPECT_EQ(core.frameCounter(), 12);
  step(core);  // the source has no thirteenth frame
  EXPECT_EQ(core.mode(), WorkerMode::EndOfVideo);
  EXPECT_EQ(core.frameCounter(), 12);
  // The first frame finds an empty tree: no recognition, a write at once.
  ASSERT_EQ(records.size(), 12u);
  EXPECT_FALSE(records[0].recognised);
  EXPECT_EQ(records[0].sourceMs, 40);
  EXPECT_EQ(records[11].sourceMs, 480);
  EXPECT_TRUE(records[11].recognised);
  step(core);  // EndOfVideo waits for the front end
  EXPECT_EQ(core.mode(), WorkerMode::EndOfVideo);
  EXPECT_TRUE(core.finishRun());
  EXPECT_EQ(core.mode(), WorkerMode::Idle);
  EXPECT_FALSE(core.finishRun());

  ASSERT_EQ(core.startSearching(), SearchOutcome::Started);
  EXPECT_EQ(core.mode(), WorkerMode::StartSearching);
  step(core);
  EXPECT_EQ(core.mode(), WorkerMode::Searching);
  while (core.mode() == WorkerMode::Searching) step(core);
  EXPECT_EQ(core.mode(), WorkerMode::EndOfVideo);
  EXPECT_EQ(core.frameCounter(), 12);
  EXPECT_GE(core.filmStats()[0].matchedFrames, 10u);

  // A save requested after the search ran to the end fills the whole
  // engine block before the mode returns to Idle.
  const std::string file = dir.file("after-search.dat");
  const int packedSize = core.engineStats().packedSize;
  ASSERT_TRUE(core.save(file));
  EXPECT_EQ(core.mode(), WorkerMode::Idle);
  EXPECT_GT(std::filesystem::file_size(file), 68030u + static_cast<size_t>(packedSize));
  EXPECT_EQ(readDataFile(file).packed.size(), static_cast<size_t>(packedSize));
  ASSERT_TRUE(core.load(file, false));
  EXPECT_EQ(core.mode(), WorkerMode::Idle);

  // Stop, Exit.
  core.setMode(WorkerMode::Searching);
  core.setMode(WorkerMode::Idle);
  step(core);
  EXPECT_EQ(core.mode(), WorkerMode::Idle);
  core.setMode(WorkerMode::Exit);
  EXPECT_EQ(core.runIteration(), IndexerCore::Next::Exit);
}
