// avi2zeb: indexes videos with the zeb062 associative memory and searches
// videos for the stored films.
//
//   avi2zeb [options] add PATH...      add videos, or every video in folders
//   avi2zeb [options] search PATH...   search videos for the stored films
//   avi2zeb [options] list             the stored films
//   avi2zeb [options] remove FILM...   remove films (by number or title)
//   avi2zeb [options] clear            empty the index
//
// Exit status: 0 done, 1 wrong command line, 2 a video, the data file or an
// output file could not be read or written (the others of a batch are still
// done), 3 another avi2zeb is changing the same index.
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

#include "DataHeader.h"
#include "DataLock.h"
#include "FilmIdentity.h"
#include "FilmIndex.h"
#include "MatchRanges.h"
#include "Paths.h"
#include "PlayTime.h"
#include "SafeFile.h"
#include "SearchReport.h"
#include "Worker.h"

using namespace avi2zeb;
namespace fs = std::filesystem;

namespace {

// The program's version; --version adds the version of the zeb062 library it runs with.
constexpr const char* kVersion = "avi2zeb 1.0";
constexpr const char* kDataFileVersion = "data file AVI2ZEB-v0.1, sections 1";

enum Exit { kOk = 0, kUsage = 1, kFailed = 2, kBusy = 3 };

// ---------------------------------------------------------------- help ---

const char* kUsageText =
    "Usage: avi2zeb [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  add PATH...      add videos to the index; a folder adds every video in it\n"
    "  search PATH...   search videos (or folders of videos) for the stored films\n"
    "  list             the stored films\n"
    "  remove FILM...   remove stored films, by number or title\n"
    "  clear            empty the index (asks first on a terminal)\n"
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
     "sub-folders, in name order. A video whose pictures are already stored\n"
     "(also renamed, re-encoded or in another container) is not added again;\n"
     "a video with the title of another stored film is stored under a title\n"
     "made unique. The index is saved after every video, so an interruption\n"
     "loses at most the video in progress. A video that yields no frames or\n"
     "stops decoding part-way is refused and the others go on; the exit status\n"
     "is then 2.\n"
     "\n"
     "      --demo         record the processed pictures into demo.avi beside\n"
     "                     the data file\n"
     "      --fast-decode  decode at the codec's reduced resolution where the\n"
     "                     picture stays at least 320x240 (MPEG-4 part 2, MJPEG\n"
     "                     of 640x480 and more): faster, but the pictures are\n"
     "                     smoother and the results differ a little\n"},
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
     "      --json         the results as JSON on standard output\n"
     "      --fast-decode  decode at the codec's reduced resolution, as for add\n"},
    {"list",
     "Usage: avi2zeb [OPTIONS] list\n"
     "\n"
     "Lists the stored films: number, title, length and the file each was added\n"
     "from; with -v also the engine's figures. --json prints them as JSON.\n"},
    {"remove",
     "Usage: avi2zeb [OPTIONS] remove FILM...\n"
     "\n"
     "Removes stored films, each named by its number or its title as `list`\n"
     "shows them. The other films keep their numbers.\n"},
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
  long ranges = 10;
  std::string framesFile, reportFile;
  bool help = false, version = false;
  std::string command;
  std::vector<std::string> operands;
};

struct UsageError {
  std::string message;
  std::string command;  // whose help to point at
};

std::optional<UsageError> parse(int argc, char** argv, Arguments& a) {
  enum { kJson = 256, kVersionOption, kFrames, kReport, kRanges, kDemo, kFastDecode };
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
  if (c == "remove" && a.operands.empty()) return UsageError{"remove needs a film", c};
  if ((c == "list" || c == "clear") && !a.operands.empty())
    return UsageError{c + " takes no arguments", c};
  if ((!a.framesFile.empty() || !a.reportFile.empty()) && c != "search")
    return UsageError{
        std::string(a.framesFile.empty() ? "--report" : "--frames") + " goes with search", c};
  if (a.json && c != "search" && c != "list")
    return UsageError{"--json goes with search or list", c};
  if (a.yes && c != "clear") return UsageError{"--yes goes with clear", c};
  if (a.demo && c != "add" && c != "search") return UsageError{"--demo goes with add or search", c};
  if (a.fastDecode && c != "add" && c != "search")
    return UsageError{"--fast-decode goes with add or search", c};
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
    std::sort(found.begin(), found.end());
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

// The title shown for a film: its unique title with the extension of the file
// it was added from.
std::string displayTitle(const FilmIdentity& id) { return id.title + extensionOf(id.path); }

// --------------------------------------------------------------- index ---

struct Index {
  std::string path;      // as given
  std::string resolved;  // the file that is read and replaced
  bool exists = false;
  std::unique_ptr<DataLock> lock;
  std::unique_ptr<Worker> worker;
};

// Loads the index into the worker; false (with the message shown) when it
// cannot be read.
bool loadIndex(Index& index) {
  if (!index.exists) return true;
  ParsedDataFile file;
  {
    DataLock::FileHold hold(*index.lock, false);
    file = readDataFile(index.resolved);
  }
  DataFileStatus status = file.status;
  if (status == DataFileStatus::Ok)
    status = index.worker->withIndex([&](FilmIndex& i) { return i.restore(file); });
  if (status != DataFileStatus::Ok) {
    console.error(shown(index.path) + ": the index cannot be loaded: " +
                  (status == file.status ? describe(file) : describe(status)) +
                  " (the file is left as it is)");
    return false;
  }
  return true;
}

bool saveIndex(Index& index) {
  DataHeader header;
  std::vector<uint8_t> packed;
  DataSections sections;
  const bool packedOk =
      index.worker->withIndex([&](FilmIndex& i) { return i.pack(header, packed, &sections); });
  std::string error = "the recognition data cannot be packed";
  bool written = false;
  if (packedOk) {
    DataLock::FileHold hold(*index.lock, true);
    written = writeDataFile(index.resolved, header, packed, sections, &error);
  }
  if (!written) console.error(shown(index.path) + ": the index cannot be saved: " + error);
  index.exists = index.exists || written;
  return written;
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

// ------------------------------------------------------------ progress ---

// Waits for a run, showing its progress: on a terminal one line redrawn with
// percentage, times and an estimate of the time left; otherwise a plain line
// every ten seconds.
RunResult waitForRun(Worker& worker, std::future<RunResult>& run, const std::string& what,
                     size_t number, size_t total) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto lastLine = start;
  const int32_t length = worker.sourceLengthMs();
  const std::string counter =
      total > 1 ? "[" + std::to_string(number) + "/" + std::to_string(total) + "] " : "";
  while (run.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (console.quiet) continue;
    const auto now = Clock::now();
    const int32_t at = std::min(worker.sourcePositionMs(), length);
    const double done = length > 0 ? static_cast<double>(at) / length : 0.0;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    std::string eta = "--:--";
    if (done > 0.02)
      eta = FormatPlayTime(static_cast<uint32_t>(elapsed * (1.0 - done) / done * 1000.0));
    char line[512];
    std::snprintf(line, sizeof line, "%s%s %s %3.0f%%  %s / %s  ETA %s", counter.c_str(),
                  what.c_str(), "", done * 100.0, FormatPlayTime(at).c_str(),
                  FormatPlayTime(length).c_str(), eta.c_str());
    if (console.tty) {
      std::fprintf(stderr, "\r\033[K%s", line);
      console.progressShown = true;
    } else if (now - lastLine >= std::chrono::seconds(10)) {
      lastLine = now;
      std::fprintf(stderr, "%s\n", line);
    }
  }
  console.clearProgress();
  const RunResult result = run.get();
  worker.acknowledgeFinish();
  return result;
}

// ----------------------------------------------------------------- add ---

// A title for a new film that no stored film has: the file's title, else
// that title with " (2)", " (3)"...; also unique in its first 63 bytes, the
// part the film table keeps.
std::string uniqueTitle(const std::string& base, const std::vector<FilmIdentity>& ids,
                        const DataHeader& table) {
  auto taken = [&](const std::string& title) {
    const std::string kept = CutUtf8(title, kTitleSlotSize - 1);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i].removed) continue;
      if (ids[i].title == title || table.title(static_cast<int>(i)) == kept) return true;
    }
    return false;
  };
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    const std::string title = CutUtf8(base, kTitleSlotSize - 1 - suffix.size()) + suffix;
    if (!taken(title)) return title;
  }
}

int commandAdd(Index& index, const Arguments& args, std::mutex& framesLock) {
  int failures = 0;
  const std::vector<std::string> files = expandPaths(args.operands, failures);
  Worker& worker = *index.worker;
  if (args.demo) worker.setDemoVideo(JoinPath(FolderOf(index.resolved), kDemoFileName));
  size_t number = 0;
  for (const std::string& file : files) {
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
    const auto [ids, table] = worker.withIndex(
        [](const FilmIndex& i) { return std::make_pair(Identities(i), i.table()); });
    int stored = -1;
    for (size_t i = 0; i < ids.size() && stored < 0; ++i)
      if (!ids[i].removed && SameContent(ids[i].fingerprint, fingerprint))
        stored = static_cast<int>(i);
    if (stored >= 0) {
      console.note("Already stored: " + inQuotes(name) + " is film " + std::to_string(stored + 1) +
                   " " + inQuotes(displayTitle(ids[stored])) +
                   (ids[stored].path.empty() ? "" : " (from " + shown(ids[stored].path) + ")"));
      continue;
    }
    if (!worker.openSource(file)) {
      refuse(CannotOpen(worker.sourceError()));
      continue;
    }
    std::string base = FileTitle(file);
    if (base.empty()) base = name;
    FilmIdentity identity;
    identity.path = absolutePath(file);
    std::error_code ec;
    identity.size = fs::file_size(check.resolved, ec);
    identity.title = uniqueTitle(base, ids, table);
    identity.fingerprint = fingerprint;
    const int32_t length = worker.sourceLengthMs();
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
      worker.withIndex([](FilmIndex& i) { i.clear(); });
      if (!loadIndex(index)) return kFailed;
      continue;
    }
    const int film = worker.withIndex([&](FilmIndex& i) {
      const int f = i.currentFilm() - 1;
      StoreIdentity(i, f, identity);
      return f;
    });
    if (!saveIndex(index)) return kFailed;
    const int bases =
        worker.withIndex([](const FilmIndex& i) { return i.engineStats().totalBases; });
    std::printf("Added %s as film %d %s: %d frames, %d associative bases in the index.\n",
                inQuotes(name).c_str(), film + 1, inQuotes(displayTitle(identity)).c_str(),
                result.frames, bases);
    std::fflush(stdout);
  }
  return failures ? kFailed : kOk;
}

// -------------------------------------------------------------- search ---

// Refuses an output file that would destroy something: a searched video, or
// an existing file that is not of the expected kind.
bool outputAllowed(const std::string& path, const std::string& extension,
                   const std::vector<std::string>& searched, const std::string& option) {
  struct stat out {};
  if (::stat(path.c_str(), &out) != 0) return true;
  for (const std::string& video : searched) {
    struct stat v {};
    if (::stat(video.c_str(), &v) == 0 && v.st_dev == out.st_dev && v.st_ino == out.st_ino) {
      console.error(option + " " + shown(path) + " is a searched video; it is not overwritten");
      return false;
    }
  }
  std::string ext = extensionOf(path);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (!S_ISREG(out.st_mode) || ext != extension) {
    console.error(option + " " + shown(path) + " exists and is not a " + extension +
                  " file; it is not overwritten");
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

int commandSearch(Index& index, const Arguments& args, std::mutex& framesLock,
                  std::vector<FrameRecord>& frames) {
  int failures = 0;
  const std::vector<std::string> files = expandPaths(args.operands, failures);
  if (!args.framesFile.empty() && !outputAllowed(args.framesFile, ".csv", files, "--frames"))
    return kFailed;
  if (!args.reportFile.empty() && !outputAllowed(args.reportFile, ".html", files, "--report"))
    return kFailed;
  std::ofstream csv;
  if (!args.framesFile.empty()) {
    csv.open(args.framesFile, std::ios::binary | std::ios::trunc);
    if (!csv) {
      console.error("--frames " + shown(args.framesFile) +
                    " cannot be written: " + std::strerror(errno));
      return kFailed;
    }
    csv << "source,source_ms,film,title,film_ms,similarity,flat\n";
  }
  Worker& worker = *index.worker;
  if (args.demo) worker.setDemoVideo(JoinPath(FolderOf(index.resolved), kDemoFileName));
  const std::vector<FilmIdentity> ids =
      worker.withIndex([](const FilmIndex& i) { return Identities(i); });
  if (ids.empty()) console.note("avi2zeb: the index " + shown(index.path) + " holds no films");

  std::vector<SearchResult> results;
  nlohmann::json searches = nlohmann::json::array();
  size_t number = 0;
  bool first = true;
  for (const std::string& file : files) {
    ++number;
    const PathCheck check = CheckDataPath(file);
    if (!check.ok || !check.exists || !worker.openSource(file)) {
      console.error(shown(file) + ": not searched: " +
                    (!check.ok       ? check.error
                     : !check.exists ? "no such file"
                                     : CannotOpen(worker.sourceError())));
      ++failures;
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(framesLock);
      frames.clear();
    }
    worker.withIndex([](FilmIndex& i) { i.beginSearch(); });
    auto run = worker.run(RunKind::Search);
    const RunResult runResult = waitForRun(worker, run, FileName(file), number, files.size());
    SearchResult r;
    r.path = file;
    r.lengthMs = worker.sourceLengthMs();
    r.frames = runResult.frames;
    const auto [stats, table, ranges, matches] = worker.withIndex([](const FilmIndex& i) {
      return std::make_tuple(i.stats(), i.table(), i.ranges(), i.frameMatches());
    });
    r.flatFrames = static_cast<int32_t>(
        std::count_if(matches.begin(), matches.end(), [](const FrameMatch& m) { return m.flat; }));
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i].removed) continue;
      FilmResult f;
      f.number = static_cast<int>(i) + 1;
      f.title = displayTitle(ids[i]);
      f.path = ids[i].path;
      f.lengthMs = table.length(static_cast<int>(i));
      if (i < stats.size()) f.matchedFrames = stats[i].matchedFrames;
      for (const MatchRange& m : ranges)
        if (m.film == static_cast<int>(i)) f.ranges.push_back(m);
      f.sharePercent = r.frames > 0 ? f.matchedFrames * 100.0 / r.frames : 0.0;
      r.films.push_back(std::move(f));
    }
    const std::string decodeError = worker.sourceError();
    if (r.frames == 0) {
      console.error(shown(file) + ": no frame can be decoded from it");
      ++failures;
    } else if (!decodeError.empty()) {
      // The frames before the damage are searched and reported.
      console.error(shown(file) + ": searched up to " +
                    FormatPlayTime(static_cast<uint32_t>(worker.sourcePositionMs())) + " (" +
                    std::to_string(r.frames) + " frames) only: " + decodeError);
      ++failures;
    }
    if (csv.is_open()) {
      // Each frame as the matched ranges place it, with the engine's best
      // similarity for it and whether it was too flat to identify.
      std::lock_guard<std::mutex> guard(framesLock);
      for (size_t k = 0; k < frames.size(); ++k) {
        const FrameRecord& fr = frames[k];
        const FrameMatch m = k < matches.size() ? matches[k] : FrameMatch{};
        const bool counted =
            m.film >= 0 && m.film < static_cast<int>(ids.size()) && !ids[m.film].removed;
        csv << csvField(file) << ',' << fr.sourceMs << ',';
        if (counted)
          csv << m.film + 1 << ',' << csvField(displayTitle(ids[m.film])) << ',' << m.filmMs;
        else
          csv << ",,";
        char tail[48];
        std::snprintf(tail, sizeof tail, ",%.6f,%d\n", fr.similarity, fr.flat ? 1 : 0);
        csv << tail;
      }
    }
    if (args.json) {
      searches.push_back(ToJson(r));
    } else {
      if (!first) std::printf("\n");
      printSearch(r, args.ranges);
      std::fflush(stdout);
    }
    first = false;
    results.push_back(std::move(r));
  }
  if (args.json)
    std::printf("%s\n", DumpJson({{"data", index.path}, {"searches", searches}}).c_str());
  if (csv.is_open()) {
    csv.close();
    if (!csv) {
      console.error("--frames " + shown(args.framesFile) + " cannot be written");
      ++failures;
    }
  }
  if (!args.reportFile.empty()) {
    const std::string page =
        HtmlReport(results, index.path, VideoThumbnail, static_cast<int>(args.ranges));
    std::ofstream out(args.reportFile, std::ios::binary | std::ios::trunc);
    out << page;
    out.close();
    if (!out) {
      console.error("--report " + shown(args.reportFile) + " cannot be written");
      ++failures;
    } else {
      console.note("Report: " + shown(args.reportFile));
    }
  }
  return failures ? kFailed : kOk;
}

// ---------------------------------------------------------------- list ---

int commandList(Index& index, const Arguments& args) {
  const auto [ids, table, engine] = index.worker->withIndex([](const FilmIndex& i) {
    return std::make_tuple(Identities(i), i.table(), i.engineStats());
  });
  if (args.json) {
    nlohmann::json films = nlohmann::json::array();
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i].removed) continue;
      films.push_back({{"number", i + 1},
                       {"title", displayTitle(ids[i])},
                       {"path", ids[i].path},
                       {"size", ids[i].size},
                       {"length_ms", table.length(static_cast<int>(i))},
                       {"length", FormatPlayTime(table.length(static_cast<int>(i)))}});
    }
    const nlohmann::json out = {{"data", index.path},
                                {"films", films},
                                {"engine",
                                 {{"base_key_width", engine.baseKeySize.width},
                                  {"base_key_height", engine.baseKeySize.height},
                                  {"levels", engine.totalLevels},
                                  {"bases", engine.totalBases},
                                  {"current_base_index", engine.curIndex},
                                  {"wr_rd_counter", engine.wrRdCounter}}}};
    std::printf("%s\n", DumpJson(out).c_str());
    return kOk;
  }
  int width = 20;
  size_t count = 0;
  for (const FilmIdentity& id : ids)
    if (!id.removed) {
      width = std::max(width, DisplayWidth(shown(displayTitle(id))));
      ++count;
    }
  width = std::min(width, 48);
  if (count == 0) {
    std::printf("No films are stored in %s.\n", inQuotes(index.path).c_str());
  } else {
    std::printf("%4s  %s  %10s  %s\n", "#", FitToWidth("Title", width).c_str(), "Length",
                "Added from");
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i].removed) continue;
      std::printf("%4zu  %s  %10s  %s\n", i + 1,
                  FitToWidth(shown(displayTitle(ids[i])), width).c_str(),
                  FormatPlayTime(table.length(static_cast<int>(i))).c_str(),
                  ids[i].path.empty() ? "-" : shown(ids[i].path).c_str());
    }
    std::printf("\n%zu %s in %s\n", count, count == 1 ? "film" : "films",
                inQuotes(index.path).c_str());
  }
  if (args.verbose) {
    std::printf("\nBase key size ............. %ux%u\n",
                static_cast<unsigned>(engine.baseKeySize.width),
                static_cast<unsigned>(engine.baseKeySize.height));
    std::printf("Associative Levels ........ %u\n", static_cast<unsigned>(engine.totalLevels));
    std::printf("Associative bases ......... %d\n", engine.totalBases);
    std::printf("Current base index ........ %lld\n", static_cast<long long>(engine.curIndex));
    std::printf("Wr/Rd counter ............. %lld\n", static_cast<long long>(engine.wrRdCounter));
  }
  return kOk;
}

// -------------------------------------------------------------- remove ---

int commandRemove(Index& index, const Arguments& args) {
  Worker& worker = *index.worker;
  const std::vector<FilmIdentity> ids =
      worker.withIndex([](const FilmIndex& i) { return Identities(i); });
  // Every name must name a stored film before anything is removed.
  std::vector<int> films;
  for (const std::string& name : args.operands) {
    int found = -1;
    char* end = nullptr;
    const long number = std::strtol(name.c_str(), &end, 10);
    if (!name.empty() && *end == '\0' && number >= 1 && number <= static_cast<long>(ids.size()) &&
        !ids[number - 1].removed)
      found = static_cast<int>(number - 1);
    for (size_t i = 0; i < ids.size() && found < 0; ++i)
      if (!ids[i].removed && (ids[i].title == name || displayTitle(ids[i]) == name))
        found = static_cast<int>(i);
    if (found < 0) {
      console.error(inQuotes(name) + ": no such film in the index (see avi2zeb list)");
      return kFailed;
    }
    if (std::find(films.begin(), films.end(), found) == films.end()) films.push_back(found);
  }
  for (const int film : films) {
    int kept = 0;
    worker.withIndex([&](FilmIndex& i) {
      RemoveFilmKeys(i, film, &kept);
      FilmIdentity id = Identities(i)[static_cast<size_t>(film)];
      id.removed = true;
      StoreIdentity(i, film, id);
      i.sections().eraseFilm(static_cast<uint32_t>(film));
      StoreIdentity(i, film, id);
      // Readers of the film table alone (the dialog) see it for what it is,
      // and its title is free for a new film.
      i.renameFilm(film, CutUtf8("(removed) " + i.table().title(film), kTitleSlotSize - 1));
    });
    if (!saveIndex(index)) return kFailed;
    std::printf("Removed film %d %s.\n", film + 1, inQuotes(displayTitle(ids[film])).c_str());
    if (kept > 0 && args.verbose)
      console.note("(" + std::to_string(kept) +
                   " of its key images share their branch with other films and stay, unused)");
  }
  return kOk;
}

// --------------------------------------------------------------- clear ---

int commandClear(Index& index, const Arguments& args) {
  const int count = index.worker->withIndex([](const FilmIndex& i) {
    int n = 0;
    for (const FilmIdentity& id : Identities(i)) n += id.removed ? 0 : 1;
    return n;
  });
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
    if (!std::fgets(answer, sizeof answer, stdin) || (answer[0] != 'y' && answer[0] != 'Y')) {
      std::fprintf(stderr, "Nothing was changed.\n");
      return kOk;
    }
  }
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
  console.quiet = args.quiet;
  console.verbose = args.verbose;
  console.tty = isatty(STDERR_FILENO) != 0;
  // The decoder's own messages only with -v: a refused file gets one line.
  if (!args.verbose) {
    ::setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 1);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  }
  SetDecoderLibraryLog(args.verbose);

  // The data file: as given, or the default one (whose folder is made).
  Index index;
  if (args.dataFile) {
    index.path = *args.dataFile;
  } else {
    const std::string folder = DataFolderFor(DocumentsFolder());
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    index.path = JoinPath(folder, kDataFileName);
  }
  const PathCheck check = CheckDataPath(index.path);
  if (!check.ok) {
    console.error(shown(index.path) + ": not a usable data file: " + check.error);
    return kFailed;
  }
  index.resolved = check.resolved;
  index.exists = check.exists;

  const bool writes = args.command == "add" || args.command == "remove" || args.command == "clear";
  index.lock = std::make_unique<DataLock>(index.resolved,
                                          writes ? DataLock::Role::Writer : DataLock::Role::Reader);
  if (!index.lock->ok()) {
    console.error(shown(index.path) + ": " + index.lock->error());
    return index.lock->busy() ? kBusy : kFailed;
  }
  if (writes) RemoveStaleTemporaries(index.resolved);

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
  if (!loadIndex(index)) return kFailed;
  if (writes) KeepLoadedFilms(*index.worker);

  int status = kOk;
  if (args.command == "add")
    status = commandAdd(index, args, framesLock);
  else if (args.command == "search")
    status = commandSearch(index, args, framesLock, frames);
  else if (args.command == "list")
    status = commandList(index, args);
  else if (args.command == "remove")
    status = commandRemove(index, args);
  else if (args.command == "clear")
    status = commandClear(index, args);
  std::fflush(stdout);
  if (std::ferror(stdout)) {
    console.error("standard output cannot be written");
    status = kFailed;
  }
  index.worker.reset();
  return status;
}
