// avi2zeb: indexes videos with the zeb062 associative memory and searches
// videos for the stored films.
//
//   avi2zeb [options] add PATH...      add videos, or every video in folders
//   avi2zeb [options] search PATH...   search videos for the stored films
//   avi2zeb [options] list             the stored films
//   avi2zeb [options] remove FILM...   remove films (by number, title or its start)
//   avi2zeb [options] compact          give back what removed films left
//   avi2zeb [options] clear            empty the index
//
//   avi2zeb [options] merge RESULT...  merge the results of searches of shards
//
// Exit status: 0 done, 1 wrong command line, 2 a video, the data file or an
// output file could not be read or written (the others of a batch are still
// done), 3 another avi2zeb is changing the same index, 4 add left out videos
// already stored, 5 a search or merge matched no film, 128 + N stopped by
// signal N (the films finished are kept).
//
// This file reads the command line and starts the command. Each command has
// a file of its own (AddCommand.cpp ...); they share the index and its shards
// (Index), the terminal (Console) and the outputs of search and merge
// (SearchOutputs, with SearchReport's text, JSON and HTML).
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <opencv2/core/utils/logger.hpp>
#include <optional>
#include <string>

#include "Arguments.h"
#include "Commands.h"
#include "Console.h"
#include "Index.h"
#include "Paths.h"
#include "Tasks.h"
#include "VideoDecoder.h"
#include "VideoSource.h"

using namespace avi2zeb;
using namespace avi2zeb::cli;

namespace {

// The program's version; --version adds the version of the zeb062 library it runs with.
constexpr const char* kVersion = "avi2zeb 1.0";
// Printed verbatim by --version after the zeb062 version.
constexpr const char* kDataFileVersion = "data file AVI2ZEB-v0.1, sections 1";

// ---------------------------------------------------------------- help ---

const char* kUsageText =
    "Usage: avi2zeb [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  add PATH...      add videos to the index; a folder adds every video in it\n"
    "  search PATH...   search videos (or folders of videos) for the stored films\n"
    "  list             the stored films\n"
    "  remove FILM...   remove stored films, by number or (the start of a) title\n"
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
    "Put -- before file names that begin with '-'.\n"
    "\n"
    "Exit status: 0 done; 1 wrong command line; 2 a video, the data file or an\n"
    "output could not be read or written; 3 another avi2zeb is changing the\n"
    "index; 4 add left out videos already stored; 5 search or merge went well\n"
    "but no stored film matches any of the videos; 128+N stopped by signal N.\n";

// Besides each command's help text, the keys are the set of known commands: parse refuses any
// other command or help topic, and main prints the general usage for a topic not found here.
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
     "The table lists the films that match, the largest share first (--all:\n"
     "every stored film, by number); the JSON always holds every film.\n"
     "The index is only read: many searches may run at once, also on an index\n"
     "in a read-only folder. A video whose decoding stops part-way is searched\n"
     "up to there and named on standard error; the exit status is then 2.\n"
     "When no stored film matches any of the videos the exit status is 5.\n"
     "Frames that match nothing are also tried mirrored left to right (one in\n"
     "16 of them, and every frame once a mirrored one matched); ranges found\n"
     "that way say \"mirrored\".\n"
     "Every range and film has a confidence from 0 to 1: how far the changes\n"
     "between frames agree with the film's, the film positions follow one\n"
     "rate (0.5-2x) and the range's frames were placed. Below 0.50 a range\n"
     "is a \"possible match\" (a film too, when all its ranges are): listed\n"
     "apart and not counted in the share; a search that finds only possible\n"
     "matches exits with 5.\n"
     "\n"
     "      --all          list every stored film, also those that do not match\n"
     "      --ranges=N     matched ranges shown per film (default 10, 0: all)\n"
     "      --no-mirror    try frames only as they are, not mirrored\n"
     "      --frames=FILE  write one CSV line per searched frame (source file,\n"
     "                     source ms, film, title, film ms, best similarity, 1 when\n"
     "                     the frame was skipped as flat, its range's confidence,\n"
     "                     1 when that is a possible match only); --frames -\n"
     "                     writes it to standard output, and the text goes to\n"
     "                     standard error\n"
     "      --report=FILE  write an HTML report: a summary, then per film a\n"
     "                     timeline of where it matches, the video and the film\n"
     "                     side by side, and thumbnails of the matched ranges\n"
     "                     whose times play both at that moment; --report -\n"
     "                     writes it to standard output, and the text goes to\n"
     "                     standard error\n"
     "      --json         the results as JSON on standard output, with every\n"
     "                     stored film; searching a single shard, with what\n"
     "                     avi2zeb merge needs\n"
     "      --result=FILE  the same JSON into FILE (.json), written whole or not\n"
     "                     at all; --result - writes it to standard output, and\n"
     "                     the text goes to standard error. Only one of --json,\n"
     "                     --frames -, --report - and --result - may be given\n"
     "      --task=I       search shard I+1 of the index alone, as task I of a\n"
     "                     batch engine (--tasks=N: as one of N tasks); without\n"
     "                     --task the index is taken from SLURM_ARRAY_TASK_ID or\n"
     "                     JOB_COMPLETION_INDEX. A shard that cannot be searched\n"
     "                     gives a result that says so, and exit status 2; a\n"
     "                     shard that matches nothing exits with 0, not 5\n"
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
     "When no stored film matches any of the videos the exit status is 5.\n"
     "\n"
     "      --all          list every stored film, also those that do not match\n"
     "      --ranges=N     matched ranges shown per film (default 10, 0: all)\n"
     "      --frames=FILE  one CSV line per searched frame, as for search (-:\n"
     "                     standard output)\n"
     "      --report=FILE  the HTML report, as for search (-: standard output)\n"
     "      --json         the merged results as JSON on standard output, with\n"
     "                     every stored film\n"},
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
     "shows them, or by the start of a title that no other title starts with\n"
     "(a name of digits only is a number or a whole title). Nothing is removed\n"
     "when a name matches no film, or the start of several titles: those are\n"
     "named. Their key images, their signature tracks and their rows go.\n"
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

struct UsageError {
  // Printed by main after "avi2zeb: ".
  std::string message;
  // Empty points at avi2zeb --help; a command name points at avi2zeb help COMMAND.
  std::string command;  // whose help to point at
};

// Fills `a` from the command line and checks which options go with which command; returns nothing
// on success, else the first rule broken. Options are read first, then the first remaining
// argument is the command and the rest are its operands. --help and --version end the checks
// early, so they work with any command line that parses.
std::optional<UsageError> parse(int argc, char** argv, Arguments& a) {
  enum {
    // Codes of long-only options start at 256, above any character getopt_long returns for a short
    // option, so the switch can tell them apart.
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
    kForce,
    kAll,
    kNoMirror
  };
  // "ranges" and "moments" both map to kRanges and set the same field.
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
      {"all", no_argument, nullptr, kAll},
      {"no-mirror", no_argument, nullptr, kNoMirror},
      {nullptr, 0, nullptr, 0},
  };
  // getopt_long then prints nothing itself and the messages come from the UsageError returned
  // below; resetting optind starts the scan at argv[1].
  opterr = 0;
  optind = 1;
  for (;;) {
    int index = 0;
    // The leading ':' makes a missing value return ':' rather than '?', so the two errors get
    // different messages.
    const int c = getopt_long(argc, argv, ":d:qvyh", kOptions, &index);
    // -1 once the options end: after the last argument or at --.
    if (c == -1) break;
    // The argument just consumed, naming the option in the messages for ':' and for unknown
    // options when optopt holds no character.
    const char* name = argv[optind - 1];
    switch (c) {
      case 'd':
        // Stored even when empty; an empty name is refused once the command is known.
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
      case kAll:
        a.all = true;
        break;
      case kNoMirror:
        a.noMirror = true;
        break;
      case kShardBudget:
        // ParseByteSize fills shardBudget; a size it refuses is a usage error that points at no
        // command's help.
        if (!ParseByteSize(optarg, a.shardBudget))
          return UsageError{
              "--shard-budget needs a size such as 512M or 4G, not '" + std::string(optarg) + "'",
              ""};
        break;
      case kTask:
      case kTasks: {
        // Both options share the parsing; --task 0 is a valid index but --tasks 0 is refused, so a
        // count is at least 1, and either value is at most 999999.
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
        // The value is stored before it is checked; an empty value, trailing characters, a
        // negative count or one out of range (errno set) is refused. 0 passes and, per the help,
        // shows all ranges.
        a.ranges = std::strtol(optarg, &end, 10);
        if (!*optarg || *end || a.ranges < 0 || errno)
          return UsageError{"--ranges needs a count, not '" + std::string(optarg) + "'", ""};
        break;
      }
      // A known option given without its required value, such as a trailing --data.
      case ':':
        return UsageError{std::string(name) + " needs a value", ""};
      // Anything else, '?' included: optopt names an unknown short option by its character,
      // otherwise the argument itself names it.
      default:
        return UsageError{
            "unknown option " +
                std::string(optopt ? "-" + std::string(1, static_cast<char>(optopt)) : name),
            ""};
    }
  }
  // getopt_long by default moves non-option arguments behind the options, so from optind on there
  // are only the command and its operands, wherever the options stood; everything after -- is an
  // operand.
  for (int i = optind; i < argc; ++i) {
    if (a.command.empty())
      a.command = argv[i];
    else
      a.operands.emplace_back(argv[i]);
  }
  // --help and --version skip every check below, so avi2zeb add --help prints add's help even
  // without a PATH.
  if (a.help || a.version) return std::nullopt;
  if (a.command.empty()) return UsageError{"no command given", ""};
  const std::string& c = a.command;
  if (c == "help") {
    // help takes no operand (the general usage) or exactly one name from kCommandHelp.
    if (a.operands.size() > 1 || (a.operands.size() == 1 && !kCommandHelp.count(a.operands[0])))
      return UsageError{"help takes one command name", ""};
    return std::nullopt;
  }
  // Any other word is refused here; each check that follows points at the command's help.
  if (!kCommandHelp.count(c)) return UsageError{"unknown command '" + c + "'", ""};
  // --data given with an empty value, such as --data=.
  if (a.dataFile && a.dataFile->empty()) return UsageError{"--data needs a file name", c};
  if ((c == "add" || c == "search") && a.operands.empty())
    return UsageError{c + " needs at least one video or folder", c};
  if (c == "merge" && a.operands.empty()) return UsageError{"merge needs at least one result", c};
  // a.task >= 0 and a.tasks > 0 are what mark these options as given; main checks their values
  // against each other.
  if ((a.task >= 0 || a.tasks > 0) && c != "add" && c != "search")
    return UsageError{std::string(a.task >= 0 ? "--task" : "--tasks") + " goes with add or search",
                      c};
  // --result writes search's JSON to a file or, with -, to standard output.
  if (!a.resultFile.empty() && c != "search") return UsageError{"--result goes with search", c};
  if (c == "remove" && a.operands.empty()) return UsageError{"remove needs a film", c};
  if ((c == "list" || c == "clear" || c == "compact") && !a.operands.empty())
    return UsageError{c + " takes no arguments", c};
  // When both are given, --frames is the one named.
  if ((!a.framesFile.empty() || !a.reportFile.empty()) && c != "search" && c != "merge")
    return UsageError{
        std::string(a.framesFile.empty() ? "--report" : "--frames") + " goes with search", c};
  // list and merge also print JSON; add, remove, compact and clear do not.
  if (a.json && c != "search" && c != "list" && c != "merge")
    return UsageError{"--json goes with search, list or merge", c};
  // Standard output takes one of them; the text then goes to standard error.
  std::vector<std::string> toStandardOutput;
  if (a.framesFile == "-") toStandardOutput.emplace_back("--frames -");
  if (a.reportFile == "-") toStandardOutput.emplace_back("--report -");
  if (a.resultFile == "-") toStandardOutput.emplace_back("--result -");
  if (a.json) toStandardOutput.emplace_back("--json");
  // Only the first two in the order frames, report, result, json are named: --json with --result -
  // gives "--result - and --json both write to standard output".
  if (toStandardOutput.size() > 1)
    return UsageError{
        toStandardOutput[0] + " and " + toStandardOutput[1] + " both write to standard output", c};
  // Each remaining rule ties an option to the commands that use it; the first rule broken is the
  // one reported.
  if (a.all && c != "search" && c != "merge")
    return UsageError{"--all goes with search or merge", c};
  if (a.yes && c != "clear") return UsageError{"--yes goes with clear", c};
  if (a.demo && c != "add" && c != "search") return UsageError{"--demo goes with add or search", c};
  if (a.fastDecode && c != "add" && c != "search")
    return UsageError{"--fast-decode goes with add or search", c};
  if (a.shardBudget && c != "add") return UsageError{"--shard-budget goes with add", c};
  if (a.force && c != "add") return UsageError{"--force goes with add", c};
  if (a.noMirror && c != "search") return UsageError{"--no-mirror goes with search", c};
  return std::nullopt;
}

}  // namespace

// Parses the command line, answers --version and help without opening anything, sets up output and
// signal handling, resolves a task index, opens the index and runs one command. The command's
// status is then replaced by kFailed on a standard output write error, or by 128 + N after a stop
// signal.
int main(int argc, char** argv) {
  Arguments args;
  // Usage errors print two lines on standard error and exit with kUsage before anything is opened.
  if (const auto usage = parse(argc, argv, args)) {
    std::fprintf(stderr, "avi2zeb: %s\n", usage->message.c_str());
    // A usage error tied to a command points at that command's help, any other at --help.
    if (usage->command.empty())
      std::fprintf(stderr, "Try 'avi2zeb --help' for more information.\n");
    else
      std::fprintf(stderr, "Try 'avi2zeb help %s' for more information.\n", usage->command.c_str());
    return kUsage;
  }
  if (args.version) {
    // The engine's version comes packed as one decimal number: 10203 prints as 1.2.3 (10203 /
    // 10000 = 1, 10203 / 100 % 100 = 2, 10203 % 100 = 3).
    const unsigned engine = zebGetVersion();
    std::printf("%s (zeb062 %u.%u.%u; %s)\n", kVersion, engine / 10000, engine / 100 % 100,
                engine % 100, kDataFileVersion);
    return kOk;
  }
  if (args.help || args.command == "help") {
    // The topic is help's operand, or the command given with --help; since --help skips the
    // command check, avi2zeb foo --help reaches here with the unknown topic foo and shows the
    // general usage.
    const std::string topic =
        args.command == "help" ? (args.operands.empty() ? "" : args.operands[0]) : args.command;
    const auto it = kCommandHelp.find(topic);
    // The general text goes to standard output as well, so every help can be piped; only a
    // command's help gets the trailer.
    std::fputs(it == kCommandHelp.end() ? kUsageText : it->second.c_str(), stdout);
    if (it != kCommandHelp.end())
      std::fputs("\nOptions of every command: avi2zeb --help\n", stdout);
    return kOk;
  }
  // From here on stopSignal is consulted: after the index opens and again before exit.
  catchStopSignals(true);
  // quiet and verbose go to the shared console from here; the usage and task errors above print
  // directly with fprintf.
  console.quiet = args.quiet;
  console.verbose = args.verbose;
  // Only standard error is tested: progress and notes go there, while standard output may be a
  // pipe or a file.
  console.tty = isatty(STDERR_FILENO) != 0;
  // The decoder's own messages only with -v: a refused file gets one line.
  if (!args.verbose) {
    ::setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 1);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  }
  // The decoder library's log follows -v both ways, while the two settings above are only changed
  // without -v.
  SetDecoderLibraryLog(args.verbose);
  // merge reads only result files and videos, so it runs before any task handling and without
  // opening an index.
  if (args.command == "merge") return commandMerge(args);

  // A task's index: --task, else the batch engine's.
  long task = args.task;
  // Without --task or --tasks, task stays below 0 when it is passed to openIndex.
  if (args.tasks > 0 || task >= 0) {
    std::string error;
    // Only when --tasks came without --task, since task >= 0 here means --task was given. A -2
    // keeps the error TaskFromEnvironment wrote: tasks is then above 0 and -2 is below it, so none
    // of the branches below applies.
    if (task < 0) task = TaskFromEnvironment(error);
    // Example: --tasks=4 with SLURM_ARRAY_TASK_ID=5 gives "task 5 is not one of the 4 tasks (0 to
    // 3)". search may take --task alone: with tasks 0 the range check is skipped.
    if (task == -1)
      error = "--tasks needs --task, or SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX set";
    else if (args.command == "add" && args.tasks == 0)
      error = "add --task needs --tasks, the number of tasks";
    else if (args.tasks > 0 && task >= args.tasks)
      error = "task " + std::to_string(task) + " is not one of the " + std::to_string(args.tasks) +
              " tasks (0 to " + std::to_string(args.tasks - 1) + ")";
    // Reported like a usage error, pointing at the command's help.
    if (!error.empty()) {
      std::fprintf(stderr, "avi2zeb: %s\nTry 'avi2zeb help %s' for more information.\n",
                   error.c_str(), args.command.c_str());
      return kUsage;
    }
  }

  // Filled by openIndex; the command functions and the worker reset below work on it.
  Index index;
  // openIndex returns a status when the run must end there; nothing means `index` is ready for the
  // command.
  if (const std::optional<int> status = openIndex(args, task, index)) return *status;
  int status = kOk;
  // status stays kOk here, but the stop check before returning still gives 128 + N.
  if (stopSignal) {
    // Stopped while the index was loaded: nothing is done.
  } else if (args.command == "add")
    status = commandAdd(index, args);
  else if (args.command == "search")
    status = commandSearch(index, args);
  else if (args.command == "list")
    status = commandList(index, args);
  else if (args.command == "remove")
    status = commandRemove(index, args);
  else if (args.command == "clear")
    status = commandClear(index, args);
  else if (args.command == "compact")
    status = commandCompact(index);
  // Flushed and tested here so that a failed write to standard output, such as on a full disk or a
  // closed pipe, replaces the command's status with kFailed.
  std::fflush(stdout);
  if (std::ferror(stdout)) {
    console.error("standard output cannot be written");
    status = kFailed;
  }
  // Runs on both the normal and the stopped path, before a stop is reported.
  index.worker.reset();  // also finishes a demo video
  if (stopSignal) {
    console.error(std::string("stopped by ") + signalName(stopSignal) + ": " + keptWhenStopped);
    // The shell's convention for a stop: SIGINT (2) gives 130. A stop outranks any status the
    // command set.
    return 128 + stopSignal;
  }
  // The command's status, or kFailed after a write error on standard output.
  return status;
}
