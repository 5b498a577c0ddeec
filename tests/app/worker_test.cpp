// The worker's decisions and its mode word, stepped one iteration at a time
// on real AVI files and the real engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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

TEST(WorkerTasks, EachRunEndsFinishedThenIdleWithItsTypedResult) {
  ScratchFolder dir;
  const std::string film = apptest::makeSlideVideo(dir, "film", {"baboon.jpg", "fruits.jpg"}, 6);
  std::vector<FrameRecord> records;
  IndexerCore::Options options{
      dir.path(), {}, false, [&](const FrameRecord& r) { records.push_back(r); }};
  IndexerCore core(options);
  Worker& worker = core.worker();

  // Without a task there is nothing to step.
  EXPECT_FALSE(core.step());
  EXPECT_EQ(core.activity(), Activity::Idle);
  // A run without a source ends at once with nothing processed.
  auto none = worker.run(RunKind::Search);
  EXPECT_EQ(worker.await(none).frames, 0);
  EXPECT_EQ(core.activity(), Activity::Idle);

  ASSERT_TRUE(core.chooseVideo(film));
  ASSERT_EQ(core.addVideo(), AddOutcome::Started);
  EXPECT_EQ(core.activity(), Activity::Adding);
  EXPECT_EQ(core.frameCounter(), 0);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(core.step());
  EXPECT_EQ(core.activity(), Activity::Adding);
  EXPECT_EQ(core.frameCounter(), 12);
  ASSERT_TRUE(core.step());  // the source has no thirteenth frame
  EXPECT_EQ(core.activity(), Activity::Finished);
  EXPECT_EQ(core.frameCounter(), 12);
  // The first frame finds an empty tree: no recognition, a write at once.
  ASSERT_EQ(records.size(), 12u);
  EXPECT_EQ(records[0].kind, RunKind::Add);
  EXPECT_FALSE(records[0].recognised);
  EXPECT_TRUE(records[0].trained);
  // Each frame carries its own presentation time.
  EXPECT_EQ(records[0].sourceMs, 0);
  EXPECT_EQ(records[11].sourceMs, 440);
  EXPECT_TRUE(records[11].recognised);
  EXPECT_FALSE(core.step());  // a finished run waits for the front end
  EXPECT_EQ(core.activity(), Activity::Finished);
  EXPECT_TRUE(core.finishRun());
  EXPECT_EQ(core.activity(), Activity::Idle);
  EXPECT_FALSE(core.finishRun());

  // A run posted on the worker directly hands back its typed result.
  core.worker().withIndex([](FilmIndex& i) { i.beginSearch(); });
  auto searched = worker.run(RunKind::Search);
  EXPECT_EQ(core.activity(), Activity::Searching);
  const RunResult result = worker.await(searched);
  EXPECT_EQ(result.kind, RunKind::Search);
  EXPECT_EQ(result.frames, 12);
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(core.activity(), Activity::Finished);
  EXPECT_GE(core.filmStats()[0].matchedFrames, 10u);

  // A save requested after the search ran to the end of the video writes the
  // whole engine block and leaves the worker idle.
  const std::string file = dir.file("after-search.dat");
  const int packedSize = core.engineStats().packedSize;
  ASSERT_TRUE(core.save(file));
  EXPECT_EQ(core.activity(), Activity::Idle);
  EXPECT_GT(std::filesystem::file_size(file), 68030u + static_cast<size_t>(packedSize));
  EXPECT_EQ(readDataFile(file).packed.size(), static_cast<size_t>(packedSize));
  ASSERT_TRUE(core.load(file, false));
  EXPECT_EQ(core.activity(), Activity::Idle);

  // Stop ends a run early; its result says it did not reach the end.
  ASSERT_EQ(core.startSearching(), SearchOutcome::Started);
  auto stopped = worker.run(RunKind::Search);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(core.step());
  core.stop();
  EXPECT_EQ(core.activity(), Activity::Idle);
  EXPECT_FALSE(core.step());
  const RunResult early = stopped.get();
  EXPECT_FALSE(early.completed);
  EXPECT_EQ(early.frames, 3);
}

TEST(WorkerTasks, TheThreadRunsTasksWhileTheFrontEndReadsTheIndex) {
  ScratchFolder dir;
  const std::string film =
      apptest::makeSlideVideo(dir, "film", {"baboon.jpg", "fruits.jpg", "home.jpg"}, 15);
  Worker worker({true, {}});
  ASSERT_TRUE(worker.openSource(film));
  ASSERT_EQ(worker.withIndex([](FilmIndex& i) { return i.beginAdd("film", 1800); }),
            AddOutcome::Started);
  auto added = worker.run(RunKind::Add);
  // Reading the index between the worker's frames never waits for the run.
  int reads = 0;
  while (added.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    const auto rows = worker.withIndex([](const FilmIndex& i) { return i.gridRows(); });
    ASSERT_EQ(rows.size(), 1u);
    ++reads;
  }
  const RunResult result = added.get();
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(result.frames, 45);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(worker.activity(), Activity::Finished);
  EXPECT_TRUE(worker.acknowledgeFinish());

  // Save and load hand back typed results.
  auto saved = worker.save(dir.file("index.dat"));
  EXPECT_TRUE(saved.get().written);
  auto loaded = worker.load(dir.file("index.dat"));
  EXPECT_TRUE(loaded.get().loaded());
  auto missing = worker.load(dir.file("missing.dat"));
  EXPECT_EQ(missing.get().status, DataFileStatus::CannotOpen);
  auto unwritable = worker.save(dir.file("no/such/folder/index.dat"));
  EXPECT_FALSE(unwritable.get().written);
  EXPECT_EQ(worker.activity(), Activity::Idle);
  // The worker is joined by the destructor while a run goes on.
  ASSERT_EQ(worker.withIndex([](FilmIndex& i) { return i.beginAdd("again", 1800); }),
            AddOutcome::Started);
  worker.run(RunKind::Add);
}

// A run makes the colour picture of a frame only when someone asked for the
// shown picture since the previous one; the frame shown after the run is its
// video's last frame either way.
TEST(WorkerTasks, PicturesAreMadeWhenAskedFor) {
  ScratchFolder dir;
  const std::string film =
      apptest::makeSlideVideo(dir, "film", {"baboon.jpg", "fruits.jpg", "home.jpg"}, 5);
  cv::Mat last;
  {
    VideoSource source;
    ASSERT_TRUE(source.open(film));
    while (source.grab()) source.retrieveResized(last, {320, 240});
  }
  IndexerCore core({dir.path(), {}, false});
  Worker& worker = core.worker();
  ASSERT_TRUE(core.chooseVideo(film));
  auto add = worker.run(RunKind::Add);
  EXPECT_EQ(worker.await(add).frames, 15);
  worker.acknowledgeFinish();
  // Nobody asked during the run: the frame shown afterwards is the last one.
  EXPECT_EQ(cv::norm(worker.picture(), last, cv::NORM_INF), 0.0);

  // The frame of the picture last made, without the overlays.
  const auto body = [&] { return worker.frame(); };
  // Asked for once before the run: the first frame's picture is made, and
  // none after it.
  auto search = worker.run(RunKind::Search);
  ASSERT_TRUE(worker.step());
  const cv::Mat firstFrame = body();  // asks again
  EXPECT_GT(cv::norm(worker.picture(), last, cv::NORM_INF), 0.0);
  worker.stop();
  search = worker.run(RunKind::Search);
  body();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(worker.step());
  EXPECT_EQ(cv::norm(body(), firstFrame, cv::NORM_INF), 0.0);
  // Asked for again: the next frame's picture.
  ASSERT_TRUE(worker.step());
  EXPECT_GT(cv::norm(body(), firstFrame, cv::NORM_INF), 0.0);
  EXPECT_EQ(worker.await(search).frames, 15);
  EXPECT_EQ(cv::norm(worker.picture(), last, cv::NORM_INF), 0.0);
}

// A shared collection of two shards, on the worker's thread and the shard
// search's: the video added is read on a thread of its own while the front
// end goes on, and the search uses the shard the worker holds while the
// front end reads the index.
TEST(WorkerTasks, AShardSearchUsesTheWorkersShardWhileTheFrontEndReadsIt) {
  ScratchFolder dir;
  const std::string alpha =
      apptest::makeSlideVideo(dir, "alpha", {"baboon.jpg", "fruits.jpg", "building.jpg"}, 10);
  const std::string beta =
      apptest::makeSlideVideo(dir, "beta", {"starry_night.jpg", "sudoku.png", "smarties.png"}, 10);
  ::setenv("AVI2ZEB_SHARD_BUDGET", "1K", 1);  // every film in a shard of its own
  int waits = 0;
  IndexerCore::Options options{dir.path() + "/data", {}, true};
  options.waiting = [&] { ++waits; };
  IndexerCore core(options);
  ASSERT_TRUE(core.firstLoad() || core.films().empty());
  for (const std::string& film : {alpha, beta}) {
    ASSERT_TRUE(core.chooseVideo(film));
    ASSERT_EQ(core.addVideo(), AddOutcome::Started) << core.refusal();
    ASSERT_TRUE(apptest::runToEnd(core));
    ASSERT_TRUE(core.addKept()) << core.refusal();
  }
  ::unsetenv("AVI2ZEB_SHARD_BUDGET");
  EXPECT_GE(waits, 2);
  ASSERT_TRUE(std::filesystem::exists(dir.path() + "/data/current.2.dat"));

  ASSERT_TRUE(core.chooseVideo(beta));
  for (int search = 0; search < 2; ++search) {
    ASSERT_EQ(core.startSearching(), SearchOutcome::Started);
    int reads = 0;
    while (core.activity() != Activity::Finished) {
      ASSERT_EQ(core.gridRows().size(), 2u);
      EXPECT_GE(core.engineStats().totalBases, 1u);
      EXPECT_GE(core.frameCounter(), 0);
      ++reads;
    }
    ASSERT_TRUE(core.finishRun());
    EXPECT_GT(reads, 0);
    EXPECT_EQ(core.refusal(), "");
    const auto rows = core.gridRows();
    EXPECT_GT(rows[1].sharePercent, 90.0);
    EXPECT_LT(rows[0].sharePercent, 10.0);
  }
}
