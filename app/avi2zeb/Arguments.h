// The command line of avi2zeb as every command reads it, and the program's
// exit statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace avi2zeb::cli {

// kNoMatch: a search (or merge) that went well found no stored film in any
// of its videos.
enum Exit { kOk = 0, kUsage = 1, kFailed = 2, kBusy = 3, kNotAllAdded = 4, kNoMatch = 5 };

struct Arguments {
  std::optional<std::string> dataFile;
  bool json = false, quiet = false, verbose = false, yes = false, demo = false;
  bool fastDecode = false;
  bool force = false;        // add: store videos whose content is already stored
  uint64_t shardBudget = 0;  // 0: DefaultShardBudget()
  long ranges = 10;
  bool noMirror = false;  // search: frames are not tried mirrored
  bool all = false;       // search, merge: every film in the table, also those not matched
  std::string framesFile, reportFile;
  // A task of a batch engine: part `task` (0-based) of `tasks`; -1 and 0 when
  // not given.
  long task = -1, tasks = 0;
  std::string resultFile;  // search --result: the JSON into a file
  bool help = false, version = false;
  std::string command;
  std::vector<std::string> operands;
};

}  // namespace avi2zeb::cli
