// What avi2zeb's searches give people to act on, through the real program on
// real videos: the table of the films that match, the per-frame CSV on
// standard output, the exit status of a search that matches nothing, films
// removed by the start of their title, the HTML report, and mirrored copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AppTestSupport.h"

using apptest::contents;
using apptest::program;
using apptest::ScratchFolder;
using apptest::shellQuoted;
namespace fs = std::filesystem;

namespace {

using Outcome = apptest::ProgramOutcome;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The film numbers of the table's rows, in the order printed.
std::vector<int> tableRows(const std::string& output) {
  std::vector<int> rows;
  std::istringstream in(output);
  std::string line;
  bool inTable = false;
  const std::regex row(R"(^ +([0-9]+)  .* +[0-9]+\.[0-9]{2} %$)");
  while (std::getline(in, line)) {
    if (line.find("Intersection") != std::string::npos) {
      inTable = true;
      continue;
    }
    std::smatch m;
    if (inTable && std::regex_match(line, m, row))
      rows.push_back(std::stoi(m[1]));
    else
      inTable = false;
  }
  return rows;
}

class Results : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha = apptest::makeSlideVideo(dir, "alpha", {"baboon.jpg", "fruits.jpg", "building.jpg"}, 15);
    beta = apptest::makeSlideVideo(dir, "beta", {"starry_night.jpg", "sudoku.png", "smarties.png"},
                                   15);
    gamma = apptest::makeSlideVideo(dir, "gamma", {"butterfly.jpg", "orange.jpg", "home.jpg"}, 15);
    // Most of beta, and one picture of alpha: beta's share is larger
    // although alpha comes first in the index.
    query = apptest::makeSlideVideo(
        dir, "query", {"fruits.jpg", "starry_night.jpg", "sudoku.png", "smarties.png"}, 15);
    // Pictures of no stored film.
    other = apptest::makeSlideVideo(dir, "other", {"apple.jpg", "messi5.jpg", "board.jpg"}, 15);
    data = dir.file("index/current.dat");
    fs::create_directories(dir.file("index"));
  }
  std::string withData(const std::string& rest) const {
    return "--data " + shellQuoted(data) + " " + rest;
  }
  void addAll() {
    const Outcome r = program(
        withData("add " + shellQuoted(alpha) + " " + shellQuoted(beta) + " " + shellQuoted(gamma)));
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  ScratchFolder dir;
  std::string alpha, beta, gamma, query, other, data;
};

TEST_F(Results, TheTableListsTheMatchedFilmsByShareAndAllListsEveryFilm) {
  addAll();
  const Outcome matched = program(withData("search " + shellQuoted(query)));
  ASSERT_EQ(matched.exitCode, 0) << matched.output;
  // beta (2) first, alpha (1) after it; gamma (3) matched nothing.
  EXPECT_EQ(tableRows(matched.output), (std::vector<int>{2, 1})) << matched.output;
  EXPECT_FALSE(matched.has("gamma.avi")) << matched.output;
  // The ranges follow the table's order.
  const size_t betaRanges = matched.output.find("\"beta.avi\" in \"query.avi\"");
  const size_t alphaRanges = matched.output.find("\"alpha.avi\" in \"query.avi\"");
  ASSERT_NE(betaRanges, std::string::npos) << matched.output;
  ASSERT_NE(alphaRanges, std::string::npos) << matched.output;
  EXPECT_LT(betaRanges, alphaRanges);

  // --all: every film by number, those without intersection too.
  const Outcome all = program(withData("--all search " + shellQuoted(query)));
  ASSERT_EQ(all.exitCode, 0) << all.output;
  EXPECT_EQ(tableRows(all.output), (std::vector<int>{1, 2, 3})) << all.output;
  EXPECT_TRUE(all.has("0.00 %")) << all.output;

  // The JSON keeps every film, by number, with or without --all.
  const Outcome json = program(withData("--json search " + shellQuoted(query)), "2>/dev/null");
  ASSERT_EQ(json.exitCode, 0);
  const nlohmann::json j = nlohmann::json::parse(json.output);
  const nlohmann::json& films = j["searches"][0]["films"];
  ASSERT_EQ(films.size(), 3u) << json.output;
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(films[k]["number"], k + 1);
  EXPECT_EQ(films[2]["matched_frames"], 0);
  EXPECT_GT(films[1]["matched_frames"].get<int>(), films[0]["matched_frames"].get<int>());

  // --all goes with search and merge only.
  const Outcome wrong = program(withData("--all list"));
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_TRUE(wrong.has("--all goes with search or merge")) << wrong.output;
}

TEST_F(Results, FramesToStandardOutputCarryTheCsvAndNothingElse) {
  addAll();
  const std::string errors = dir.file("errors.txt");
  // Run in the scratch folder: no file named "-" may appear there.
  const Outcome csv = apptest::runCommand(
      "cd " + shellQuoted(dir.path()) + " && '" + AVI2ZEB_PROGRAM + "' " +
      withData("--frames - search " + shellQuoted(query)) + " 2>" + shellQuoted(errors));
  ASSERT_EQ(csv.exitCode, 0) << contents(errors);
  EXPECT_FALSE(fs::exists(dir.file("-")));
  // The CSV is what --frames writes into a file, byte for byte.
  const std::string file = dir.file("frames.csv");
  ASSERT_EQ(
      program(withData("--frames " + shellQuoted(file) + " search " + shellQuoted(query))).exitCode,
      0);
  EXPECT_EQ(csv.output, contents(file));
  EXPECT_EQ(csv.output.rfind(
                "source,source_ms,film,title,film_ms,similarity,flat,confidence,possible\n", 0),
            0u);
  EXPECT_EQ(occurrences(csv.output, "\n"), 60u + 1u);  // a header and 60 frames
  // The text went to standard error.
  const std::string text = contents(errors);
  EXPECT_NE(text.find("Searched \"" + query + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"beta.avi\" in \"query.avi\""), std::string::npos) << text;

  // Standard output takes one of them.
  const Outcome both =
      apptest::runCommand("cd " + shellQuoted(dir.path()) + " && '" + AVI2ZEB_PROGRAM + "' " +
                          withData("--json --frames - search " + shellQuoted(query)) + " 2>&1");
  EXPECT_EQ(both.exitCode, 1);
  EXPECT_TRUE(both.has("--frames - and --json both write to standard output")) << both.output;
}

// "--report -" and "--result -" wrote files named "-".
TEST_F(Results, ReportAndResultToStandardOutputCarryThemAndNothingElse) {
  addAll();
  const std::string errors = dir.file("errors.txt");
  const auto inScratch = [&](const std::string& arguments, const std::string& redirect) {
    return apptest::runCommand("cd " + shellQuoted(dir.path()) + " && '" + AVI2ZEB_PROGRAM + "' " +
                               withData(arguments) + " " + redirect);
  };
  // The report: the HTML a --report file holds; the text on standard error.
  const Outcome html =
      inScratch("--report - search " + shellQuoted(query), "2>" + shellQuoted(errors));
  ASSERT_EQ(html.exitCode, 0) << contents(errors);
  EXPECT_FALSE(fs::exists(dir.file("-")));
  EXPECT_EQ(html.output.rfind("<!DOCTYPE html>", 0), 0u) << html.output.substr(0, 200);
  EXPECT_NE(html.output.find("</html>"), std::string::npos);
  EXPECT_NE(html.output.find("beta.avi"), std::string::npos);
  EXPECT_EQ(html.output.find("Searched \""), std::string::npos);
  std::string text = contents(errors);
  EXPECT_NE(text.find("Searched \"" + query + "\""), std::string::npos) << text;
  EXPECT_EQ(text.find("Report: "), std::string::npos) << text;

  // The result: the JSON a --result file holds, byte for byte.
  const std::string file = dir.file("result.json");
  ASSERT_EQ(
      program(withData("--result " + shellQuoted(file) + " search " + shellQuoted(query))).exitCode,
      0);
  const Outcome json =
      inScratch("--result - search " + shellQuoted(query), "2>" + shellQuoted(errors));
  ASSERT_EQ(json.exitCode, 0) << contents(errors);
  EXPECT_FALSE(fs::exists(dir.file("-")));
  EXPECT_EQ(json.output, contents(file));
  const nlohmann::json j = nlohmann::json::parse(json.output, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << json.output;
  EXPECT_EQ(j["searches"][0]["films"][1]["number"], 2);
  text = contents(errors);
  EXPECT_NE(text.find("\"beta.avi\" in \"query.avi\""), std::string::npos) << text;

  // A merge's report too.
  ASSERT_EQ(program(withData("--task 0 --result " + shellQuoted(dir.file("shard.json")) +
                             " search " + shellQuoted(query)))
                .exitCode,
            0);
  const Outcome merged =
      inScratch("--report - merge " + shellQuoted(dir.file("shard.json")), "2>/dev/null");
  EXPECT_EQ(merged.exitCode, 0);
  EXPECT_EQ(merged.output.rfind("<!DOCTYPE html>", 0), 0u) << merged.output.substr(0, 200);
  EXPECT_FALSE(fs::exists(dir.file("-")));

  // Standard output takes one of them; nothing is searched otherwise.
  const struct {
    std::string arguments, message;
  } clashes[] = {
      {"--report - --result -", "--report - and --result - both write to standard output"},
      {"--frames - --report -", "--frames - and --report - both write to standard output"},
      {"--frames - --result -", "--frames - and --result - both write to standard output"},
      {"--json --report -", "--report - and --json both write to standard output"},
      {"--json --result -", "--result - and --json both write to standard output"},
  };
  for (const auto& c : clashes) {
    const Outcome both = inScratch(c.arguments + " search " + shellQuoted(query), "2>&1");
    EXPECT_EQ(both.exitCode, 1) << c.arguments;
    EXPECT_TRUE(both.has(c.message)) << c.arguments << "\n" << both.output;
    EXPECT_FALSE(both.has("Searched")) << both.output;
    EXPECT_FALSE(fs::exists(dir.file("-")));
  }
}

TEST_F(Results, ASearchThatMatchesNoFilmHasAnExitStatusOfItsOwn) {
  const std::string broken = dir.file("broken.avi");
  std::ofstream(broken) << "not a video";
  // An empty index matches nothing.
  const Outcome empty = program(withData("search " + shellQuoted(other)));
  EXPECT_EQ(empty.exitCode, 5) << empty.output;
  addAll();
  struct Case {
    std::string arguments;
    int exitCode;
  };
  const Case cases[] = {
      {"search " + shellQuoted(other), 5},
      {"--json search " + shellQuoted(other), 5},
      {"--all search " + shellQuoted(other), 5},
      {"search " + shellQuoted(query), 0},
      {"search " + shellQuoted(other) + " " + shellQuoted(query), 0},
      // A failure outranks it.
      {"search " + shellQuoted(other) + " " + shellQuoted(broken), 2},
      // A task's shard that matches nothing is no failure of the task.
      {"--task 0 --result " + shellQuoted(dir.file("shard.json")) + " search " + shellQuoted(other),
       0},
  };
  for (const Case& c : cases) {
    const Outcome r = program(withData(c.arguments));
    EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments << "\n" << r.output;
  }
  const Outcome text = program(withData("search " + shellQuoted(other)));
  EXPECT_TRUE(text.has("No stored film matches it.")) << text.output;
  EXPECT_TRUE(tableRows(text.output).empty()) << text.output;
  // The merge of the shards' results tells.
  const Outcome merged = program("merge " + shellQuoted(dir.file("shard.json")));
  EXPECT_EQ(merged.exitCode, 5) << merged.output;
  // A merge's CSV on standard output: a header and the 45 frames, none matched.
  const Outcome csv =
      program("--frames - merge " + shellQuoted(dir.file("shard.json")), "2>/dev/null");
  EXPECT_EQ(csv.exitCode, 5);
  EXPECT_EQ(csv.output.rfind(
                "source,source_ms,film,title,film_ms,similarity,flat,confidence,possible\n", 0),
            0u);
  EXPECT_EQ(occurrences(csv.output, "\n"), 46u) << csv.output;
  EXPECT_EQ(occurrences(csv.output, ",,,,"), 45u) << csv.output;  // no film, title or time
}

// A word for the shell, also when it holds single quotes.
std::string quotedWord(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// "h:mm:ss.t", as the report writes times.
std::string rangeTime(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%d:%02d:%02d.%d", static_cast<int>(ms / 3600000),
                static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                static_cast<int>(ms % 1000 / 100));
  return text;
}

// Seconds as a media fragment gives them.
std::string seconds(int ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms / 1000.0);
  return text;
}

TEST_F(Results, TheReportSumsUpAndEveryRangeTimePlaysBothVideos) {
  // A film whose folder and name a URL must encode and a page must escape.
  const std::string folder = dir.file("films & more #1");
  fs::create_directories(folder);
  const std::string odd = folder + "/o'neil & <b>.avi";
  fs::copy_file(beta, odd);
  const Outcome added = program(
      withData("add " + shellQuoted(alpha) + " " + quotedWord(odd) + " " + shellQuoted(gamma)));
  ASSERT_EQ(added.exitCode, 0) << added.output;
  // The query named relatively: the report's URLs are absolute.
  const std::string report = dir.file("report.html");
  const std::string searched =
      "cd " + shellQuoted(dir.path()) + " && '" + AVI2ZEB_PROGRAM + "' " +
      withData("--ranges 1 --json --report " + shellQuoted(report) + " search query.avi") +
      " 2>/dev/null";
  const Outcome r = apptest::runCommand(searched);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const nlohmann::json films = nlohmann::json::parse(r.output)["searches"][0]["films"];
  ASSERT_EQ(films.size(), 3u);
  const std::string page = contents(report);

  // The summary comes first: one video, two of the three films, and the
  // time the ranges cover.
  const size_t summary = page.find("<section class=\"summary\">");
  ASSERT_NE(summary, std::string::npos) << page.substr(0, 3000);
  EXPECT_LT(summary, page.find("<section class=\"search\">"));
  std::vector<std::pair<int, int>> spans;
  for (const auto& f : films)
    for (const auto& m : f["ranges"])
      spans.emplace_back(m["source_start_ms"].get<int>(), m["source_end_ms"].get<int>());
  std::sort(spans.begin(), spans.end());
  int64_t covered = 0;
  int reached = 0;
  for (const auto& [start, end] : spans) {
    covered += std::max(0, end - std::max(start, reached));
    reached = std::max(reached, end);
  }
  ASSERT_GT(covered, 0);
  EXPECT_NE(page.find("<tr><th>Searched videos</th><td>1 (0:00:02)</td></tr>"), std::string::npos);
  EXPECT_NE(page.find("<tr><th>Films found</th><td>2 of 3 stored films</td></tr>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><th>Total matched time</th><td>" + rangeTime(covered) + "</td></tr>"),
            std::string::npos)
      << rangeTime(covered) << "\n"
      << page.substr(summary, 1200);

  // The players and every range's times, with the files' URLs percent-encoded.
  const std::string queryUrl = "file://" + dir.path() + "/query.avi";
  const std::string oddUrl =
      "file://" + dir.path() + "/films%20%26%20more%20%231/o%27neil%20%26%20%3Cb%3E.avi";
  const nlohmann::json& copy = films[1];
  ASSERT_EQ(copy["title"], "o'neil & <b>.avi");
  ASSERT_FALSE(copy["ranges"].empty());
  const nlohmann::json& first = copy["ranges"][0];
  EXPECT_NE(page.find("<video class=\"source\" controls preload=\"metadata\" src=\"" + queryUrl +
                      "#t=" + seconds(first["source_start_ms"]) + "\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<video class=\"film\" controls muted preload=\"metadata\" src=\"" + oddUrl +
                      "#t=" + seconds(first["film_start_ms"]) + "\">"),
            std::string::npos);
  // With --ranges 1 the other ranges are links without pictures.
  for (const auto& m : copy["ranges"]) {
    const std::string data = "data-source=\"" + seconds(m["source_start_ms"]) + "\" data-film=\"" +
                             seconds(m["film_start_ms"]) + "\"";
    EXPECT_NE(
        page.find("href=\"" + queryUrl + "#t=" + seconds(m["source_start_ms"]) + "\" " + data),
        std::string::npos)
        << data;
    EXPECT_NE(page.find("href=\"" + oddUrl + "#t=" + seconds(m["film_start_ms"]) + "\" " + data),
              std::string::npos)
        << data;
  }
  EXPECT_EQ(occurrences(page, "<div class=\"pair\">"), 2u);  // one per matching film
  if (copy["ranges"].size() > 1) {
    EXPECT_NE(page.find("<details class=\"more\"><summary>" +
                        std::to_string(copy["ranges"].size() - 1) + " more range"),
              std::string::npos);
  }
  EXPECT_NE(page.find("<script>"), std::string::npos);
  // Everything from outside is escaped: the title never opens a tag.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("o&#39;neil &amp; &lt;b&gt;.avi"), std::string::npos);
  // The film without intersection is folded away.
  EXPECT_NE(page.find("<details class=\"none\"><summary>No intersection with 1 film</summary>\n"
                      "<p>gamma.avi</p>"),
            std::string::npos);
}

TEST_F(Results, RemoveTakesTheStartOfATitleThatNamesOneFilm) {
  const std::string alpine = dir.file("alpine.avi");
  fs::copy_file(gamma, alpine);
  const Outcome added = program(
      withData("add " + shellQuoted(alpha) + " " + shellQuoted(alpine) + " " + shellQuoted(beta)));
  ASSERT_EQ(added.exitCode, 0) << added.output;
  // Several titles begin so: refused, the candidates named, nothing removed.
  const Outcome ambiguous = program(withData("remove alp"));
  EXPECT_EQ(ambiguous.exitCode, 2);
  EXPECT_TRUE(
      ambiguous.has("\"alp\": the titles of 2 films begin so: 1 \"alpha.avi\", 2 "
                    "\"alpine.avi\"; give more of the title, or the number"))
      << ambiguous.output;
  // A name that names nothing stops the whole command before any removal.
  const Outcome none = program(withData("remove be zeta"));
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_TRUE(none.has("\"zeta\": no such film in the index")) << none.output;
  // Digits are a number, never the start of a title.
  EXPECT_EQ(program(withData("remove 7")).exitCode, 2);
  const Outcome list = program(withData("list"));
  EXPECT_TRUE(list.has("3 films")) << list.output;

  const Outcome removed = program(withData("remove alph be"));
  ASSERT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_TRUE(removed.has("Removed film 1 \"alpha.avi\".")) << removed.output;
  EXPECT_TRUE(removed.has("Removed film 3 \"beta.avi\".")) << removed.output;
  // Numbers keep working.
  const Outcome byNumber = program(withData("remove 2"));
  EXPECT_EQ(byNumber.exitCode, 0) << byNumber.output;
  EXPECT_TRUE(byNumber.has("Removed film 2 \"alpine.avi\".")) << byNumber.output;
}

}  // namespace

TEST(Mirrored, AMirroredCopyIsFoundAndSaysSoUnlessMirrorsAreNotTried) {
  // Megamind's first 120 frames, as they are and mirrored left to right.
  ScratchFolder dir;
  cv::VideoCapture film(std::string(ZEB_OPENCV_SAMPLES) + "/Megamind.avi");
  ASSERT_TRUE(film.isOpened());
  std::vector<cv::Mat> plain, mirrored;
  cv::Mat frame, small, flipped;
  while (plain.size() < 120 && film.read(frame)) {
    cv::resize(frame, small, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
    cv::flip(small, flipped, 1);
    plain.push_back(small.clone());
    mirrored.push_back(flipped.clone());
  }
  ASSERT_EQ(plain.size(), 120u);
  const std::string plainCopy = dir.file("plain.avi"), mirroredCopy = dir.file("mirrored.avi");
  ASSERT_TRUE(apptest::writeVideo(plainCopy, plain, 24.0));
  ASSERT_TRUE(apptest::writeVideo(mirroredCopy, mirrored, 24.0));
  const std::string data = "--data " + shellQuoted(dir.file("current.dat")) + " ";
  ASSERT_EQ(program(data + "add " + shellQuoted(std::string(ZEB_OPENCV_SAMPLES) + "/Megamind.avi"))
                .exitCode,
            0);

  const struct {
    const char* name;
    std::string video, options;
    int exitCode;
    bool mirroredRange;
  } cases[] = {
      {"mirrored copy", mirroredCopy, "", 0, true},
      {"plain copy", plainCopy, "", 0, false},
      {"mirrored copy, mirrors not tried", mirroredCopy, "--no-mirror ", 5, false},
      {"plain copy, mirrors not tried", plainCopy, "--no-mirror ", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome text = program(data + "search " + c.options + shellQuoted(c.video));
    EXPECT_EQ(text.exitCode, c.exitCode) << text.output;
    EXPECT_EQ(text.has(", mirrored)"), c.mirroredRange) << text.output;
    const Outcome json = program(data + "search --json " + c.options + shellQuoted(c.video), "");
    const nlohmann::json results = nlohmann::json::parse(json.output);
    const nlohmann::json& film = results["searches"][0]["films"][0];
    if (c.exitCode != 0) {
      EXPECT_TRUE(film["ranges"].empty());
      continue;
    }
    ASSERT_EQ(film["ranges"].size(), 1u) << json.output;
    EXPECT_EQ(film["ranges"][0]["mirrored"], c.mirroredRange);
    EXPECT_GE(film["ranges"][0]["frames"].get<int>(), 110);
    // From the film's start on (its opening frames are black, flat).
    EXPECT_LE(film["ranges"][0]["film_start_ms"].get<int>(), 125);
  }
}
