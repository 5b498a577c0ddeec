// The outputs of a search, and of a merge of the results of searches of
// single shards: the text or the JSON on standard output, and the files of
// --frames, --report and --result.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "Arguments.h"
#include "Collection.h"
#include "Console.h"
#include "MatchRanges.h"
#include "SafeFile.h"
#include "SearchReport.h"
#include "ShardResult.h"
#include "Worker.h"

namespace avi2zeb::cli {

// An output file of a search (--frames, --report): written beside its name
// and renamed over it only when complete, so a failed or interrupted search
// leaves no partial file. It never replaces the index's data file or its
// lock, a searched video, the demo video, the other output, an existing file
// that is not of its kind, or a write-protected file.
struct Output {
  Output(std::string option, std::string path) : option(std::move(option)), path(std::move(path)) {}
  std::string option;  // "--frames" or "--report"
  std::string path;    // as given
  std::string text;    // what is still to be written
  PendingFile file;
  bool failed = false;
  // Written to standard output as it comes ("-" of --frames, --report or
  // --result) rather than into a file.
  bool toStandardOutput = false;

  bool wanted() const { return !path.empty(); }
  // `why`: " is ...", or ": " and what failed.
  void refuse(const std::string& why) {
    console.error(option + " " + shown(path) + why);
    failed = true;
  }
  // Appends what is buffered; false (said once) when it cannot be written.
  bool flush() {
    if (toStandardOutput) {
      // A failed write shows in the stream's error state, checked at the end.
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      text.clear();
      return true;
    }
    if (failed || !file.isOpen()) return !failed;
    std::string error;
    if (!file.write(text.data(), text.size(), error)) refuse(": " + error);
    text.clear();
    return !failed;
  }
  bool commit() {
    if (!flush()) return false;
    if (toStandardOutput) return true;
    std::string error;
    if (!file.commit(error)) refuse(": " + error);
    return !failed;
  }
};

// The files an output must never replace, each with what it is.
using Precious = std::vector<std::pair<std::string, std::string>>;

// Opens `out` for a file of `extension` (".csv"), refusing any of
// `precious`. False when it is refused (said).
bool openOutput(Output& out, const std::string& extension, const Precious& precious);

// The films a search reports on: every film of the collection, those
// removed marked so (their matches are counted nowhere).
std::vector<ShardFilm> reportedFilms(const Collection& collection);

// The outputs of a search, or of a merge of shard results: text or JSON on
// standard output, and the --frames, --report and --result files.
struct SearchOutputs {
  explicit SearchOutputs(const Arguments& args)
      : csv("--frames", args.framesFile),
        report("--report", args.reportFile),
        result("--result", args.resultFile) {}
  Output csv, report, result;
  nlohmann::json searches = nlohmann::json::array();
  std::vector<SearchResult> results;
  bool first = true;
};

// Opens the output files, none of them over `precious`. False when one is
// refused (said).
bool openOutputs(SearchOutputs& out, Precious precious);

// What one searched video gave, however it was searched. Films are numbered
// in the collection (0-based) in `matches` and `ranges`; `frames` holds each
// frame's best similarity and flatness (for --frames).
struct SearchedVideo {
  std::string path;
  int32_t lengthMs = 0;
  int32_t frames = 0;
  std::string decodeError;
  int32_t reachedMs = 0;
  std::vector<FrameMatch> matches;
  std::vector<MatchRange> ranges;
  std::vector<FrameRecord> records;
};

// The range (of `ranges`) each of `matches` (in source order) lies in: of
// its film and within the range's time; null for a frame of no range.
std::vector<const MatchRange*> frameRanges(const std::vector<FrameMatch>& matches,
                                           const std::vector<MatchRange>& ranges);

// Reports one searched video in every output; returns the failures to count.
int reportVideo(const Arguments& args, SearchOutputs& out, const SearchedVideo& v,
                const std::vector<ShardFilm>& films, nlohmann::json shardFrames = nullptr);

// The JSON of the whole run on standard output (--json) and into --result,
// then the --frames and --report files. Returns the failures to count.
// Whether any searched video matched any film.
bool matchedAnyFilm(const SearchOutputs& out);

int finishOutputs(const Arguments& args, SearchOutputs& out, const std::string& dataPath,
                  const nlohmann::json& shard = nullptr);

}  // namespace avi2zeb::cli
