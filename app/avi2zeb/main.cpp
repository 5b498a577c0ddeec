// avi2zeb: indexes videos with the zeb062 associative memory and searches
// videos for the stored films.
//
//   avi2zeb [options] add PATH...      add videos, or every video in folders
//   avi2zeb [options] search PATH...   search videos for the stored films
//   avi2zeb [options] list             the stored films
//   avi2zeb [options] remove FILM...   remove films (by number or title)
//   avi2zeb [options] compact          give back what removed films left
//   avi2zeb [options] clear            empty the index
//
// Exit status: 0 done, 1 wrong command line, 2 a video, the data file or an
// output file could not be read or written (the others of a batch are still
// done), 3 another avi2zeb is changing the same index, 128 + N stopped by
// signal N (the films finished are kept).
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <opencv2/core/utils/logger.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Collection.h"
#include "DataHeader.h"
#include "DataLock.h"
#include "FilmIdentity.h"
#include "FilmIndex.h"
#include "MatchRanges.h"
#include "Paths.h"
#include "PlayTime.h"
#include "SafeFile.h"
#include "SearchReport.h"
#include "ShardResult.h"
#include "ShardSearch.h"
#include "Tasks.h"
#include "Worker.h"

using namespace avi2zeb;
namespace fs = std::filesystem;

namespace {

// The program's version; --version adds the version of the zeb062 library it runs with.
constexpr const char* kVersion = "avi2zeb 1.0";
constexpr const char* kDataFileVersion = "data file AVI2ZEB-v0.1, sections 1";

enum Exit { kOk = 0, kUsage = 1, kFailed = 2, kBusy = 3, kNotAllAdded = 4 };

// ---------------------------------------------------------------- help ---

const char* kUsageText =
    "Usage: avi2zeb [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  add PATH...      add videos to the index; a folder adds every video in it\n"
    "  search PATH...   search videos (or folders of videos) for the stored films\n"
    "  list             the stored films\n"
    "  remove FILM...   remove stored films, by number or title\n"
    "  compact          give back what removed films left in the index\n"
    "  clear            empty the index (asks first on a terminal)\n"
    "  merge RESULT...  merge the --json results of searches of single shards\n"
    "  help [COMMAND]   this text, or the help of one command\n"
    "\n"
    "Options:\n"
    "  -d, --data=FILE    the index's data file (default: AVI_2_ZEB/current.dat\n"
    "                     beside the documents folder)\n"
    "      --json         search and list: JSON on standard output\n"
    "  -q, --quiet        no progress and no notes on standard error\n"
    "  -v, --verbose      also the engine's figures and the decoder's messages\n"
    "      --version      the program's version\n"
    "  -h, --help         this text (after a command: that command's help)\n"
    "Options of single commands are listed in their help: avi2zeb help COMMAND.\n"
    "Put -- before file names that begin with '-'.\n";

const std::map<std::string, std::string> kCommandHelp = {
    {"add",
     "Usage: avi2zeb [OPTIONS] add PATH...\n"
     "\n"
     "Adds videos to the index. A folder adds every video in it and in its\n"
     "sub-folders, in natural name order (2 before 10). A video whose\n"
     "pictures are already stored (also renamed, re-encoded or in another\n"
     "container: the same length to two frames and the same pictures along\n"
     "it) is not added again: a line names it, the stored film and why, and\n"
     "--force stores it anyway;\n"
     "a video with the title of another stored film is stored under a title\n"
     "made unique. The index is saved after every video, so an interruption\n"
     "loses at most the video in progress. A video that yields no frames or\n"
     "stops decoding part-way is refused and the others go on; the exit status\n"
     "is then 2. When a video was not added, the last line says how many of\n"
     "the videos were added and why the others were not; the exit status is 4\n"
     "when the only videos not added were already stored.\n"
     "\n"
     "      --force        add videos whose content is already stored\n"
     "      --demo         record the processed pictures into demo.avi beside\n"
     "                     the data file (demo (2).avi... when that is taken)\n"
     "      --shard-budget=SIZE\n"
     "                     the memory one shard of the index may take (e.g. 2G;\n"
     "                     default: AVI2ZEB_SHARD_BUDGET, else a quarter of the\n"
     "                     machine's memory). A film that would take the last\n"
     "                     shard past it, or past 1000 films, goes into a new\n"
     "                     shard file beside the data file (current.2.dat ...)\n"
     "      --fast-decode  decode at the codec's reduced resolution where the\n"
     "                     picture stays at least 320x240 (MPEG-4 part 2, MJPEG\n"
     "                     of 640x480 and more): faster, but the pictures are\n"
     "                     smoother and the results differ a little\n"
     "      --tasks=N      as task I of N of a batch engine: add the I-th of N\n"
     "                     parts of the videos (of about equal total duration)\n"
     "                     into shard I+1 of the index only (current.dat for\n"
     "                     task 0, current.2.dat for task 1 ...). Shard I+1\n"
     "                     numbers its films from I*1000+1. Every task must be\n"
     "                     given the same list\n"
     "      --task=I       the task's index, 0 to N-1; without it the index is\n"
     "                     taken from SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX\n"},
    {"search",
     "Usage: avi2zeb [OPTIONS] search PATH...\n"
     "\n"
     "Searches each video (a folder: every video in it) for the stored films:\n"
     "the share of its frames that match each film and the matched ranges.\n"
     "The index is only read: many searches may run at once, also on an index\n"
     "in a read-only folder. A video whose decoding stops part-way is searched\n"
     "up to there and named on standard error; the exit status is then 2.\n"
     "\n"
     "      --ranges=N     matched ranges shown per film (default 10, 0: all)\n"
     "      --frames=FILE  write one CSV line per searched frame (source file,\n"
     "                     source ms, film, title, film ms, best similarity, 1 when\n"
     "                     the frame was skipped as flat)\n"
     "      --report=FILE  write an HTML report: per film a timeline of where it\n"
     "                     matches, and thumbnails of every matched range\n"
     "      --json         the results as JSON on standard output; searching a\n"
     "                     single shard, with what avi2zeb merge needs\n"
     "      --result=FILE  the same JSON into FILE (.json), written whole or not\n"
     "                     at all\n"
     "      --task=I       search shard I+1 of the index alone, as task I of a\n"
     "                     batch engine (--tasks=N: as one of N tasks); without\n"
     "                     --task the index is taken from SLURM_ARRAY_TASK_ID or\n"
     "                     JOB_COMPLETION_INDEX. A shard that cannot be searched\n"
     "                     gives a result that says so, and exit status 2\n"
     "      --fast-decode  decode at the codec's reduced resolution, as for add\n"},
    {"merge",
     "Usage: avi2zeb [OPTIONS] merge RESULT.json...\n"
     "\n"
     "Merges the results of searches of the single shards of one index (each\n"
     "written by avi2zeb search --json or --result, for example by the tasks of\n"
     "a job array) into what one search of the whole index gives: the same text,\n"
     "JSON, --frames and --report, whatever order the results come in. Nothing\n"
     "is merged, and the exit status is 2, when a result is missing, cannot be\n"
     "read or says that its shard failed, when a shard the index had when it\n"
     "was searched has no result, or when the results are of other videos.\n"
     "The index itself is not read; the report's pictures come from the videos.\n"
     "\n"
     "      --ranges=N     matched ranges shown per film (default 10, 0: all)\n"
     "      --frames=FILE  one CSV line per searched frame, as for search\n"
     "      --report=FILE  the HTML report, as for search\n"
     "      --json         the merged results as JSON on standard output\n"},
    {"list",
     "Usage: avi2zeb [OPTIONS] list\n"
     "\n"
     "Lists the stored films: number, title, length and the file each was added\n"
     "from. --json prints them as JSON.\n"
     "\n"
     "With -v it also loads the recognition data and shows the index's health:\n"
     "associative bases and clusters, the sizes of the recognition data and of\n"
     "the data file, the bases that belong to no stored film and the numbers of\n"
     "removed films that are free. When more than 5 % of the bases belong to no\n"
     "stored film, or the table still holds rows of films removed by an earlier\n"
     "version, a note suggests avi2zeb compact.\n"},
    {"remove",
     "Usage: avi2zeb [OPTIONS] remove FILM...\n"
     "\n"
     "Removes stored films, each named by its number or its title as `list`\n"
     "shows them: their key images, their signature tracks and their rows go.\n"
     "The other films keep their numbers; the number of a removed film is free\n"
     "and the next film added takes the lowest free number.\n"},
    {"compact",
     "Usage: avi2zeb [OPTIONS] compact\n"
     "\n"
     "Gives back what removed films left in the index: the rows and key images\n"
     "that versions before free film numbers kept of removed films go, free\n"
     "numbers at the end of the table are dropped, and the recognition data is\n"
     "rebuilt from the stored films' key images alone (no video is read), each\n"
     "filed afresh into new clusters. Film numbers do not change. Every shard\n"
     "of a collection is compacted in turn.\n"},
    {"clear",
     "Usage: avi2zeb [OPTIONS] clear\n"
     "\n"
     "Empties the index. On a terminal it asks first; otherwise, and to skip\n"
     "the question, give --yes.\n"
     "\n"
     "  -y, --yes          do not ask\n"},
};

// ----------------------------------------------------------- arguments ---

struct Arguments {
  std::optional<std::string> dataFile;
  bool json = false, quiet = false, verbose = false, yes = false, demo = false;
  bool fastDecode = false;
  bool force = false;        // add: store videos whose content is already stored
  uint64_t shardBudget = 0;  // 0: DefaultShardBudget()
  long ranges = 10;
  std::string framesFile, reportFile;
  // A task of a batch engine: part `task` (0-based) of `tasks`; -1 and 0 when
  // not given.
  long task = -1, tasks = 0;
  std::string resultFile;  // search --result: the JSON into a file
  bool help = false, version = false;
  std::string command;
  std::vector<std::string> operands;
};

struct UsageError {
  std::string message;
  std::string command;  // whose help to point at
};

std::optional<UsageError> parse(int argc, char** argv, Arguments& a) {
  enum {
    kJson = 256,
    kVersionOption,
    kFrames,
    kReport,
    kRanges,
    kDemo,
    kFastDecode,
    kShardBudget,
    kTask,
    kTasks,
    kResult,
    kForce
  };
  static const option kOptions[] = {
      {"data", required_argument, nullptr, 'd'},
      {"json", no_argument, nullptr, kJson},
      {"quiet", no_argument, nullptr, 'q'},
      {"verbose", no_argument, nullptr, 'v'},
      {"yes", no_argument, nullptr, 'y'},
      {"version", no_argument, nullptr, kVersionOption},
      {"help", no_argument, nullptr, 'h'},
      {"frames", required_argument, nullptr, kFrames},
      {"report", required_argument, nullptr, kReport},
      {"ranges", required_argument, nullptr, kRanges},
      {"moments", required_argument, nullptr, kRanges},
      {"demo", no_argument, nullptr, kDemo},
      {"fast-decode", no_argument, nullptr, kFastDecode},
      {"shard-budget", required_argument, nullptr, kShardBudget},
      {"task", required_argument, nullptr, kTask},
      {"tasks", required_argument, nullptr, kTasks},
      {"result", required_argument, nullptr, kResult},
      {"force", no_argument, nullptr, kForce},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  optind = 1;
  for (;;) {
    int index = 0;
    const int c = getopt_long(argc, argv, ":d:qvyh", kOptions, &index);
    if (c == -1) break;
    const char* name = argv[optind - 1];
    switch (c) {
      case 'd':
        a.dataFile = optarg;
        break;
      case kJson:
        a.json = true;
        break;
      case 'q':
        a.quiet = true;
        break;
      case 'v':
        a.verbose = true;
        break;
      case 'y':
        a.yes = true;
        break;
      case kVersionOption:
        a.version = true;
        break;
      case 'h':
        a.help = true;
        break;
      case kFrames:
        a.framesFile = optarg;
        break;
      case kReport:
        a.reportFile = optarg;
        break;
      case kDemo:
        a.demo = true;
        break;
      case kFastDecode:
        a.fastDecode = true;
        break;
      case kForce:
        a.force = true;
        break;
      case kShardBudget:
        if (!ParseByteSize(optarg, a.shardBudget))
          return UsageError{
              "--shard-budget needs a size such as 512M or 4G, not '" + std::string(optarg) + "'",
              ""};
        break;
      case kTask:
      case kTasks: {
        long& value = c == kTask ? a.task : a.tasks;
        if (!ParseTaskNumber(optarg, value) || (c == kTasks && value == 0))
          return UsageError{
              std::string(c == kTask ? "--task needs a task index (0, 1, ...)"
                                     : "--tasks needs a number of tasks (1, 2, ...)") +
                  ", not '" + optarg + "'",
              ""};
        break;
      }
      case kResult:
        a.resultFile = optarg;
        break;
      case kRanges: {
        char* end = nullptr;
        errno = 0;
        a.ranges = std::strtol(optarg, &end, 10);
        if (!*optarg || *end || a.ranges < 0 || errno)
          return UsageError{"--ranges needs a count, not '" + std::string(optarg) + "'", ""};
        break;
      }
      case ':':
        return UsageError{std::string(name) + " needs a value", ""};
      default:
        return UsageError{
            "unknown option " +
                std::string(optopt ? "-" + std::string(1, static_cast<char>(optopt)) : name),
            ""};
    }
  }
  for (int i = optind; i < argc; ++i) {
    if (a.command.empty())
      a.command = argv[i];
    else
      a.operands.push_back(argv[i]);
  }
  if (a.help || a.version) return std::nullopt;
  if (a.command.empty()) return UsageError{"no command given", ""};
  const std::string& c = a.command;
  if (c == "help") {
    if (a.operands.size() > 1 || (a.operands.size() == 1 && !kCommandHelp.count(a.operands[0])))
      return UsageError{"help takes one command name", ""};
    return std::nullopt;
  }
  if (!kCommandHelp.count(c)) return UsageError{"unknown command '" + c + "'", ""};
  if (a.dataFile && a.dataFile->empty()) return UsageError{"--data needs a file name", c};
  if ((c == "add" || c == "search") && a.operands.empty())
    return UsageError{c + " needs at least one video or folder", c};
  if (c == "merge" && a.operands.empty()) return UsageError{"merge needs at least one result", c};
  if ((a.task >= 0 || a.tasks > 0) && c != "add" && c != "search")
    return UsageError{std::string(a.task >= 0 ? "--task" : "--tasks") + " goes with add or search",
                      c};
  if (!a.resultFile.empty() && c != "search") return UsageError{"--result goes with search", c};
  if (c == "remove" && a.operands.empty()) return UsageError{"remove needs a film", c};
  if ((c == "list" || c == "clear" || c == "compact") && !a.operands.empty())
    return UsageError{c + " takes no arguments", c};
  if ((!a.framesFile.empty() || !a.reportFile.empty()) && c != "search" && c != "merge")
    return UsageError{
        std::string(a.framesFile.empty() ? "--report" : "--frames") + " goes with search", c};
  if (a.json && c != "search" && c != "list" && c != "merge")
    return UsageError{"--json goes with search, list or merge", c};
  if (a.yes && c != "clear") return UsageError{"--yes goes with clear", c};
  if (a.demo && c != "add" && c != "search") return UsageError{"--demo goes with add or search", c};
  if (a.fastDecode && c != "add" && c != "search")
    return UsageError{"--fast-decode goes with add or search", c};
  if (a.shardBudget && c != "add") return UsageError{"--shard-budget goes with add", c};
  if (a.force && c != "add") return UsageError{"--force goes with add", c};
  return std::nullopt;
}

// ------------------------------------------------------------- output ---

// Notes and progress on standard error; results on standard output.
struct Console {
  bool quiet = false;
  bool verbose = false;
  bool tty = false;
  bool progressShown = false;

  void note(const std::string& text) {
    if (quiet) return;
    clearProgress();
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  // One line naming what failed; always shown.
  void error(const std::string& text) {
    clearProgress();
    std::fprintf(stderr, "avi2zeb: %s\n", text.c_str());
  }
  void clearProgress() {
    if (!progressShown) return;
    std::fprintf(stderr, "\r\033[K");
    progressShown = false;
  }
};

Console console;

// ------------------------------------------------------------- signals ---

// SIGINT, SIGTERM and SIGHUP stop the command after the current frame: the
// films finished are kept, the film in progress and unfinished outputs are
// dropped, and the program says what was kept and exits with 128 + signal.
volatile sig_atomic_t stopSignal = 0;
// What a stopped command kept, for the last line.
std::string keptWhenStopped = "nothing was changed";

extern "C" void onStopSignal(int signal) {
  if (stopSignal == 0) stopSignal = signal;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Catches the stop signals (a signal the caller ignores, as nohup does, stays
// ignored), or with `catching` false lets them end the program again.
void catchStopSignals(bool catching) {
  for (const int signal : kStopSignals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = catching ? onStopSignal : SIG_DFL;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}
// The furthest position an add run reached in its video (under the frames'
// lock).
int32_t addedUpToMs = 0;

std::string shown(const std::string& text) { return EscapeForTerminal(text); }
std::string inQuotes(const std::string& text) { return "\"" + shown(text) + "\""; }

// Why a video was refused, with the decoder's reason where it gave one.
std::string CannotOpen(const std::string& reason) {
  return reason.empty() ? "it cannot be opened as a video"
                        : "it cannot be opened as a video: " + shown(reason);
}

// --------------------------------------------------------- collections ---

bool isVideoName(const std::string& name) {
  static const std::set<std::string> kExtensions = {
      "avi", "mp4", "m4v", "mkv", "mov", "webm", "mpg", "mpeg", "mpe", "m2v", "ts",  "m2ts",
      "mts", "wmv", "asf", "flv", "ogv", "ogg",  "3gp", "3g2",  "dv",  "vob", "mxf", "divx"};
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return kExtensions.count(ext) > 0;
}

// The files that PATH arguments name: files as given, folders expanded to
// their videos (recursively, by name). Paths that do not exist are kept so
// that they are reported where they stand.
std::vector<std::string> expandPaths(const std::vector<std::string>& paths, int& failures) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
      files.push_back(path);
      continue;
    }
    std::vector<std::string> found;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      console.error(shown(path) + ": the folder cannot be read: " + ec.message());
      ++failures;
      continue;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code typeError;
      if (it->is_regular_file(typeError) && isVideoName(it->path().filename().string()))
        found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end(), NaturalLess);
    if (found.empty()) console.note("avi2zeb: " + shown(path) + ": no video files in this folder");
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

std::string extensionOf(const std::string& path) {
  const std::string name = FileName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

// --------------------------------------------------------------- index ---

struct Index {
  std::string path;      // as given
  std::string first;     // the first shard, resolved: the collection's name
  std::string resolved;  // the shard in the worker: the file that is read and replaced
  bool exists = false;
  ShardPlace place;  // of the shard in the worker
  int loaded = 0;    // number of the shard in the worker; 0: none yet
  // The shard in the worker was last saved without its cluster image.
  bool clustersPending = false;
  Collection collection;
  std::unique_ptr<DataLock> lock;
  std::unique_ptr<Worker> worker;
  // A task of a batch engine works on shard task + 1 alone; -1: not a task.
  long task = -1;
  std::string collectionFirst;  // the first shard of the task's collection
};

// Reads the shards' film tables (without their engines).
// A search task reads its shard alone.
void readCollection(Index& index, bool alone) {
  index.collection = Collection::Read(index.first, alone);
}

// One line per shard that cannot be used; true when there was none.
bool reportDamagedShards(const Index& index) {
  const std::vector<const Shard*> damaged = index.collection.damaged();
  for (const Shard* s : damaged)
    console.error(shown(s->number == 1 ? index.path : s->path) + ": the index cannot be loaded: " +
                  describe(s->table) + " (the file is left as it is)");
  return damaged.empty();
}

// Loads the index into the worker; false (with the message shown) when it
// cannot be read.
bool loadIndex(Index& index) {
  if (!index.exists) return true;
  const ParsedDataFile file = readDataFile(index.resolved);
  DataFileStatus status = file.status;
  if (status == DataFileStatus::Ok)
    status = index.worker->withIndex([&](FilmIndex& i) { return i.restore(file); });
  if (status != DataFileStatus::Ok) {
    console.error(shown(index.path) + ": the index cannot be loaded: " +
                  (status == file.status ? describe(file) : describe(status)) +
                  " (the file is left as it is)");
    return false;
  }
  for (const std::string& note : file.notes)
    console.note("avi2zeb: " + shown(index.path) + ": " + note + "; the index loads without it");
  return true;
}

// How a save treats the cluster image: stored (Whole), left out for a save
// that another save of the same shard will follow (Partial: the file then
// loads by filing its bases), or stored with the worker's index cleared
// first, so that making it never holds the tree twice (Last: the index is
// not used after it).
enum class Save { Whole, Partial, Last };

// Saves the shard in the worker.
bool saveIndex(Index& index, Save kind = Save::Whole) {
  DataHeader header;
  std::vector<uint8_t> packed;
  DataSections sections;
  const bool packedOk = index.worker->withIndex([&](FilmIndex& i) {
    return kind == Save::Last ? i.packAndClear(header, packed, sections)
                              : i.pack(header, packed, &sections, kind == Save::Whole);
  });
  std::string error = "the recognition data cannot be packed";
  bool written = false;
  if (packedOk) written = writeDataFile(index.resolved, header, packed, sections, &error);
  if (!written) console.error(shown(index.path) + ": the index cannot be saved: " + error);
  index.exists = index.exists || written;
  if (written) {
    index.clustersPending = kind == Save::Partial;
    sections.erase(kChecksumTag);
    sections.erase(kClusterTag);  // only loading uses it
    index.collection.update(static_cast<int>(index.place.shard), index.resolved, header, sections);
  }
  return written;
}

// Saves the shard in the worker again with its cluster image when its last
// save went without. The worker's index is cleared.
bool finishShard(Index& index) { return !index.clustersPending || saveIndex(index, Save::Last); }

// Makes the worker's index shard `number` of the collection: its file
// loaded, or (a shard not yet written) empty with its place. False (with
// the message shown) when the file cannot be loaded.
bool openShard(Index& index, int number, int firstFilm) {
  index.resolved = ShardPath(index.first, number);
  struct stat st {};
  index.exists = ::stat(index.resolved.c_str(), &st) == 0;
  index.place = ShardPlace{static_cast<uint32_t>(number), static_cast<uint32_t>(firstFilm)};
  index.loaded = 0;
  index.clustersPending = false;
  index.worker->withIndex([](FilmIndex& i) { i.clear(); });
  if (!loadIndex(index)) return false;
  index.loaded = number;
  if (!index.exists && number > 1)
    index.worker->withIndex([&](FilmIndex& i) { StoreShardPlace(i.sections(), index.place); });
  return true;
}

// The first film number (0-based) past what the shard of an add task may
// number: that of the next shard of the collection, if any.
int taskShardLimit(const Index& index) {
  for (const Shard& s : index.collection.shards())
    if (s.number > index.task + 1 && s.ok()) return s.firstFilm;
  return INT32_MAX;
}

// Opens the shard an add task writes: as it is, or a new one numbering its
// films from TaskFirstFilm. False (said) when that would overlap the films
// of the shard before it.
bool openTaskShard(Index& index) {
  const int number = static_cast<int>(index.task) + 1;
  for (const Shard& s : index.collection.shards())
    if (s.number == number) return openShard(index, number, s.firstFilm);
  const int first = TaskFirstFilm(index.task);
  for (const Shard& s : index.collection.shards())
    if (s.number < number && s.ok() && s.firstFilm + s.count() > first) {
      console.error(shown(ShardPath(index.first, number)) + ": shard " + std::to_string(number) +
                    " would number its films from " + std::to_string(first + 1) + ", but shard " +
                    std::to_string(s.number) + " holds films up to " +
                    std::to_string(s.firstFilm + s.count()));
      return false;
    }
  return openShard(index, number, first);
}

// The engine prunes, during training, the key images that were matched
// rarely, sparing once only those trained since the last pruning. Key
// images loaded from the data file count as old, so the first pruning of an
// add would wipe out much of the films stored in earlier runs. A collection
// is only added to: the automatic pruning stays off.
void KeepLoadedFilms(Worker& worker) {
  worker.withIndex(
      [](FilmIndex& i) { zebSetParam(i.handle(), ZEB_PARAM_OPTIMIZATION_INTERVAL, 1e300); });
}

// Starts recording the demo video beside the data file, under a name that
// no file has: "demo.avi", else "demo (2).avi" and so on. Nothing that is
// there is replaced. False (said) when no demo video can be written.
bool startDemo(Worker& worker, const Index& index, std::string& demoPath) {
  std::string error;
  demoPath = CreateFreeFile(FolderOf(index.resolved), FileTitle(kDemoFileName),
                            extensionOf(kDemoFileName), error);
  if (!demoPath.empty() && !worker.setDemoVideo(demoPath)) {
    ::unlink(demoPath.c_str());
    error = demoPath + " cannot be written";
    demoPath.clear();
  }
  if (demoPath.empty()) {
    console.error("--demo: " + shown(error));
    return false;
  }
  console.note("Demo video: " + shown(demoPath));
  return true;
}

// ------------------------------------------------------------ progress ---

// The progress of one video: on a terminal one line redrawn with
// percentage, times and an estimate of the time left; otherwise a plain line
// every ten seconds.
class Progress {
 public:
  Progress(std::string what, size_t number, size_t total)
      : what_(std::move(what)),
        counter_(total > 1 ? "[" + std::to_string(number) + "/" + std::to_string(total) + "] "
                           : "") {}
  void show(int32_t position, int32_t length) {
    if (console.quiet) return;
    const auto now = Clock::now();
    const int32_t at = std::min(position, length);
    const double done = length > 0 ? static_cast<double>(at) / length : 0.0;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    std::string eta = "--:--";
    if (done > 0.02)
      eta = FormatPlayTime(static_cast<uint32_t>(elapsed * (1.0 - done) / done * 1000.0));
    char line[512];
    std::snprintf(line, sizeof line, "%s%s %s %3.0f%%  %s / %s  ETA %s", counter_.c_str(),
                  what_.c_str(), "", done * 100.0, FormatPlayTime(at).c_str(),
                  FormatPlayTime(length).c_str(), eta.c_str());
    if (console.tty) {
      std::fprintf(stderr, "\r\033[K%s", line);
      console.progressShown = true;
    } else if (now - lastLine_ >= std::chrono::seconds(10)) {
      lastLine_ = now;
      std::fprintf(stderr, "%s\n", line);
    }
  }
  ~Progress() { console.clearProgress(); }

 private:
  using Clock = std::chrono::steady_clock;
  std::string what_, counter_;
  Clock::time_point start_ = Clock::now(), lastLine_ = start_;
};

// Waits for a run, showing its progress.
RunResult waitForRun(Worker& worker, std::future<RunResult>& run, const std::string& what,
                     size_t number, size_t total) {
  {
    Progress progress(what, number, total);
    const int32_t length = worker.sourceLengthMs();
    bool stopping = false;
    while (run.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (stopSignal && !stopping) {
        worker.stop();  // after the frame in progress
        stopping = true;
      }
      progress.show(worker.sourcePositionMs(), length);
    }
  }
  const RunResult result = run.get();
  worker.acknowledgeFinish();
  return result;
}

// ----------------------------------------------------------------- add ---

// The videos of an add task: its part of the list, split by duration.
std::vector<std::string> taskPart(const Index& index, const Arguments& args,
                                  const std::vector<std::string>& files) {
  VideoSource probe;
  const std::vector<std::vector<size_t>> parts = SplitByDuration(
      files.size(), args.tasks,
      [&](size_t i) -> int64_t { return probe.open(files[i]) ? probe.lengthMs() : 0; });
  std::vector<std::string> part;
  for (const size_t i : parts[static_cast<size_t>(index.task)]) part.push_back(files[i]);
  console.note("Task " + std::to_string(index.task) + " of " + std::to_string(args.tasks) + ": " +
               std::to_string(part.size()) + " of " + std::to_string(files.size()) +
               " videos into " + shown(index.resolved));
  return part;
}

int commandAdd(Index& index, const Arguments& args, std::mutex& framesLock) {
  int failures = 0;
  std::vector<std::string> files = expandPaths(args.operands, failures);
  if (index.task >= 0) files = taskPart(index, args, files);
  Worker& worker = *index.worker;
  const uint64_t budget = args.shardBudget ? args.shardBudget : DefaultShardBudget();
  std::string demoPath;
  if (args.demo && !startDemo(worker, index, demoPath)) return kFailed;
  size_t number = 0;
  int added = 0, alreadyStored = 0;
  size_t notAdded = files.size();  // the first video a stop left out
  for (const std::string& file : files) {
    if (stopSignal) {
      notAdded = number;
      break;
    }
    ++number;
    const std::string name = FileName(file);
    auto refuse = [&](const std::string& why) {
      console.error(shown(file) + ": not added: " + why);
      ++failures;
    };
    const PathCheck check = CheckDataPath(file);
    if (!check.ok || !check.exists) {
      refuse(check.ok ? "no such file" : check.error);
      continue;
    }
    Fingerprint fingerprint;
    std::string error;
    if (!ComputeFingerprint(file, fingerprint, error)) {
      refuse(error);
      continue;
    }
    if (const int stored = args.force ? 0 : index.collection.sameContent(fingerprint)) {
      const FilmIdentity& id = index.collection.film(stored)->identity;
      console.note(
          "Already stored: " + inQuotes(name) + " is film " + std::to_string(stored) + " " +
          inQuotes(DisplayTitle(id)) + (id.path.empty() ? "" : " (from " + shown(id.path) + ")") +
          ": the same length and the same pictures at " + std::to_string(Fingerprint::kSamples) +
          " points along it; not added (--force adds it)");
      ++alreadyStored;
      continue;
    }
    if (!worker.openSource(file)) {
      refuse(CannotOpen(worker.sourceError()));
      continue;
    }
    if (stopSignal) {
      notAdded = number - 1;
      break;
    }
    std::string base = FileTitle(file);
    if (base.empty()) base = name;
    FilmIdentity identity;
    identity.path = absolutePath(file);
    std::error_code ec;
    identity.size = fs::file_size(check.resolved, ec);
    identity.title = index.collection.uniqueTitle(base);
    identity.fingerprint = fingerprint;
    const int32_t length = worker.sourceLengthMs();
    // A film that would take the shard past its budget, or past the films
    // its table holds, starts the next shard.
    const auto [count, storedMs, packed] = worker.withIndex([](const FilmIndex& i) {
      int64_t ms = 0;
      for (int f = 0; f < i.filmCount(); ++f) ms += std::max(i.table().length(f), 0);
      return std::make_tuple(i.filmCount(), ms, static_cast<uint64_t>(i.engineStats().packedSize));
    });
    if (index.task >= 0) {
      // A task writes its own shard only.
      if (static_cast<int>(index.place.firstFilm) + count >= taskShardLimit(index)) {
        refuse("shard " + std::to_string(index.place.shard) +
               " is full: the next film number belongs to the shard after it");
        break;
      }
    } else if (NeedsNewShard(count, storedMs, packed, length, budget)) {
      if (!finishShard(index)) return kFailed;
      const int number = static_cast<int>(index.place.shard) + 1;
      if (!openShard(index, number, index.collection.nextNumber() - 1)) return kFailed;
      if (!index.exists)
        console.note("avi2zeb: the index goes on in a new shard " + shown(index.resolved));
    }
    const AddOutcome outcome = worker.withIndex([&](FilmIndex& i) {
      return i.beginAdd(CutUtf8(identity.title, kTitleSlotSize - 1), length);
    });
    if (outcome == AddOutcome::TableFull) {
      refuse("the index already holds " + std::to_string(kMaxFilms) + " films");
      break;
    }
    if (outcome != AddOutcome::Started) {
      refuse("the index refused it");
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(framesLock);
      addedUpToMs = 0;
    }
    auto run = worker.run(RunKind::Add);
    const RunResult result = waitForRun(worker, run, name, number, files.size());
    if (stopSignal && !result.completed) {
      // Stopped part-way: the index goes back to what was saved before it.
      if (!openShard(index, static_cast<int>(index.place.shard),
                     static_cast<int>(index.place.firstFilm)))
        return kFailed;
      notAdded = number - 1;
      break;
    }
    int32_t reachedMs = 0;
    {
      std::lock_guard<std::mutex> guard(framesLock);
      reachedMs = addedUpToMs;
    }
    // A film that gave no frames, or whose decoding stopped well before the
    // length the video announces, is not kept: the index goes back to what
    // was saved before it. (Frames are judged by their timestamps, so a
    // video of variable frame rate is whole.)
    std::string damaged;
    const std::string decodeError = worker.sourceError();
    if (result.frames == 0)
      damaged = "no frame can be decoded from it";
    else if (!decodeError.empty())
      damaged = "decoding stopped at " + FormatPlayTime(reachedMs) + " (" +
                std::to_string(result.frames) + " frames): " + decodeError;
    else if (length > 2000 && reachedMs < length - std::max(1000, length / 10))
      damaged = "decoding stopped at " + FormatPlayTime(reachedMs) + " of " +
                FormatPlayTime(length) + " (" + std::to_string(result.frames) + " frames)";
    if (!damaged.empty()) {
      refuse(damaged);
      if (!openShard(index, static_cast<int>(index.place.shard),
                     static_cast<int>(index.place.firstFilm)))
        return kFailed;
      continue;
    }
    const int film = worker.withIndex([&](FilmIndex& i) {
      const int f = i.currentFilm() - 1;
      StoreIdentity(i, f, identity);
      return f;
    });
    const int bases =
        worker.withIndex([](const FilmIndex& i) { return i.engineStats().totalBases; });
    // The cluster image is made once, with the last save of the shard.
    if (!saveIndex(index, &file == &files.back() ? Save::Last : Save::Partial)) return kFailed;
    std::printf("Added %s as film %d %s: %d frames, %d associative bases in the index.\n",
                inQuotes(name).c_str(), static_cast<int>(index.place.firstFilm) + film + 1,
                inQuotes(DisplayTitle(identity)).c_str(), result.frames, bases);
    std::fflush(stdout);
    ++added;
  }
  // A task's shard exists afterwards, even with no film, so that its search
  // finds it.
  if (index.task >= 0 && !index.exists && !stopSignal && !saveIndex(index)) return kFailed;
  // A stop keeps the files as they are: without their cluster images they
  // only load by filing the bases.
  if (!stopSignal && !finishShard(index)) return kFailed;
  if (stopSignal) {
    int films = 0;
    for (const CollectionFilm& f : index.collection.films()) films += f.identity.removed ? 0 : 1;
    keptWhenStopped = "the index keeps its " + std::to_string(films) +
                      (films == 1 ? " film" : " films") + " (" + std::to_string(added) +
                      " added now)";
    if (notAdded < files.size()) {
      const size_t more = files.size() - notAdded - 1;
      keptWhenStopped += "; not added: " + inQuotes(FileName(files[notAdded])) +
                         (more ? " and " + std::to_string(more) + " more" : "");
    }
  }
  if (stopSignal) return failures ? kFailed : kOk;
  // A batch that left anything out says so last.
  if (alreadyStored || failures) {
    std::string why;
    if (alreadyStored) why = std::to_string(alreadyStored) + " already stored";
    if (failures) why += (why.empty() ? "" : ", ") + std::to_string(failures) + " refused";
    const int videos = added + alreadyStored + failures;
    std::printf("Added %d of %d %s; not added: %s.\n", added, videos,
                videos == 1 ? "video" : "videos", why.c_str());
  }
  return failures ? kFailed : alreadyStored ? kNotAllAdded : kOk;
}

// -------------------------------------------------------------- search ---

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

  bool wanted() const { return !path.empty(); }
  // `why`: " is ...", or ": " and what failed.
  void refuse(const std::string& why) {
    console.error(option + " " + shown(path) + why);
    failed = true;
  }
  // Appends what is buffered; false (said once) when it cannot be written.
  bool flush() {
    if (failed || !file.isOpen()) return !failed;
    std::string error;
    if (!file.write(text.data(), text.size(), error)) refuse(": " + error);
    text.clear();
    return !failed;
  }
  bool commit() {
    if (!flush()) return false;
    std::string error;
    if (!file.commit(error)) refuse(": " + error);
    return !failed;
  }
};

// The files an output must never replace, each with what it is.
using Precious = std::vector<std::pair<std::string, std::string>>;

bool openOutput(Output& out, const std::string& extension, const Precious& precious) {
  const PathCheck check = CheckDataPath(out.path);
  if (!check.ok) {
    out.refuse(": " + check.error);
    return false;
  }
  for (const auto& [path, what] : precious)
    if (SameFile(check.resolved, path)) {
      out.refuse(" is " + what + "; it is not overwritten");
      return false;
    }
  std::string ext = extensionOf(check.resolved);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (check.exists && ext != extension) {
    out.refuse(" exists and is not a " + extension + " file; it is not overwritten");
    return false;
  }
  std::string error;
  if (!out.file.open(check.resolved, PendingFile::Target::Unchanged, error)) {
    out.refuse(": " + error);
    return false;
  }
  return true;
}

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void printSearch(const SearchResult& r, long rangesShown) {
  std::printf("Searched %s (%s, %d frames", inQuotes(r.path).c_str(),
              FormatPlayTime(r.lengthMs).c_str(), r.frames);
  if (r.flatFrames > 0) std::printf(", %d too flat to identify", r.flatFrames);
  std::printf(")\n");
  int width = 20;
  for (const FilmResult& f : r.films) width = std::max(width, DisplayWidth(shown(f.title)));
  width = std::min(width, 48);
  std::printf("%4s  %s  %10s  %12s\n", "#", FitToWidth("Film", width).c_str(), "Length",
              "Intersection");
  for (const FilmResult& f : r.films) {
    char share[32];
    std::snprintf(share, sizeof share, "%.2f %%", f.sharePercent);
    std::printf("%4d  %s  %10s  %12s\n", f.number, FitToWidth(shown(f.title), width).c_str(),
                FormatPlayTime(f.lengthMs).c_str(), share);
  }
  for (const FilmResult& f : r.films) {
    if (f.ranges.empty()) continue;
    std::printf("\n%s in %s: %u matched frames in %zu %s\n", inQuotes(f.title).c_str(),
                inQuotes(FileName(r.path)).c_str(), f.matchedFrames, f.ranges.size(),
                f.ranges.size() == 1 ? "range" : "ranges");
    const size_t n = rangesShown == 0 ? f.ranges.size()
                                      : std::min(f.ranges.size(), static_cast<size_t>(rangesShown));
    for (size_t k = 0; k < n; ++k) {
      const MatchRange& m = f.ranges[k];
      std::printf("  %s - %s  ~  %s - %s of the film  (%d %s)\n",
                  FormatRangeTime(m.sourceStartMs).c_str(), FormatRangeTime(m.sourceEndMs).c_str(),
                  FormatRangeTime(m.filmStartMs).c_str(), FormatRangeTime(m.filmEndMs).c_str(),
                  m.frames, m.frames == 1 ? "frame" : "frames");
    }
    if (n < f.ranges.size()) std::printf("  ... %zu more\n", f.ranges.size() - n);
  }
}

// The films a search reports on: every film of the collection, those
// removed marked so (their matches are counted nowhere).
std::vector<ShardFilm> reportedFilms(const Collection& collection) {
  std::vector<ShardFilm> out;
  for (const CollectionFilm& c : collection.films())
    out.push_back(
        {c.number, DisplayTitle(c.identity), c.identity.path, c.lengthMs, c.identity.removed});
  return out;
}

// The outputs of a search, or of a merge of shard results: text or JSON on
// standard output, and the --frames, --report and --result files.
struct SearchOutputs {
  SearchOutputs(const Arguments& args)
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
bool openOutputs(SearchOutputs& out, Precious precious) {
  if (out.csv.wanted() && !openOutput(out.csv, ".csv", precious)) return false;
  if (out.csv.wanted()) precious.push_back({out.csv.path, "the --frames file"});
  if (out.report.wanted() && !openOutput(out.report, ".html", precious)) return false;
  if (out.report.wanted()) precious.push_back({out.report.path, "the --report file"});
  if (out.result.wanted() && !openOutput(out.result, ".json", precious)) return false;
  out.csv.text = "source,source_ms,film,title,film_ms,similarity,flat\n";
  return true;
}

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

// Reports one searched video in every output; returns the failures to count.
int reportVideo(const Arguments& args, SearchOutputs& out, const SearchedVideo& v,
                const std::vector<ShardFilm>& films, nlohmann::json shardFrames = nullptr) {
  int failures = 0;
  SearchResult r;
  r.path = v.path;
  r.lengthMs = v.lengthMs;
  r.frames = v.frames;
  r.flatFrames = static_cast<int32_t>(std::count_if(v.matches.begin(), v.matches.end(),
                                                    [](const FrameMatch& m) { return m.flat; }));
  std::map<int, const ShardFilm*> byNumber;
  for (const ShardFilm& c : films) {
    byNumber[c.number] = &c;
    if (c.removed) continue;
    FilmResult f;
    f.number = c.number;
    f.title = c.title;
    f.path = c.path;
    f.lengthMs = c.lengthMs;
    f.matchedFrames = static_cast<uint32_t>(
        std::count_if(v.matches.begin(), v.matches.end(),
                      [&](const FrameMatch& m) { return m.film == c.number - 1; }));
    for (const MatchRange& m : v.ranges)
      if (m.film == c.number - 1) f.ranges.push_back(m);
    f.sharePercent = r.frames > 0 ? f.matchedFrames * 100.0 / r.frames : 0.0;
    r.films.push_back(std::move(f));
  }
  if (r.frames == 0) {
    console.error(shown(v.path) + ": no frame can be decoded from it");
    ++failures;
  } else if (!v.decodeError.empty()) {
    // The frames before the damage are searched and reported.
    console.error(shown(v.path) + ": searched up to " +
                  FormatPlayTime(static_cast<uint32_t>(v.reachedMs)) + " (" +
                  std::to_string(r.frames) + " frames) only: " + v.decodeError);
    ++failures;
  }
  if (out.csv.wanted()) {
    // Each frame as the matched ranges place it, with the engine's best
    // similarity for it and whether it was too flat to identify.
    for (size_t k = 0; k < v.records.size(); ++k) {
      const FrameRecord& fr = v.records[k];
      const FrameMatch m = k < v.matches.size() ? v.matches[k] : FrameMatch{};
      const auto c = byNumber.find(m.film + 1);
      const bool counted = m.film >= 0 && c != byNumber.end() && !c->second->removed;
      out.csv.text += csvField(v.path) + ',' + std::to_string(fr.sourceMs) + ',';
      if (counted)
        out.csv.text += std::to_string(m.film + 1) + ',' + csvField(c->second->title) + ',' +
                        std::to_string(m.filmMs);
      else
        out.csv.text += ",,";
      char tail[48];
      std::snprintf(tail, sizeof tail, ",%.6f,%d\n", fr.similarity, fr.flat ? 1 : 0);
      out.csv.text += tail;
    }
    if (!out.csv.flush()) ++failures;
  }
  if (args.json || out.result.wanted()) {
    nlohmann::json j = ToJson(r);
    if (!shardFrames.is_null()) j["shard_frames"] = std::move(shardFrames);
    out.searches.push_back(std::move(j));
  }
  if (!args.json) {
    if (!out.first) std::printf("\n");
    printSearch(r, args.ranges);
    std::fflush(stdout);
  }
  out.first = false;
  out.results.push_back(std::move(r));
  return failures;
}

// The JSON of the whole run on standard output (--json) and into --result,
// then the --frames and --report files. Returns the failures to count.
int finishOutputs(const Arguments& args, SearchOutputs& out, const std::string& dataPath,
                  const nlohmann::json& shard = nullptr) {
  int failures = 0;
  nlohmann::json whole = {{"data", dataPath}, {"searches", out.searches}};
  if (!shard.is_null()) whole["shard"] = shard;
  if (args.json) std::printf("%s\n", DumpJson(whole).c_str());
  if (stopSignal) return 0;  // unfinished outputs are dropped with their temporaries
  if (out.result.wanted() && !out.result.failed) {
    out.result.text = DumpJson(whole) + "\n";
    if (!out.result.commit()) ++failures;
  }
  if (out.csv.wanted() && !out.csv.failed && !out.csv.commit()) ++failures;
  if (out.report.wanted() && !out.report.failed) {
    out.report.text =
        HtmlReport(out.results, dataPath, VideoThumbnail, static_cast<int>(args.ranges));
    if (out.report.commit())
      console.note("Report: " + shown(args.reportFile));
    else
      ++failures;
  }
  return failures;
}

// A search task whose shard cannot be searched says so in its result, so
// that the merge names the shard rather than missing it.
int failedShardResult(const Index& index, const Arguments& args, const std::string& why) {
  console.error(why);
  ShardResult failed;
  failed.shard = static_cast<int>(index.task + 1);
  failed.shardPath = index.first;
  failed.known = ShardNumbers(index.collectionFirst);
  failed.error = why;
  SearchOutputs out(args);
  if (out.result.wanted() && !openOutputs(out, {})) return kFailed;
  finishOutputs(args, out, index.path, ShardJson(failed));
  return kFailed;
}

int commandSearch(Index& index, const Arguments& args, std::mutex& framesLock,
                  std::vector<FrameRecord>& frames) {
  int failures = 0;
  const std::vector<std::string> files = expandPaths(args.operands, failures);
  Worker& worker = *index.worker;
  // Several shards are searched side by side; one is searched by the worker.
  if (!reportDamagedShards(index)) ++failures;
  std::unique_ptr<ShardSearch> shards;
  size_t sound = 0;
  for (const Shard& s : index.collection.shards()) sound += s.ok() ? 1 : 0;
  std::string demoPath;
  if (sound > 1) {
    shards = std::make_unique<ShardSearch>();
    std::string error;
    if (!shards->load(index.collection, error)) {
      console.error(shown(index.path) + ": the index cannot be loaded: " + error);
      return kFailed;
    }
    if (args.fastDecode) {
      DecodeOptions decoding = SearchDecodeOptions();
      decoding.atLeast = cv::Size(kDisplayWidth, kDisplayHeight);
      shards->setDecodeOptions(decoding);
    }
    if (args.demo) console.note("avi2zeb: --demo records nothing while the index has shards");
  } else if (args.demo && !startDemo(worker, index, demoPath)) {
    return kFailed;
  }
  Precious precious = {{index.first, "the index's data file"},
                       {LockPathFor(index.first), "the index's lock file"}};
  for (const Shard& s : index.collection.shards())
    precious.push_back({s.path, "a shard of the index"});
  if (!demoPath.empty()) precious.push_back({demoPath, "the demo video"});
  for (const std::string& file : files) precious.push_back({file, "a searched video"});
  SearchOutputs out(args);
  if (!openOutputs(out, precious)) return kFailed;
  const std::vector<ShardFilm> films = reportedFilms(index.collection);
  if (std::none_of(films.begin(), films.end(), [](const ShardFilm& f) { return !f.removed; }))
    console.note("avi2zeb: the index " + shown(index.path) + " holds no films");
  // A search of one shard also gives what a merge with the other shards'
  // results needs (see ShardResult.h).
  const bool oneShard = !shards && (args.json || out.result.wanted());
  ShardResult shard;
  if (oneShard) {
    ShardPlace place;
    if (!index.collection.shards().empty())
      ReadShardPlace(index.collection.shards()[0].table.sections, place);
    shard.shard = static_cast<int>(place.shard);
    shard.firstFilm = static_cast<int>(place.firstFilm);
    shard.shardPath = index.first;
    if (index.task >= 0 && shard.shard != index.task + 1)
      return failedShardResult(index, args,
                               shown(index.first) + ": it is shard " + std::to_string(shard.shard) +
                                   " of a collection, not shard " + std::to_string(index.task + 1));
    shard.known = ShardNumbers(index.task >= 0 ? index.collectionFirst
                                               : FirstShardPath(index.first, shard.shard));
    if (shard.known.empty()) shard.known = {shard.shard};
    shard.films = films;
  }

  size_t number = 0;
  for (const std::string& file : files) {
    if (stopSignal) break;
    ++number;
    const PathCheck check = CheckDataPath(file);
    ShardSearch::Result found;
    bool opened = check.ok && check.exists;
    if (opened && shards) {
      Progress progress(FileName(file), number, files.size());
      opened = shards->search(
          file, found, [&](int32_t at, int32_t length) { progress.show(at, length); },
          [] { return stopSignal != 0; });
    } else if (opened) {
      opened = worker.openSource(file);
    }
    if (!opened) {
      console.error(shown(file) + ": not searched: " +
                    (!check.ok       ? check.error
                     : !check.exists ? "no such file"
                                     : CannotOpen(shards ? found.error : worker.sourceError())));
      ++failures;
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(framesLock);
      frames.clear();
    }
    SearchedVideo v;
    v.path = file;
    nlohmann::json shardFrames;
    if (shards) {
      if (!found.completed) break;  // a video searched part-way is not reported
      v.lengthMs = found.lengthMs;
      v.frames = found.frames;
      v.decodeError = found.error;
      v.reachedMs = found.reachedMs;
      v.matches = std::move(found.matches.frames);
      v.ranges = std::move(found.matches.ranges);
      if (out.csv.wanted()) {
        for (size_t k = 0; k < v.matches.size(); ++k) {
          FrameRecord fr;
          fr.sourceMs = v.matches[k].sourceMs;
          fr.similarity = k < found.similarities.size() ? found.similarities[k] : 0.0;
          fr.flat = v.matches[k].flat;
          v.records.push_back(fr);
        }
      }
    } else {
      worker.withIndex([](FilmIndex& i) { i.beginSearch(); });
      auto run = worker.run(RunKind::Search);
      const RunResult runResult = waitForRun(worker, run, FileName(file), number, files.size());
      if (stopSignal && !runResult.completed) break;  // a video searched part-way is not reported
      v.lengthMs = worker.sourceLengthMs();
      v.frames = runResult.frames;
      v.decodeError = worker.sourceError();
      v.reachedMs = worker.sourcePositionMs();
      const int offset = static_cast<int>(index.place.firstFilm);
      ShardVideo raw;
      worker.withIndex([&](const FilmIndex& i) {
        v.matches = i.frameMatches();
        v.ranges = i.ranges();
        if (!oneShard) return;
        raw.frames = i.runFrames();
        raw.signatures = i.runSignatures();
        for (FrameMatch& m : raw.frames) {
          if (m.film < 0) continue;
          if (!shard.tracks.count(offset + m.film)) shard.tracks[offset + m.film] = i.track(m.film);
          m.film += offset;
        }
      });
      for (FrameMatch& m : v.matches)
        if (m.film >= 0) m.film += offset;
      for (MatchRange& m : v.ranges) m.film += offset;
      {
        std::lock_guard<std::mutex> guard(framesLock);
        v.records = frames;
      }
      if (oneShard) {
        raw.path = file;
        raw.lengthMs = v.lengthMs;
        raw.decodeError = v.decodeError;
        raw.reachedMs = v.reachedMs;
        shardFrames = ShardFramesJson(raw);
      }
    }
    failures += reportVideo(args, out, v, films, std::move(shardFrames));
  }
  failures += finishOutputs(args, out, index.path, oneShard ? ShardJson(shard) : nullptr);
  if (stopSignal) {
    keptWhenStopped = "the index is unchanged; " + std::to_string(out.results.size()) + " of " +
                      std::to_string(files.size()) + " videos searched to the end";
    if (out.csv.wanted() || out.report.wanted() || out.result.wanted())
      keptWhenStopped += "; no output file was written";
  }
  return failures ? kFailed : kOk;
}

// --------------------------------------------------------------- merge ---

int commandMerge(const Arguments& args) {
  std::vector<ShardResult> results;
  Precious precious;
  int failures = 0;
  for (const std::string& file : args.operands) {
    precious.push_back({file, "a result to merge"});
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ShardResult r;
    std::string error;
    if (!in.good() && !in.eof()) error = std::strerror(errno);
    if (!in.is_open()) error = std::string("it cannot be read: ") + std::strerror(errno);
    if (error.empty() && !ReadShardResult(text, r, error)) error = "not a shard's result: " + error;
    if (!error.empty()) {
      console.error(shown(file) + ": " + error);
      ++failures;
      continue;
    }
    results.push_back(std::move(r));
  }
  if (failures) {
    console.error("nothing merged: a shard's result is missing");
    return kFailed;
  }
  MergedResults merged;
  std::string error;
  if (!MergeShardResults(std::move(results), merged, error)) {
    console.error("nothing merged: " + shown(error));
    return kFailed;
  }
  for (const MergedVideo& m : merged.videos) precious.push_back({m.path, "a searched video"});
  SearchOutputs out(args);
  if (!openOutputs(out, precious)) return kFailed;
  for (MergedVideo& m : merged.videos) {
    SearchedVideo v;
    v.path = m.path;
    v.lengthMs = m.lengthMs;
    v.frames = m.frames;
    v.decodeError = m.decodeError;
    v.reachedMs = m.reachedMs;
    v.matches = std::move(m.matches.frames);
    v.ranges = std::move(m.matches.ranges);
    for (size_t k = 0; k < v.matches.size(); ++k) {
      FrameRecord fr;
      fr.sourceMs = v.matches[k].sourceMs;
      fr.similarity = k < m.similarities.size() ? m.similarities[k] : 0.0;
      fr.flat = v.matches[k].flat;
      v.records.push_back(fr);
    }
    failures += reportVideo(args, out, v, merged.films);
  }
  failures += finishOutputs(args, out, merged.data);
  return failures ? kFailed : kOk;
}

// ---------------------------------------------------------------- list ---

// What removed films left, for the note that suggests compact.
std::string healthNote(const IndexHealth& h) {
  std::string note;
  if (h.oldRows > 0)
    note = std::to_string(h.oldRows) +
           (h.oldRows == 1 ? " row of a removed film is" : " rows of removed films are") + " kept";
  if (h.deadBases > 0) {
    char share[64];
    std::snprintf(share, sizeof share, "%.1f %%",
                  h.bases > 0 ? h.deadBases * 100.0 / h.bases : 0.0);
    note += (note.empty() ? "" : " and ") + std::to_string(h.deadBases) + " associative bases (" +
            share + ") belong to no stored film";
  }
  return note;
}

int commandList(Index& index, const Arguments& args) {
  // The shards' tables only: no engine is built.
  const bool sound = reportDamagedShards(index);
  const std::vector<CollectionFilm>& films = index.collection.films();
  // The figures of the engine blocks' heads; of an empty memory without them.
  EngineStats engine = index.worker->withIndex([](const FilmIndex& i) { return i.engineStats(); });
  if (!index.collection.shards().empty()) {
    engine.totalLevels = engine.totalBases = 0;
    engine.curIndex = engine.wrRdCounter = 0;
  }
  for (const Shard& s : index.collection.shards()) {
    if (!s.ok() || !s.engine.valid) continue;
    engine.totalLevels = std::max<int>(engine.totalLevels, s.engine.deepestLevel);
    engine.totalBases += s.engine.bases;
    engine.curIndex += s.engine.curIndex;
    engine.wrRdCounter += s.engine.wrRdCounter;
  }
  const std::vector<Shard>& shards = index.collection.shards();
  // With -v the health of the index: each shard's engine loaded in turn.
  IndexHealth health;
  uint64_t fileBytes = 0, engineBytes = 0;
  bool suggest = false;
  if (args.verbose) {
    for (const Shard& s : shards) {
      if (!s.ok()) continue;
      fileBytes += s.bytes;
      engineBytes += static_cast<uint64_t>(s.table.header.packedSize());
      FilmIndex loaded;
      const ParsedDataFile file = readDataFile(s.path);
      if (file.status != DataFileStatus::Ok || loaded.restore(file) != DataFileStatus::Ok) continue;
      const IndexHealth h = loaded.health();
      health.bases += h.bases;
      health.clusters += h.clusters;
      health.deadBases += h.deadBases;
      health.freeSlots += h.freeSlots;
      health.oldRows += h.oldRows;
      suggest = suggest || CompactSuggested(h);
    }
    if (suggest)
      console.note("avi2zeb: note: " + healthNote(health) + "; avi2zeb compact gives them back");
  }
  if (args.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const CollectionFilm& f : films) {
      if (f.identity.removed) continue;
      list.push_back({{"number", f.number},
                      {"title", DisplayTitle(f.identity)},
                      {"path", f.identity.path},
                      {"size", f.identity.size},
                      {"length_ms", f.lengthMs},
                      {"length", FormatPlayTime(static_cast<uint32_t>(f.lengthMs))}});
    }
    nlohmann::json shardList = nlohmann::json::array();
    for (const Shard& s : shards)
      shardList.push_back({{"number", s.number},
                           {"path", s.number == 1 ? index.path : s.path},
                           {"films", s.count()},
                           {"bases", s.engine.bases},
                           {"bytes", s.bytes},
                           {"packed_bytes", s.ok() ? s.table.header.packedSize() : 0},
                           {"sound", s.ok()}});
    nlohmann::json out = {{"data", index.path},
                          {"films", list},
                          {"shards", shardList},
                          {"engine",
                           {{"base_key_width", engine.baseKeySize.width},
                            {"base_key_height", engine.baseKeySize.height},
                            {"levels", engine.totalLevels},
                            {"bases", engine.totalBases},
                            {"current_base_index", engine.curIndex},
                            {"wr_rd_counter", engine.wrRdCounter}}}};
    if (args.verbose)
      out["health"] = {{"bases", health.bases},
                       {"clusters", health.clusters},
                       {"engine_bytes", engineBytes},
                       {"file_bytes", fileBytes},
                       {"bases_of_no_film", health.deadBases},
                       {"free_numbers", health.freeSlots},
                       {"rows_of_removed_films", health.oldRows},
                       {"compact_suggested", suggest}};
    std::printf("%s\n", DumpJson(out).c_str());
    return sound ? kOk : kFailed;
  }
  int width = 20;
  size_t count = 0;
  for (const CollectionFilm& f : films)
    if (!f.identity.removed) {
      width = std::max(width, DisplayWidth(shown(DisplayTitle(f.identity))));
      ++count;
    }
  width = std::min(width, 48);
  if (count == 0) {
    // An index that cannot be read has been named as such, not as empty.
    if (sound) std::printf("No films are stored in %s.\n", inQuotes(index.path).c_str());
  } else {
    std::printf("%4s  %s  %10s  %s\n", "#", FitToWidth("Title", width).c_str(), "Length",
                "Added from");
    for (const CollectionFilm& f : films) {
      if (f.identity.removed) continue;
      std::printf("%4d  %s  %10s  %s\n", f.number,
                  FitToWidth(shown(DisplayTitle(f.identity)), width).c_str(),
                  FormatPlayTime(static_cast<uint32_t>(f.lengthMs)).c_str(),
                  f.identity.path.empty() ? "-" : shown(f.identity.path).c_str());
    }
    std::printf("\n%zu %s in %s", count, count == 1 ? "film" : "films",
                inQuotes(index.path).c_str());
    if (shards.size() > 1) std::printf(" (%zu shards)", shards.size());
    std::printf("\n");
  }
  if (args.verbose) {
    std::printf("\nBase key size ............. %ux%u\n",
                static_cast<unsigned>(engine.baseKeySize.width),
                static_cast<unsigned>(engine.baseKeySize.height));
    std::printf("Associative Levels ........ %u\n", static_cast<unsigned>(engine.totalLevels));
    std::printf("Associative bases ......... %d\n", engine.totalBases);
    std::printf("Current base index ........ %lld\n", static_cast<long long>(engine.curIndex));
    std::printf("Wr/Rd counter ............. %lld\n", static_cast<long long>(engine.wrRdCounter));
    std::printf("Clusters .................. %d\n", health.clusters);
    std::printf("Recognition data .......... %llu bytes\n",
                static_cast<unsigned long long>(engineBytes));
    std::printf("Data file ................. %llu bytes\n",
                static_cast<unsigned long long>(fileBytes));
    std::printf("Bases of no stored film ... %d (%.1f %%)\n", health.deadBases,
                health.bases > 0 ? health.deadBases * 100.0 / health.bases : 0.0);
    std::printf("Free film numbers ......... %d\n", health.freeSlots);
    if (shards.size() > 1)
      for (const Shard& s : shards)
        std::printf("Shard %d: %s, %d films, %d bases, %llu bytes%s\n", s.number,
                    inQuotes(s.path).c_str(), s.count(), s.engine.bases,
                    static_cast<unsigned long long>(s.bytes), s.ok() ? "" : " (damaged)");
  }
  return sound ? kOk : kFailed;
}

// -------------------------------------------------------------- remove ---

int commandRemove(Index& index, const Arguments& args) {
  if (!reportDamagedShards(index)) return kFailed;
  Worker& worker = *index.worker;
  // Every name must name a stored film before anything is removed.
  std::vector<int> numbers;
  for (const std::string& name : args.operands) {
    const int found = index.collection.find(name);
    if (!found) {
      console.error(inQuotes(name) + ": no such film in the index (see avi2zeb list)");
      return kFailed;
    }
    if (std::find(numbers.begin(), numbers.end(), found) == numbers.end()) numbers.push_back(found);
  }
  int removed = 0;
  for (const int number : numbers) {
    if (stopSignal) {
      keptWhenStopped = std::to_string(removed) + " of the " + std::to_string(numbers.size()) +
                        " films were removed";
      break;
    }
    const CollectionFilm c = *index.collection.film(number);
    const Shard& shard = index.collection.shards()[c.shard];
    if (shard.number != index.loaded && !openShard(index, shard.number, shard.firstFilm))
      return kFailed;
    const int film = c.film;
    worker.withIndex([&](FilmIndex& i) { i.removeFilm(film); });
    if (!saveIndex(index)) return kFailed;
    std::printf("Removed film %d %s.\n", number, inQuotes(DisplayTitle(c.identity)).c_str());
    ++removed;
  }
  const IndexHealth health = worker.withIndex([](const FilmIndex& i) { return i.health(); });
  if (CompactSuggested(health))
    console.note("avi2zeb: note: " + healthNote(health) + "; avi2zeb compact gives them back");
  return kOk;
}

// ------------------------------------------------------------- compact ---

int commandCompact(Index& index) {
  if (!reportDamagedShards(index)) return kFailed;
  const std::vector<Shard> shards = index.collection.shards();
  if (shards.empty()) {
    std::printf("No films are stored in %s.\n", inQuotes(index.path).c_str());
    return kOk;
  }
  for (const Shard& s : shards) {
    if (stopSignal) {
      keptWhenStopped = "the shards compacted so far are saved";
      break;
    }
    if (!openShard(index, s.number, s.firstFilm)) return kFailed;
    const CompactOutcome out = index.worker->withIndex([](FilmIndex& i) { return i.compact(); });
    const std::string name = s.number == 1 ? index.path : s.path;
    if (!out.rebuilt) {
      console.error(shown(name) +
                    ": the recognition data cannot be rebuilt; the file is left as it is");
      return kFailed;
    }
    const uint64_t before = s.bytes;
    if (!saveIndex(index)) return kFailed;
    struct stat st {};
    const uint64_t after = ::stat(index.resolved.c_str(), &st) == 0 ? st.st_size : 0;
    std::printf(
        "Compacted %s: %d %s of removed films cleaned; associative bases %d -> %d, "
        "clusters %d -> %d, %llu -> %llu bytes.\n",
        inQuotes(name).c_str(), out.rowsCleaned, out.rowsCleaned == 1 ? "row" : "rows",
        out.before.bases, out.after.bases, out.before.clusters, out.after.clusters,
        static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
  }
  return kOk;
}

// --------------------------------------------------------------- clear ---

int commandClear(Index& index, const Arguments& args) {
  int count = 0;
  for (const CollectionFilm& f : index.collection.films()) count += f.identity.removed ? 0 : 1;
  if (!args.yes) {
    if (!isatty(STDIN_FILENO)) {
      console.error("clear empties the index; give --yes to do it without a terminal");
      std::fprintf(stderr, "Try 'avi2zeb help clear' for more information.\n");
      return kUsage;
    }
    std::fprintf(stderr, "Remove all %d films from %s? [y/N] ", count,
                 inQuotes(index.path).c_str());
    std::fflush(stderr);
    char answer[16] = "";
    // Nothing is changed yet: a stop signal may end the question at once.
    catchStopSignals(false);
    const bool read = std::fgets(answer, sizeof answer, stdin) != nullptr;
    catchStopSignals(true);
    if (stopSignal) return kOk;
    if (!read || (answer[0] != 'y' && answer[0] != 'Y')) {
      std::fprintf(stderr, "Nothing was changed.\n");
      return kOk;
    }
  }
  // The last shards go first: a clear cut short leaves the first shards of
  // the collection, whole.
  const std::vector<Shard> shards = index.collection.shards();
  for (auto s = shards.rbegin(); s != shards.rend(); ++s) {
    if (s->number == 1) continue;
    if (::unlink(s->path.c_str()) != 0 && errno != ENOENT) {
      console.error(shown(s->path) + ": the shard cannot be removed: " + std::strerror(errno));
      return kFailed;
    }
  }
  index.resolved = index.first;
  index.place = ShardPlace{};
  index.worker->withIndex([](FilmIndex& i) { i.clear(); });
  if (!saveIndex(index)) return kFailed;
  std::printf("The index %s is empty.\n", inQuotes(index.path).c_str());
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (const auto usage = parse(argc, argv, args)) {
    std::fprintf(stderr, "avi2zeb: %s\n", usage->message.c_str());
    if (usage->command.empty())
      std::fprintf(stderr, "Try 'avi2zeb --help' for more information.\n");
    else
      std::fprintf(stderr, "Try 'avi2zeb help %s' for more information.\n", usage->command.c_str());
    return kUsage;
  }
  if (args.version) {
    const unsigned engine = zebGetVersion();
    std::printf("%s (zeb062 %u.%u.%u; %s)\n", kVersion, engine / 10000, engine / 100 % 100,
                engine % 100, kDataFileVersion);
    return kOk;
  }
  if (args.help || args.command == "help") {
    const std::string topic =
        args.command == "help" ? (args.operands.empty() ? "" : args.operands[0]) : args.command;
    const auto it = kCommandHelp.find(topic);
    std::fputs(it == kCommandHelp.end() ? kUsageText : it->second.c_str(), stdout);
    if (it != kCommandHelp.end())
      std::fputs("\nOptions of every command: avi2zeb --help\n", stdout);
    return kOk;
  }
  catchStopSignals(true);
  console.quiet = args.quiet;
  console.verbose = args.verbose;
  console.tty = isatty(STDERR_FILENO) != 0;
  // The decoder's own messages only with -v: a refused file gets one line.
  if (!args.verbose) {
    ::setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 1);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  }
  SetDecoderLibraryLog(args.verbose);
  if (args.command == "merge") return commandMerge(args);

  // A task's index: --task, else the batch engine's.
  long task = args.task;
  if (args.tasks > 0 || task >= 0) {
    std::string error;
    if (task < 0) task = TaskFromEnvironment(error);
    if (task == -1)
      error = "--tasks needs --task, or SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX set";
    else if (args.command == "add" && args.tasks == 0)
      error = "add --task needs --tasks, the number of tasks";
    else if (args.tasks > 0 && task >= args.tasks)
      error = "task " + std::to_string(task) + " is not one of the " + std::to_string(args.tasks) +
              " tasks (0 to " + std::to_string(args.tasks - 1) + ")";
    if (!error.empty()) {
      std::fprintf(stderr, "avi2zeb: %s\nTry 'avi2zeb help %s' for more information.\n",
                   error.c_str(), args.command.c_str());
      return kUsage;
    }
  }

  // The data file: as given, or the default one (whose folder a writer
  // makes; a reader creates nothing).
  const bool writes = args.command == "add" || args.command == "remove" ||
                      args.command == "clear" || args.command == "compact";
  Index index;
  std::error_code noFolder;
  if (args.dataFile) {
    index.path = *args.dataFile;
  } else {
    const std::string folder = DataFolderFor(DocumentsFolder());
    if (writes) fs::create_directories(folder, noFolder);
    index.path = JoinPath(folder, kDataFileName);
    if (!writes && !fs::exists(folder, noFolder)) index.resolved = index.path;
  }
  if (index.resolved.empty()) {
    const PathCheck check = CheckDataPath(index.path);
    if (!check.ok) {
      console.error(shown(index.path) + ": not a usable data file: " + check.error);
      return kFailed;
    }
    index.resolved = check.resolved;
    index.exists = check.exists;
  }
  index.first = index.resolved;
  if (task >= 0) {
    // A task works on its shard alone: a search reads it as the data file
    // (its films keep their numbers), an add writes it and only it.
    index.task = task;
    index.collectionFirst = index.first;
    const std::string shard = ShardPath(index.first, static_cast<int>(task) + 1);
    const PathCheck check = CheckDataPath(shard);
    if (!check.ok) {
      console.error(shown(shard) + ": not a usable data file: " + check.error);
      return kFailed;
    }
    if (args.command == "search") {
      index.first = index.resolved = check.resolved;
      index.exists = check.exists;
      if (!check.exists)
        return failedShardResult(
            index, args,
            shown(shard) + ": shard " + std::to_string(task + 1) + " of the index does not exist");
    } else {
      index.resolved = check.resolved;
      index.exists = check.exists;
    }
  }
  // A write-protected index is refused before any work, as editors do.
  if (writes && index.exists) {
    const std::string protection = WriteProtection(index.resolved);
    if (!protection.empty()) {
      console.error(shown(index.path) + ": the index cannot be changed: " + protection);
      return kFailed;
    }
  }

  index.lock = std::make_unique<DataLock>(index.resolved,
                                          writes ? DataLock::Role::Writer : DataLock::Role::Reader);
  if (!index.lock->ok()) {
    console.error(shown(index.path) + ": " + index.lock->error());
    return index.lock->busy() ? kBusy : kFailed;
  }
  if (!index.lock->ignored().empty())
    console.note("avi2zeb: note: the lock file " + shown(index.lock->lockPath()) +
                 " is not used: " + index.lock->ignored());
  if (writes) {
    RemoveStaleTemporaries(index.resolved);
    // And those of its shards, up to the one a killed add may have been
    // starting after the last. (Not by a task: the other shards are other
    // tasks', whose saves may be under way.)
    for (int number = 2; index.task < 0; ++number) {
      const std::string shard = ShardPath(index.resolved, number);
      RemoveStaleTemporaries(shard);
      struct stat st {};
      if (::lstat(shard.c_str(), &st) != 0) break;
    }
  }
  const std::string ownShard = index.resolved;  // the one file a task writes

  // The frames a search processes, handed over by the worker, and how far
  // an add got into its video.
  std::mutex framesLock;
  std::vector<FrameRecord> frames;
  Worker::Options options{true, {}};
  const bool keepFrames = !args.framesFile.empty();
  options.frameObserver = [&, keepFrames](const FrameRecord& r) {
    std::lock_guard<std::mutex> guard(framesLock);
    if (r.kind == RunKind::Add)
      addedUpToMs = std::max(addedUpToMs, r.sourceMs);
    else if (keepFrames)
      frames.push_back(r);
  };
  index.worker = std::make_unique<Worker>(options);
  if (args.fastDecode) {
    DecodeOptions decoding = SearchDecodeOptions();
    decoding.atLeast = cv::Size(kDisplayWidth, kDisplayHeight);
    index.worker->setDecodeOptions(decoding);
  }
  if (!index.worker->withIndex([](const FilmIndex& i) { return i.ready(); })) {
    console.error("the associative memory cannot be opened");
    return kFailed;
  }
  readCollection(index, index.task >= 0 && args.command == "search");
  // A write-protected shard is refused before any work as well.
  for (const Shard& s : index.collection.shards()) {
    const bool written = writes && (index.task < 0 || SameFile(s.path, ownShard));
    const std::string protection = written ? WriteProtection(s.path) : std::string();
    if (!protection.empty()) {
      console.error(shown(s.number == 1 ? index.path : s.path) +
                    ": the index cannot be changed: " + protection);
      return kFailed;
    }
  }
  // The worker holds the shard that is written to (the last), or the only
  // one searched; list and clear build no engine.
  const std::vector<Shard>& shards = index.collection.shards();
  std::vector<const Shard*> sound;
  for (const Shard& s : shards)
    if (s.ok()) sound.push_back(&s);
  if (args.command == "add" && index.task >= 0) {
    if (!reportDamagedShards(index) || !openTaskShard(index)) return kFailed;
  } else if (args.command == "add") {
    if (!reportDamagedShards(index)) return kFailed;
    if (!shards.empty() && !openShard(index, shards.back().number, shards.back().firstFilm))
      return kFailed;
  } else if (args.command == "search" && sound.empty() && !shards.empty()) {
    if (index.task >= 0)
      return failedShardResult(index, args,
                               shown(shards[0].path) + ": the index cannot be loaded: " +
                                   describe(shards[0].table) + " (the file is left as it is)");
    reportDamagedShards(index);
    return kFailed;
  } else if (args.command == "search" && sound.size() == 1) {
    if (!openShard(index, sound[0]->number, sound[0]->firstFilm)) return kFailed;
  }
  if (writes) KeepLoadedFilms(*index.worker);

  int status = kOk;
  if (stopSignal) {
    // Stopped while the index was loaded: nothing is done.
  } else if (args.command == "add")
    status = commandAdd(index, args, framesLock);
  else if (args.command == "search")
    status = commandSearch(index, args, framesLock, frames);
  else if (args.command == "list")
    status = commandList(index, args);
  else if (args.command == "remove")
    status = commandRemove(index, args);
  else if (args.command == "clear")
    status = commandClear(index, args);
  else if (args.command == "compact")
    status = commandCompact(index);
  std::fflush(stdout);
  if (std::ferror(stdout)) {
    console.error("standard output cannot be written");
    status = kFailed;
  }
  index.worker.reset();  // also finishes a demo video
  if (stopSignal) {
    console.error(std::string("stopped by ") + signalName(stopSignal) + ": " + keptWhenStopped);
    return 128 + stopSignal;
  }
  return status;
}
