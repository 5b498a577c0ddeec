// Play times, the data value of a key image, and the indexer's paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "MatchData.h"
#include "Paths.h"
#include "PlayTime.h"

using namespace avi2zeb;

// Each value is cut to whole seconds, so 999 ms still reads 0:00:00. Hours never wrap at 24: the
// largest 32-bit value, 4294967295 ms, is 4294967 s, which is 1193 hours (4294800 s) plus 167 s,
// giving 1193:02:47.
TEST(FormatPlayTime, HoursMinutesSecondsWithoutWrapping) {
  const struct {
    uint32_t ms;
    const char* text;
  } cases[] = {
      {0, "0:00:00"},     {999, "0:00:00"},     {1000, "0:00:01"},      {59999, "0:00:59"},
      {60000, "0:01:00"}, {3723000, "1:02:03"}, {90000000, "25:00:00"}, {4294967295u, "1193:02:47"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPlayTime(c.ms), c.text) << c.ms;
}

// 41708 is 0xA2EC, so after the four bytes of film index 3 the milliseconds fill bytes four and
// five as EC then A2. The negative pair checks that both halves keep their sign through a round
// trip.
TEST(MatchData, FilmIndexThenMillisecondsLittleEndian) {
  const MatchData data{3, 41708};
  const zeb64S value = data.toValue();
  uint8_t bytes[8];
  std::memcpy(bytes, &value, 8);  // the engine keeps the value as it is in memory
  const uint8_t expected[8] = {3, 0, 0, 0, 0xEC, 0xA2, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], expected[i]) << i;
  const MatchData back = MatchData::fromBytes(bytes);
  EXPECT_EQ(back.film, 3);
  EXPECT_EQ(back.ms, 41708);
  const MatchData negative = MatchData::fromValue(MatchData{-1, -2}.toValue());
  EXPECT_EQ(negative.film, -1);
  EXPECT_EQ(negative.ms, -2);
}

// Each expected folder replaces what follows the last '/' with the data folder's name. That is why
// a trailing slash puts it inside the documents folder, and why a path with no '/' after its first
// character comes back unchanged.
TEST(DataFolder, IsASiblingOfTheDocumentsFolder) {
  const struct {
    const char* documents;
    const char* folder;
  } cases[] = {
      {"/home/ann/Documents", "/home/ann/AVI_2_ZEB"},
      {"/home/a\\b/Documents", "/home/a\\b/AVI_2_ZEB"},  // a backslash is part of a name
      {"/home/ann/Documents/", "/home/ann/Documents/AVI_2_ZEB"},
      {"Documents", "Documents"},    // no separator: the path itself
      {"/Documents", "/Documents"},  // the first character is not examined
  };
  for (const auto& c : cases) EXPECT_EQ(DataFolderFor(c.documents), c.folder) << c.documents;
  // The data file sits directly in that folder, and JoinPath supplies the one separator between
  // them.
  EXPECT_EQ(JoinPath(DataFolderFor("/home/ann/Documents"), kDataFileName),
            "/home/ann/AVI_2_ZEB/current.dat");
}

TEST(VideoPaths, ExtensionTitleAndFolder) {
  EXPECT_EQ(WithDefaultExtension("/videos/news"), "/videos/news.avi");
  EXPECT_EQ(WithDefaultExtension("/v.1/news"), "/v.1/news");  // a dot anywhere keeps the path
  EXPECT_EQ(WithDefaultExtension("clip.avi"), "clip.avi");
  // A title drops only the text after the last dot of the final name, so "a.b.avi" keeps "a.b". A
  // Windows path holds no '/', so it is all title with an empty folder. A file directly under the
  // root gets "/" as its folder.
  const struct {
    const char* path;
    const char* title;
    const char* folder;
  } cases[] = {
      {"/videos/news.avi", "news", "/videos"},
      {"/videos/a.b.avi", "a.b", "/videos"},
      {"news", "news", ""},
      {"/v/back\\slash.avi", "back\\slash", "/v"},  // only '/' separates folders
      {"C:\\videos\\news.avi", "C:\\videos\\news", ""},
      {"/v/.avi", ".avi", "/v"},  // a leading dot starts the name, not an extension
      {"/news.avi", "news", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileTitle(c.path), c.title) << c.path;
    EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
  }
  EXPECT_EQ(FolderOf("news.avi"), "");
  // JoinPath adds no separator to an empty folder, and none after a folder that already ends in
  // '/'.
  EXPECT_EQ(JoinPath("", "a.avi"), "a.avi");
  EXPECT_EQ(JoinPath("/v/", "a.avi"), "/v/a.avi");
}

// Folders once came out as Q1, Q10, Q2.
TEST(VideoPaths, FoldersAreWalkedInNaturalOrder) {
  // Digit runs compare by value even past any integer width: the run of leading zeros then twenty
  // 9s sits below 1 followed by 39 zeros. Letters come after digits here, and folder names are
  // ordered the same way, so "part 9" precedes "part 10".
  const std::vector<std::string> ordered = {"q/Q1.avi",
                                            "q/Q2.avi",
                                            "q/Q02b.avi",
                                            "q/Q10.avi",
                                            "q/Q10a.avi",
                                            "q/Q100.avi",
                                            "q/Q0000000000000000000099999999999999999999.avi",
                                            "q/Q1000000000000000000000000000000000000000.avi",
                                            "q/Qa.avi",
                                            "q/part 9/x.avi",
                                            "q/part 10/x.avi",
                                            "r/Q1.avi"};
  std::vector<std::string> shuffled = ordered;
  // Seeding each shuffle with its round number keeps the twenty orders the same on every run.
  // Sorting any of them must restore the list, which requires NaturalLess to be a consistent
  // order.
  for (int round = 0; round < 20; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(static_cast<unsigned>(round)));
    std::sort(shuffled.begin(), shuffled.end(), NaturalLess);
    EXPECT_EQ(shuffled, ordered);
  }
  // A strict weak order: irreflexive, and names equal by value are ordered
  // by their bytes.
  const struct {
    const char *a, *b;
    bool less;
  } cases[] = {
      {"Q2", "Q2", false}, {"Q02", "Q2", true},  {"Q2", "Q02", false},
      {"Q", "Q1", true},   {"Q1", "Q", false},   {"", "0", true},
      {"a9", "a10", true}, {"a10", "a9", false}, {"9a", "10", true},
  };
  // "9a" sorts before "10" because the leading digit runs are compared by value before any letter.
  for (const auto& c : cases) EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// Only an uncommented XDG_DOCUMENTS_DIR line whose quoted value is absolute or starts with $HOME,
// and names more than the home itself, replaces the default, with its trailing slash dropped.
// Every other case falls back to Documents under the home.
TEST(DataFolder, DocumentsFolderNamedByTheXdgUserDirs) {
  const struct {
    const char* userDirs;
    const char* documents;
  } cases[] = {
      {"", "/home/ann/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/home/ann/Dokumente"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"/data/docs/\"\n",
       "/data/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "/home/ann/Documents"},  // the home itself: none
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", "/home/ann/Documents"},
      {"XDG_DOCUMENTS_DIR=$HOME/unquoted\n", "/home/ann/Documents"},
      {"#XDG_DOCUMENTS_DIR=\"$HOME/old\"\n", "/home/ann/Documents"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DocumentsFolderFrom("/home/ann", c.userDirs), c.documents) << c.userDirs;
  // The line need not end in a newline, and the data folder still sits beside the named documents
  // folder.
  EXPECT_EQ(
      DataFolderFor(DocumentsFolderFrom("/home/ann", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"")),
      "/home/ann/AVI_2_ZEB");
}
