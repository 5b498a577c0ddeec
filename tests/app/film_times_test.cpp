// Film positions count from each video's first decoded frame, as players
// show them, also where the container stamps that frame later than the
// stream's start (B-frames in AVI, MP4 without an edit list, a stream that
// starts late): through the video source, the indexer's core on real videos,
// the real program's outputs, and data files of programs that counted from
// the stream's start.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "FilmTimes.h"
#include "IndexerCore.h"
#include "TestSupport.h"
#include "VideoEncoder.h"
#include "VideoSource.h"

using namespace avi2zeb;
using apptest::ScratchFolder;
using apptest::shellQuoted;
namespace fs = std::filesystem;

namespace {

constexpr int kFrameMs = 40;  // 25 frames a second

// Writes `frames` at 25 frames a second through FFmpeg's encoder.
void encode(const std::string& path, const std::vector<cv::Mat>& frames,
            const EncodeOptions& options) {
  VideoEncoder encoder;
  ASSERT_TRUE(encoder.open(path, 25.0, frames.front().size(), options)) << encoder.error();
  for (const cv::Mat& f : frames) ASSERT_TRUE(encoder.write(f)) << encoder.error();
  encoder.release();
  ASSERT_TRUE(encoder.error().empty()) << encoder.error();
}

// Frame i shows a white bar 4 (i + 1) pixels wide on black: its number can
// be read back from any decoded picture.
cv::Mat numbered(int i) {
  cv::Mat m(120, 160, CV_8UC3, cv::Scalar(20, 20, 20));
  cv::rectangle(m, cv::Rect(0, 0, 4 * (i + 1), 120), cv::Scalar(235, 235, 235), cv::FILLED);
  return m;
}
int numberOf(const cv::Mat& bgr) {
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  const cv::Mat row = grey.row(grey.rows / 2);
  int bright = 0;
  for (int x = 0; x < row.cols; ++x) bright += row.at<uint8_t>(x) > 128;
  return (bright + 2) / 4 - 1;
}

// Slides of three pictures, each frame drifted a little from the one before.
std::vector<cv::Mat> slides() {
  return apptest::slideShow({"baboon.jpg", "fruits.jpg", "building.jpg"}, 20);
}
constexpr int kSlideFrames = 60;

struct Container {
  const char* name;
  const char* extension;
  EncodeOptions options;
};

void PrintTo(const Container& c, std::ostream* out) { *out << c.name; }

// Each of these stamps its first frame after the stream's start.
const Container kLateStamps[] = {
    {"AviWithBFrames", ".avi", {2, 0, true}},
    {"Mp4WithBFramesWithoutEditList", ".mp4", {2, 0, false}},
    {"MatroskaStartingLate", ".mkv", {0, 3, true}},
};

class LateStamps : public ::testing::TestWithParam<Container> {
 protected:
  ScratchFolder dir;
};

TEST_P(LateStamps, TheFirstFrameIsAtZeroAndEveryFrameAtItsIndexTimesItsDuration) {
  const Container& c = GetParam();
  std::vector<cv::Mat> frames;
  frames.reserve(30);
  for (int i = 0; i < 30; ++i) frames.push_back(numbered(i));
  const std::string path = dir.file(std::string("numbered") + c.extension);
  encode(path, frames, c.options);

  VideoSource source;
  ASSERT_TRUE(source.open(path)) << source.error();
  EXPECT_EQ(source.positionMs(), 0);
  cv::Mat picture;
  int count = 0;
  while (source.grab()) {
    ASSERT_TRUE(source.retrieve(picture));
    EXPECT_EQ(numberOf(picture), count);
    EXPECT_EQ(source.frameMs(), count * kFrameMs) << "frame " << count;
    ++count;
  }
  // The last frame may be left out by the container's own edit (MP4).
  EXPECT_GE(count, 29);

  // Seeking to a frame's time gives that frame, forwards and back.
  for (const int k : {17, 4, 0, 25}) {
    source.seekMs(k * kFrameMs);
    EXPECT_EQ(source.positionMs(), k * kFrameMs);
    ASSERT_TRUE(source.grab());
    ASSERT_TRUE(source.retrieve(picture));
    EXPECT_EQ(numberOf(picture), k);
    EXPECT_EQ(source.frameMs(), k * kFrameMs);
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, LateStamps, ::testing::ValuesIn(kLateStamps),
                         [](const auto& info) { return std::string(info.param.name); });

// Back at the start, a video gives its frames again from the first, whatever
// stamps its packets carry (Megamind_bugy.avi's first frame follows the
// stamp its packet is indexed by).
TEST(FilmTimesOfSamples, RewindingGivesTheFirstFrameAgain) {
  for (const char* clip : {"Megamind_bugy.avi", "Megamind.avi", "vtest.avi", "tree.avi"}) {
    VideoSource source;
    ASSERT_TRUE(source.open(zebtest::samplePath(clip))) << clip;
    auto firstTimes = [&] {
      std::vector<int32_t> times;
      for (int i = 0; i < 5 && source.grab(); ++i) times.push_back(source.frameMs());
      return times;
    };
    const std::vector<int32_t> read = firstTimes();
    ASSERT_EQ(read.size(), 5u) << clip;
    EXPECT_EQ(read.front(), 0) << clip;
    source.rewind();
    EXPECT_EQ(firstTimes(), read) << clip;
  }
}

// ---------------------------------------------------------- the indexer ---

void add(IndexerCore& core, const std::string& path) { apptest::stepAdd(core, path); }
void search(IndexerCore& core, const std::string& path) { apptest::stepSearch(core, path); }

// The search of the slides found film 0 from its first frame to its last,
// frame for frame, as a player shows both: frame i at i x 40 ms.
void expectFrameExact(const IndexerCore& core) {
  const std::vector<MatchRange> ranges = core.ranges();
  ASSERT_EQ(ranges.size(), 1u);
  const MatchRange& r = ranges[0];
  EXPECT_EQ(r.film, 0);
  EXPECT_EQ(r.sourceStartMs, 0);
  EXPECT_EQ(r.filmStartMs, 0);
  EXPECT_EQ(r.sourceEndMs, (kSlideFrames - 1) * kFrameMs);
  EXPECT_EQ(r.filmEndMs, (kSlideFrames - 1) * kFrameMs);
  const std::vector<FrameMatch> matches = core.frameMatches();
  ASSERT_EQ(matches.size(), static_cast<size_t>(kSlideFrames));
  int exact = 0;
  for (int i = 0; i < kSlideFrames; ++i) {
    EXPECT_EQ(matches[i].sourceMs, i * kFrameMs) << i;
    exact += matches[i].film == 0 && matches[i].filmMs == i * kFrameMs;
  }
  EXPECT_GE(exact, kSlideFrames - 2);
  ASSERT_EQ(core.filmStats().size(), 1u);
  ASSERT_FALSE(core.filmStats()[0].filmPositions.empty());
  EXPECT_EQ(core.filmStats()[0].filmPositions.front(), 0);
  EXPECT_EQ(core.filmStats()[0].sourcePositions.front(), 0);
}

class FilmTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The film with B-frames in AVI: the container stamps its first frame
    // one frame after the stream's start.
    film = dir.file("film.avi");
    encode(film, slides(), {2, 0, true});
    // A copy made otherwise, starting at its stream's start.
    copy = dir.file("copy.avi");
    ASSERT_TRUE(apptest::writeVideo(copy, slides()));
  }
  ScratchFolder dir;
  std::string film, copy;
  IndexerCore core{{dir.path() + "/index", {}, false}};
};

TEST_F(FilmTimes, ACopyIsPlacedFrameForFrameFromTheFilmsFirstFrame) {
  add(core, film);
  EXPECT_EQ(core.filmTable().length(0), kSlideFrames * kFrameMs);
  EXPECT_TRUE(core.worker().withIndex([](const FilmIndex& i) {
    return i.track(0).timeAt(0) == 0 && i.timeOrigin(0) == TimeOrigin::FirstFrame &&
           i.keyLead(0) == 0;
  }));
  search(core, copy);
  expectFrameExact(core);
  // The film itself searched: its own times count from its first frame too.
  search(core, film);
  expectFrameExact(core);
}

// What a program that counted from the stream's start wrote for the film:
// key images and track at the film's stamps (one frame late), no "TIME"
// section.
ParsedDataFile olderProgramsFile(const std::string& film, const std::string& path) {
  FilmIndex index;
  VideoSource source;
  if (!index.ready() || !source.open(film)) return {};
  index.beginAdd("film", source.lengthMs());
  index.restartCount(RunKind::Add);
  cv::Mat grey;
  while (source.grab() && source.retrieveGray(grey, cv::Size(kDisplayWidth, kDisplayHeight)))
    index.processFrame(RunKind::Add, grey, source.frameMs() + kFrameMs);
  DataHeader header;
  std::vector<uint8_t> packed;
  DataSections sections;
  if (!index.pack(header, packed, &sections)) return {};
  sections.erase(kTimesTag, 0);
  if (!writeDataFile(path, header, packed, sections)) return {};
  return readDataFile(path);
}

TEST_F(FilmTimes, AnOlderProgramsFilmIsConvertedOnLoadAndSavedConverted) {
  const std::string old = dir.file("old.dat");
  const ParsedDataFile file = olderProgramsFile(film, old);
  ASSERT_EQ(file.status, DataFileStatus::Ok);
  ASSERT_EQ(file.sections.get(kTimesTag, 0), nullptr);
  EXPECT_EQ(FilmTimeOrigin(file.sections, 0), TimeOrigin::FirstFrame);  // it has a track

  DataFileStatus status = DataFileStatus::CannotOpen;
  ASSERT_TRUE(core.load(old, false, &status)) << describe(status);
  EXPECT_TRUE(core.worker().withIndex([](const FilmIndex& i) {
    return i.keyLead(0) == kFrameMs && i.track(0).timeAt(0) == 0 &&
           i.track(0).timeAt(1) == kFrameMs && i.timeOrigin(0) == TimeOrigin::FirstFrame;
  }));
  search(core, copy);
  expectFrameExact(core);

  // Saved, the film keeps its lead and its converted track; loaded again it
  // is not converted twice.
  const std::string saved = dir.file("saved.dat");
  ASSERT_TRUE(core.save(saved));
  const ParsedDataFile again = readDataFile(saved);
  ASSERT_EQ(again.status, DataFileStatus::Ok);
  const Section* times = again.sections.get(kTimesTag, 0);
  ASSERT_NE(times, nullptr);
  int32_t lead = -1;
  ASSERT_TRUE(DecodeFilmTimes(*times, lead));
  EXPECT_EQ(lead, kFrameMs);
  IndexerCore other({dir.path() + "/other", {}, false});
  ASSERT_TRUE(other.load(saved, false, &status)) << describe(status);
  EXPECT_TRUE(other.worker().withIndex(
      [](const FilmIndex& i) { return i.keyLead(0) == kFrameMs && i.track(0).timeAt(0) == 0; }));
  search(other, copy);
  expectFrameExact(other);
}

TEST_F(FilmTimes, AnOlderProgramsFilmWithoutTrackIsMarkedAsCountingFromTheStreamStart) {
  const std::string old = dir.file("old.dat");
  ParsedDataFile file = olderProgramsFile(film, old);
  ASSERT_EQ(file.status, DataFileStatus::Ok);
  // Stored before tracks were kept: nothing tells by how much it is late.
  DataSections sections = file.sections;
  sections.eraseTag(kTrackTag);
  const std::string untracked = dir.file("untracked.dat");
  ASSERT_TRUE(writeDataFile(untracked, file.header, file.packed, sections));
  EXPECT_EQ(FilmTimeOrigin(sections, 0), TimeOrigin::StreamStart);

  DataFileStatus status = DataFileStatus::CannotOpen;
  ASSERT_TRUE(core.load(untracked, false, &status)) << describe(status);
  EXPECT_TRUE(core.worker().withIndex([](const FilmIndex& i) {
    return i.timeOrigin(0) == TimeOrigin::StreamStart && i.keyLead(0) == 0 && i.track(0).empty();
  }));
  // Still found, at the positions its key images carry (nothing is taken
  // off them).
  search(core, copy);
  const std::vector<MatchRange> ranges = core.ranges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges[0].film, 0);
  EXPECT_GE(core.filmStats()[0].matchedFrames, static_cast<uint32_t>(kSlideFrames / 2));
  // Saved, it stays marked.
  const std::string saved = dir.file("saved.dat");
  ASSERT_TRUE(core.save(saved));
  const ParsedDataFile again = readDataFile(saved);
  ASSERT_EQ(again.status, DataFileStatus::Ok);
  EXPECT_EQ(again.sections.get(kTimesTag, 0), nullptr);
  EXPECT_EQ(FilmTimeOrigin(again.sections, 0), TimeOrigin::StreamStart);
}

TEST_F(FilmTimes, AnUnsoundTimeSectionRefusesTheFileAndChangesNothing) {
  add(core, film);
  const std::string saved = dir.file("saved.dat");
  ASSERT_TRUE(core.save(saved));
  const ParsedDataFile file = readDataFile(saved);
  ASSERT_EQ(file.status, DataFileStatus::Ok);
  ASSERT_NE(file.sections.get(kTimesTag, 0), nullptr);
  IndexerCore other({dir.path() + "/other", {}, false});
  const struct {
    uint32_t version;
    std::vector<uint8_t> payload;
  } kUnsound[] = {
      {kTimesVersion, {40, 0, 0}},         // too short
      {kTimesVersion, {40, 0, 0, 0, 0}},   // too long
      {kTimesVersion, {0, 0, 0, 0x80}},    // a negative lead
      {kTimesVersion + 1, {40, 0, 0, 0}},  // a layout not known
  };
  for (const auto& u : kUnsound) {
    DataSections sections = file.sections;
    sections.put(kTimesTag, 0, u.version, u.payload);
    const std::string damaged = dir.file("damaged.dat");
    ASSERT_TRUE(writeDataFile(damaged, file.header, file.packed, sections));
    DataFileStatus status = DataFileStatus::Ok;
    EXPECT_FALSE(other.load(damaged, false, &status));
    EXPECT_EQ(status, DataFileStatus::SectionsDamaged);
    EXPECT_EQ(other.filmTable().count(), 0);
  }
}

// ------------------------------------------------------------ the program ---

TEST_F(FilmTimes, TheProgramsRangesAndFramesCountFromTheFirstFrames) {
  const std::string data = dir.file("cli/current.dat");
  fs::create_directories(dir.file("cli"));
  const auto withData = [&](const std::string& rest) {
    return "--data " + shellQuoted(data) + " " + rest;
  };
  const apptest::ProgramOutcome added = apptest::program(withData("add " + shellQuoted(film)));
  ASSERT_EQ(added.exitCode, 0) << added.output;
  const std::string csv = dir.file("frames.csv");
  const apptest::ProgramOutcome found = apptest::program(
      withData("--json --frames " + shellQuoted(csv) + " search " + shellQuoted(copy)),
      "2>/dev/null");
  ASSERT_EQ(found.exitCode, 0) << found.output;
  const nlohmann::json j = nlohmann::json::parse(found.output);
  const nlohmann::json& ranges = j["searches"][0]["films"][0]["ranges"];
  ASSERT_EQ(ranges.size(), 1u) << found.output;
  EXPECT_EQ(ranges[0]["source_start_ms"], 0);
  EXPECT_EQ(ranges[0]["film_start_ms"], 0);
  EXPECT_EQ(ranges[0]["film_end_ms"], (kSlideFrames - 1) * kFrameMs);
  EXPECT_EQ(ranges[0]["film_start"], "0:00:00");

  // The frames' lines: source position, film number, title, film position.
  std::istringstream lines(apptest::contents(csv));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));  // the header
  int exact = 0, n = 0;
  for (; std::getline(lines, line); ++n) {
    std::vector<std::string> cells;
    std::istringstream cellText(line);
    for (std::string cell; std::getline(cellText, cell, ',');) cells.push_back(cell);
    ASSERT_GE(cells.size(), 5u) << line;
    EXPECT_EQ(cells[1], std::to_string(n * kFrameMs)) << line;
    exact += cells[2] == "1" && cells[4] == std::to_string(n * kFrameMs);
  }
  EXPECT_EQ(n, kSlideFrames);
  EXPECT_GE(exact, kSlideFrames - 2);
}

}  // namespace
