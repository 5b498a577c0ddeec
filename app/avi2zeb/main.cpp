// avi2zeb: indexes AVI videos with the zeb062 associative memory.
//
//   avi2zeb [options] add VIDEO...   add videos to the index
//   avi2zeb [options] search VIDEO   search a video for intersections
//   avi2zeb [options] list           stored films and index statistics
//   avi2zeb [options] clear          empty the index
//
// Exit status: 0 done, 1 wrong command line, 2 a video, the data file or an
// output file could not be read or written, or an add was refused, 3 another
// avi2zeb holds the same data folder.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IndexerCore.h"
#include "InstanceLock.h"
#include "Messages.h"
#include "Paths.h"
#include "PlayTime.h"

using namespace avi2zeb;

namespace {

enum Exit { kOk = 0, kUsage = 1, kFailed = 2, kRunning = 3 };

const char* kUsageText =
    "Usage: avi2zeb [options] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  add VIDEO...     add videos to the index (a title already stored is refused)\n"
    "  search VIDEO     search a video: the share of its frames that match each stored\n"
    "                   film (\"intersections\") and the matched moments\n"
    "  list             the stored films and the index's statistics\n"
    "  clear            empty the index\n"
    "\n"
    "Options:\n"
    "  --data FILE      the index's data file (default: AVI_2_ZEB/current.dat beside\n"
    "                   the documents folder)\n"
    "  --demo           record the processed pictures into demo.avi beside the data file\n"
    "  --moments N      matched moments shown per film (default 10, 0: all)\n"
    "  --frames FILE    search: write one CSV line per processed frame (source ms,\n"
    "                   film number, film title, film ms, best similarity, 1 when\n"
    "                   the frame was skipped as flat)\n"
    "  --json           search and list: print the results as JSON on standard output\n"
    "  -v, --verbose    also print the indexer's log\n"
    "  -h, --help       this text\n";

struct Arguments {
  std::string dataFile;
  bool demo = false;
  bool verbose = false;
  long moments = 10;
  std::string framesFile;
  bool json = false;
  std::string command;
  std::vector<std::string> operands;
};

bool parse(int argc, char** argv, Arguments& a, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" || arg == "--moments" || arg == "--frames") {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      const std::string value = argv[++i];
      if (arg == "--data") {
        a.dataFile = value;
      } else if (arg == "--frames") {
        a.framesFile = value;
      } else {
        char* end = nullptr;
        a.moments = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end || a.moments < 0) {
          error = "--moments needs a count";
          return false;
        }
      }
    } else if (arg == "--json") {
      a.json = true;
    } else if (arg == "--demo") {
      a.demo = true;
    } else if (arg == "-v" || arg == "--verbose") {
      a.verbose = true;
    } else if (arg == "-h" || arg == "--help") {
      a.command = "help";
      return true;
    } else if (arg.size() > 1 && arg[0] == '-' && a.command.empty()) {
      error = "unknown option " + arg;
      return false;
    } else if (a.command.empty()) {
      a.command = arg;
    } else {
      a.operands.push_back(arg);
    }
  }
  if (a.command.empty()) {
    error = "no command";
    return false;
  }
  const bool known =
      a.command == "add" || a.command == "search" || a.command == "list" || a.command == "clear";
  if (!known) {
    error = "unknown command " + a.command;
    return false;
  }
  if (a.command == "add" && a.operands.empty()) {
    error = "add needs at least one video";
    return false;
  }
  if (a.command == "search" && a.operands.size() != 1) {
    error = "search needs one video";
    return false;
  }
  if (!a.framesFile.empty() && a.command != "search") {
    error = "--frames goes with search";
    return false;
  }
  if (a.json && a.command != "search" && a.command != "list") {
    error = "--json goes with search or list";
    return false;
  }
  if ((a.command == "list" || a.command == "clear") && !a.operands.empty()) {
    error = a.command + " takes no video";
    return false;
  }
  return true;
}

void message(const char* caption, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption, text.c_str());
}

std::string substitute(const char* format, const std::string& value) {
  std::vector<char> buffer(std::strlen(format) + value.size() + 1);
  std::snprintf(buffer.data(), buffer.size(), format, value.c_str());
  return buffer.data();
}

// Waits for the worker to reach the end of the video, showing progress on a
// terminal, and finishes the run.
void waitForRun(IndexerCore& core) {
  const bool tty = isatty(STDERR_FILENO);
  const int32_t length = core.sourceLengthMs();
  auto lastShown = std::chrono::steady_clock::now();
  while (core.activity() != Activity::Finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now = std::chrono::steady_clock::now();
    if (tty && now - lastShown > std::chrono::milliseconds(250)) {
      lastShown = now;
      std::fprintf(stderr, "\r  %s / %s ", FormatPlayTime(core.sourcePositionMs()).c_str(),
                   FormatPlayTime(length).c_str());
    }
  }
  if (tty) std::fprintf(stderr, "\r%40s\r", "");
  core.finishRun();
}

void printTable(IndexerCore& core, bool withShares) {
  const auto rows = core.gridRows();
  if (withShares)
    std::printf("%4s  %-40s %10s %14s\n", "#", "Film title", "Length", "Intersection");
  else
    std::printf("%4s  %-40s %10s\n", "#", "Film title", "Length");
  for (const GridRow& r : rows) {
    if (withShares)
      std::printf("%4u  %-40s %10s %14s\n", r.number, r.title.c_str(), r.length.c_str(),
                  r.share.c_str());
    else
      std::printf("%4u  %-40s %10s\n", r.number, r.title.c_str(), r.length.c_str());
  }
}

void printMoments(IndexerCore& core, long limit) {
  const auto stats = core.filmStats();
  const DataHeader table = core.filmTable();
  const std::string source = core.sourceTitle();
  for (size_t i = 0; i < stats.size(); ++i) {
    const FilmStats& f = stats[i];
    if (f.matchedFrames == 0) continue;
    std::printf("\n\"%s.avi\" in \"%s.avi\": %u matched frames\n", table.title(i).c_str(),
                source.c_str(), f.matchedFrames);
    const size_t n = f.filmPositions.size();
    const size_t shown = limit == 0 ? n : std::min<size_t>(n, static_cast<size_t>(limit));
    for (size_t k = 0; k < shown; ++k)
      std::printf("  %s in \"%s.avi\" ~ %s in \"%s.avi\"\n",
                  FormatPlayTime(f.sourcePositions[k]).c_str(), source.c_str(),
                  FormatPlayTime(f.filmPositions[k]).c_str(), table.title(i).c_str());
    if (shown < n) std::printf("  ... %zu more\n", n - shown);
  }
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A CSV field: quoted when it holds a separator, a quote or a line break.
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void printSearchJson(IndexerCore& core) {
  const auto rows = core.gridRows();
  const auto stats = core.filmStats();
  const DataHeader table = core.filmTable();
  std::printf(
      "{\n  \"source\": {\"title\": %s, \"path\": %s, \"length_ms\": %d, \"length\": %s},\n",
      jsonString(core.sourceTitle()).c_str(), jsonString(core.sourcePath()).c_str(),
      core.sourceLengthMs(), jsonString(FormatPlayTime(core.sourceLengthMs())).c_str());
  const auto matches = core.frameMatches();
  const auto flat = std::count_if(matches.begin(), matches.end(),
                                  [](const FrameMatch& m) { return m.flat; });
  std::printf("  \"frames\": %d,\n  \"flat_frames\": %ld,\n  \"films\": [", core.frameCounter(),
              static_cast<long>(flat));
  for (size_t i = 0; i < rows.size(); ++i) {
    const GridRow& r = rows[i];
    const FilmStats empty;
    const FilmStats& f = i < stats.size() ? stats[i] : empty;
    std::printf(
        "%s\n    {\"number\": %d, \"title\": %s, \"length_ms\": %d, \"length\": %s, "
        "\"matched_frames\": %u, \"intersection\": %.4f, \"share\": %s,\n"
        "     \"moments\": [",
        i ? "," : "", r.number, jsonString(r.title).c_str(), table.length(static_cast<int>(i)),
        jsonString(r.length).c_str(), f.matchedFrames, r.sharePercent, jsonString(r.share).c_str());
    for (size_t k = 0; k < f.filmPositions.size(); ++k)
      std::printf("%s{\"source_ms\": %d, \"film_ms\": %d}", k ? ", " : "", f.sourcePositions[k],
                  f.filmPositions[k]);
    std::printf("]}");
  }
  std::printf("%s]\n}\n", rows.empty() ? "" : "\n  ");
}

void printListJson(IndexerCore& core) {
  const auto rows = core.gridRows();
  const DataHeader table = core.filmTable();
  const auto s = core.engineStats();
  std::printf("{\n  \"films\": [");
  for (size_t i = 0; i < rows.size(); ++i)
    std::printf("%s\n    {\"number\": %d, \"title\": %s, \"length_ms\": %d, \"length\": %s}",
                i ? "," : "", rows[i].number, jsonString(rows[i].title).c_str(),
                table.length(static_cast<int>(i)), jsonString(rows[i].length).c_str());
  std::printf("%s],\n", rows.empty() ? "" : "\n  ");
  std::printf(
      "  \"engine\": {\"base_key_width\": %d, \"base_key_height\": %d, "
      "\"levels\": %d, \"bases\": %d, \"current_base_index\": %lld, "
      "\"wr_rd_counter\": %lld}\n}\n",
      s.baseKeySize.width, s.baseKeySize.height, s.totalLevels, s.totalBases,
      static_cast<long long>(s.curIndex), static_cast<long long>(s.wrRdCounter));
}

// The per-frame lines of a search: each frame's match as the matched ranges
// place it, the engine's best similarity for it, and whether it was skipped
// as flat.
bool writeFrames(FILE* out, const std::vector<FrameRecord>& records,
                 const std::vector<FrameMatch>& matches, const DataHeader& table) {
  std::fprintf(out, "source_ms,film,title,film_ms,similarity,flat\n");
  for (size_t k = 0; k < records.size(); ++k) {
    const FrameRecord& r = records[k];
    const FrameMatch m = k < matches.size() ? matches[k] : FrameMatch{};
    if (m.film >= 0)
      std::fprintf(out, "%d,%d,%s,%d,%.6f,%d\n", r.sourceMs, m.film + 1,
                   csvField(table.title(m.film)).c_str(), m.filmMs, r.similarity, r.flat ? 1 : 0);
    else
      std::fprintf(out, "%d,,,,%.6f,%d\n", r.sourceMs, r.similarity, r.flat ? 1 : 0);
  }
  return std::fflush(out) == 0 && !std::ferror(out);
}

void printEngine(IndexerCore& core) {
  const auto s = core.engineStats();
  std::printf("Base key size ............. %ux%u\n", static_cast<unsigned>(s.baseKeySize.width),
              static_cast<unsigned>(s.baseKeySize.height));
  std::printf("Associative Levels ........ %u\n", static_cast<unsigned>(s.totalLevels));
  std::printf("Associative bases ......... %d\n", s.totalBases);
  std::printf("Current base index ........ %lld\n", static_cast<long long>(s.curIndex));
  std::printf("Wr/Rd counter ............. %lld\n", static_cast<long long>(s.wrRdCounter));
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  std::string error;
  if (!parse(argc, argv, args, error)) {
    std::fprintf(stderr, "avi2zeb: %s\n\n%s", error.c_str(), kUsageText);
    return kUsage;
  }
  if (args.command == "help") {
    std::fputs(kUsageText, stdout);
    return kOk;
  }

  const std::string dataFile = args.dataFile.empty()
                                   ? JoinPath(DataFolderFor(DocumentsFolder()), kDataFileName)
                                   : args.dataFile;
  std::string folder = FolderOf(dataFile);
  if (folder.empty()) folder = ".";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);

  InstanceLock instance(folder);
  if (!instance.held()) {
    message(text::kAppCaption, text::kAlreadyRunning);
    return kRunning;
  }

  IndexerCore::LogSink log;
  if (args.verbose) log = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
  // The frames a search processes, handed over by the worker.
  std::mutex framesLock;
  std::vector<FrameRecord> frames;
  std::function<void(const FrameRecord&)> observer;
  if (!args.framesFile.empty())
    observer = [&](const FrameRecord& r) {
      if (r.kind != RunKind::Search) return;
      std::lock_guard<std::mutex> guard(framesLock);
      frames.push_back(r);
    };
  IndexerCore core({folder, log, true, observer});
  if (!core.engineReady()) {
    std::fprintf(stderr, "avi2zeb: the associative memory cannot be opened\n");
    return kFailed;
  }

  // A data file that exists but cannot be read is never overwritten.
  if (std::filesystem::exists(dataFile) && args.command != "clear") {
    DataFileStatus status = DataFileStatus::Ok;
    if (!core.load(dataFile, false, &status)) {
      message(text::kLoadCaption,
              std::string(text::kLoadFault) + " " + dataFile + ": " + describe(status));
      return kFailed;
    }
  }
  if (args.demo) core.setDemoVideo(true);

  int exitCode = kOk;
  bool changed = false;
  if (args.command == "add") {
    for (const std::string& video : args.operands) {
      if (!core.chooseVideo(video)) {
        message(text::kVideoSelectCaption,
                substitute(text::kCannotOpenSource, WithDefaultExtension(video)));
        exitCode = kFailed;
        continue;
      }
      const AddOutcome outcome = core.addVideo();
      if (outcome == AddOutcome::AlreadyAdded) {
        message(text::kAddCaption,
                std::string(text::kAlreadyAdded) + " (" + core.sourceTitle() + ")");
        exitCode = kFailed;
        continue;
      }
      if (outcome == AddOutcome::TableFull) {
        message(text::kAddCaption, text::kTableFull);
        exitCode = kFailed;
        break;
      }
      std::printf("Adding \"%s\" (%s) ...\n", core.sourceTitle().c_str(),
                  FormatPlayTime(core.sourceLengthMs()).c_str());
      std::fflush(stdout);
      waitForRun(core);
      changed = true;
      std::printf("Added \"%s\": %d frames, %d associative bases in the tree.\n",
                  core.sourceTitle().c_str(), core.frameCounter(), core.engineStats().totalBases);
    }
  } else if (args.command == "search") {
    if (!core.chooseVideo(args.operands[0])) {
      message(text::kVideoSelectCaption,
              substitute(text::kCannotOpenSource, WithDefaultExtension(args.operands[0])));
      return kFailed;
    }
    FILE* framesOut = nullptr;
    if (!args.framesFile.empty() && !(framesOut = std::fopen(args.framesFile.c_str(), "w"))) {
      std::fprintf(stderr, "avi2zeb: %s cannot be written\n", args.framesFile.c_str());
      return kFailed;
    }
    // With --json, standard output carries the JSON alone.
    FILE* info = args.json ? stderr : stdout;
    core.startSearching();
    std::fprintf(info, "Searching \"%s\" (%s) ...\n", core.sourceTitle().c_str(),
                 FormatPlayTime(core.sourceLengthMs()).c_str());
    std::fflush(info);
    waitForRun(core);
    changed = true;  // reading counts the use of the bases
    std::fprintf(info, "%s %d frames searched.\n", text::kFinished, core.frameCounter());
    if (args.json) {
      printSearchJson(core);
    } else {
      std::printf("\n");
      printTable(core, true);
      printMoments(core, args.moments);
    }
    if (framesOut) {
      bool written = false;
      {
        std::lock_guard<std::mutex> guard(framesLock);
        written = writeFrames(framesOut, frames, core.frameMatches(), core.filmTable());
      }
      if (std::fclose(framesOut) != 0 || !written) {
        std::fprintf(stderr, "avi2zeb: %s cannot be written\n", args.framesFile.c_str());
        exitCode = kFailed;
      }
    }
  } else if (args.command == "list") {
    if (args.json) {
      printListJson(core);
    } else {
      printTable(core, false);
      std::printf("\n");
      printEngine(core);
    }
  } else if (args.command == "clear") {
    core.clear();
    changed = true;
  }

  std::fflush(stdout);
  if (changed && !core.save(dataFile)) {
    std::fprintf(stderr, "avi2zeb: %s cannot be written\n", dataFile.c_str());
    exitCode = kFailed;
  }
  return exitCode;
}
