/*
 * Turns each searched video into the search's outputs and writes them. openOutputs must come
 * first: it checks and opens the output files and sets the CSV header. reportVideo then builds a
 * SearchResult per video from its frame matches and ranges, appends its CSV rows and flushes them,
 * collects its JSON, and prints the text table. finishOutputs comes last, once: it prints or
 * stores the run's JSON, commits --result and --frames, and builds the HTML report from all
 * results. The SearchOutputs object carries the buffered text, the JSON list, the results and the
 * first flag between these calls.
 */
#include "SearchOutputs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <vector>

#include "Paths.h"
#include "PlayTime.h"
#include "VideoFiles.h"

namespace avi2zeb::cli {

namespace {

// Fields are quoted only when needed, with inner quotes doubled. For example, say "hi", ok becomes
// "say ""hi"", ok", while plain text passes unchanged.
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The films of a result in the order the text lists them: every film by
// number (`all`), else those that matched, the largest share first.
std::vector<const FilmResult*> listedFilms(const SearchResult& r, bool all) {
  std::vector<const FilmResult*> films;
  for (const FilmResult& f : r.films)
    if (all || f.matchedFrames > 0) films.push_back(&f);
  if (!all)
    std::stable_sort(films.begin(), films.end(), [](const FilmResult* a, const FilmResult* b) {
      return a->sharePercent > b->sharePercent;
    });
  return films;
}

// The ranges of a film that match, or those that are possible matches only.
std::vector<const MatchRange*> rangesOf(const FilmResult& f, bool possible) {
  std::vector<const MatchRange*> out;
  for (const MatchRange& m : f.ranges)
    if (IsPossibleMatch(m.confidence) == possible) out.push_back(&m);
  return out;
}

// The ranges of a film, at most `rangesShown` of them (0: all).
void printRanges(std::FILE* to, const std::vector<const MatchRange*>& ranges, long rangesShown) {
  // A limit of 0 shows all ranges. With 5 ranges and a limit of 2, two are printed, then "... 3
  // more".
  const size_t n =
      rangesShown == 0 ? ranges.size() : std::min(ranges.size(), static_cast<size_t>(rangesShown));
  for (size_t k = 0; k < n; ++k) {
    const MatchRange& m = *ranges[k];
    std::fprintf(to, "  %s - %s  ~  %s - %s of the film  (%d %s, confidence %s%s)\n",
                 FormatRangeTime(m.sourceStartMs).c_str(), FormatRangeTime(m.sourceEndMs).c_str(),
                 FormatRangeTime(m.filmStartMs).c_str(), FormatRangeTime(m.filmEndMs).c_str(),
                 m.frames, m.frames == 1 ? "frame" : "frames",
                 FormatConfidence(m.confidence).c_str(), m.mirrored ? ", mirrored" : "");
  }
  if (n < ranges.size()) std::fprintf(to, "  ... %zu more\n", ranges.size() - n);
}

void printSearch(std::FILE* to, const SearchResult& r, long rangesShown, bool all) {
  std::fprintf(to, "Searched %s (%s, %d frames", inQuotes(r.path).c_str(),
               FormatPlayTime(r.lengthMs).c_str(), r.frames);
  if (r.flatFrames > 0) std::fprintf(to, ", %d too flat to identify", r.flatFrames);
  std::fprintf(to, ")\n");
  const std::vector<const FilmResult*> films = listedFilms(r, all);
  // Films with ranges below the confidence threshold: listed apart, their
  // frames not counted in the intersection.
  std::vector<const FilmResult*> possible;
  // Possible matches are gathered from all films, whatever `all` says, so they are listed even
  // when the main table omits those films.
  for (const FilmResult& f : r.films)
    if (f.possibleFrames > 0) possible.push_back(&f);
  // The title column is sized over both tables so their columns line up: at least 20 wide, capped
  // at 48.
  int width = 20;
  for (const FilmResult* f : films) width = std::max(width, DisplayWidth(shown(f->title)));
  for (const FilmResult* f : possible) width = std::max(width, DisplayWidth(shown(f->title)));
  width = std::min(width, 48);
  // With `all`, the table is printed even when nothing matched, and every non-removed film is
  // listed with "-" as its confidence.
  if (films.empty() && !all) {
    std::fprintf(to, "No stored film matches it.\n");
  } else {
    std::fprintf(to, "%4s  %s  %10s  %10s  %12s\n", "#", FitToWidth("Film", width).c_str(),
                 "Length", "Confidence", "Intersection");
    for (const FilmResult* f : films) {
      char share[32];
      std::snprintf(share, sizeof share, "%.2f %%", f->sharePercent);
      std::fprintf(to, "%4d  %s  %10s  %10s  %12s\n", f->number,
                   FitToWidth(shown(f->title), width).c_str(), FormatPlayTime(f->lengthMs).c_str(),
                   f->matchedFrames > 0 ? FormatConfidence(f->confidence).c_str() : "-", share);
    }
    for (const FilmResult* f : films) {
      const std::vector<const MatchRange*> matching = rangesOf(*f, false);
      // A film listed only through `all`, or with only possible ranges, gets no range section
      // here.
      if (matching.empty()) continue;
      std::fprintf(to, "\n%s in %s: %u matched frames in %zu %s\n", inQuotes(f->title).c_str(),
                   inQuotes(FileName(r.path)).c_str(), f->matchedFrames, matching.size(),
                   matching.size() == 1 ? "range" : "ranges");
      printRanges(to, matching, rangesShown);
    }
  }
  if (possible.empty()) return;
  std::fprintf(to, "\nPossible matches (confidence below %s, not counted in the intersection):\n",
               FormatConfidenceThreshold().c_str());
  std::fprintf(to, "%4s  %s  %10s  %10s  %12s\n", "#", FitToWidth("Film", width).c_str(), "Length",
               "Confidence", "Frames");
  for (const FilmResult* f : possible) {
    const std::vector<const MatchRange*> ranges = rangesOf(*f, true);
    // This is the lowest confidence among the possible ranges: for 0.4 and 0.3 it shows 0.3. A
    // film with possible matches only shows its own film confidence instead.
    double lowest = 1.0;
    for (const MatchRange* m : ranges) lowest = std::min(lowest, m->confidence);
    std::fprintf(to, "%4d  %s  %10s  %10s  %12u\n", f->number,
                 FitToWidth(shown(f->title), width).c_str(), FormatPlayTime(f->lengthMs).c_str(),
                 FormatConfidence(f->possibleOnly() ? f->confidence : lowest).c_str(),
                 f->possibleFrames);
  }
  for (const FilmResult* f : possible) {
    const std::vector<const MatchRange*> ranges = rangesOf(*f, true);
    std::fprintf(to, "\n%s in %s: %u frames of possible matches in %zu %s\n",
                 inQuotes(f->title).c_str(), inQuotes(FileName(r.path)).c_str(), f->possibleFrames,
                 ranges.size(), ranges.size() == 1 ? "range" : "ranges");
    printRanges(to, ranges, rangesShown);
  }
}

}  // namespace

// Checks run in order: the path itself, then every precious file, then the kind of an existing
// file, and only then is the pending file opened. Any refusal is reported and marks the output
// failed.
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
  std::string ext = ExtensionOf(check.resolved);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // Only existing files must have the extension, compared in lower case, so "OUT.CSV" passes. A
  // new file may have any name.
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

std::vector<ShardFilm> reportedFilms(const Collection& collection) {
  std::vector<ShardFilm> out;
  for (const CollectionFilm& c : collection.films())
    out.push_back(
        {c.number, DisplayTitle(c.identity), c.identity.path, c.lengthMs, c.identity.removed});
  return out;
}

// Precious is taken by value, so the output paths added below protect the later outputs without
// changing the caller's list.
bool openOutputs(SearchOutputs& out, Precious precious) {
  // "-": standard output (the arguments allow one such output).
  for (Output* o : {&out.csv, &out.report, &out.result}) o->toStandardOutput = o->path == "-";
  const auto toFile = [](const Output& o) { return o.wanted() && !o.toStandardOutput; };
  if (toFile(out.csv) && !openOutput(out.csv, ".csv", precious)) return false;
  // The opened --frames path is added so that --report or --result cannot name the same file.
  if (toFile(out.csv)) precious.push_back({out.csv.path, "the --frames file"});
  if (toFile(out.report) && !openOutput(out.report, ".html", precious)) return false;
  if (toFile(out.report)) precious.push_back({out.report.path, "the --report file"});
  if (toFile(out.result) && !openOutput(out.result, ".json", precious)) return false;
  // The header is buffered even when no --frames output is wanted. It is written at the first
  // flush, before any row.
  out.csv.text = "source,source_ms,film,title,film_ms,similarity,flat,confidence,possible\n";
  return true;
}

int reportVideo(const Arguments& args, SearchOutputs& out, const SearchedVideo& v,
                const std::vector<ShardFilm>& films, nlohmann::json shardFrames) {
  int failures = 0;
  SearchResult r;
  r.path = v.path;
  r.lengthMs = v.lengthMs;
  r.frames = v.frames;
  // This counts the matched frames marked flat.
  r.flatFrames = static_cast<int32_t>(std::count_if(v.matches.begin(), v.matches.end(),
                                                    [](const FrameMatch& m) { return m.flat; }));
  // The range each matched frame lies in (of its film), for its confidence.
  const std::vector<const MatchRange*> rangeOfFrame = RangesOfFrames(v.matches, v.ranges);
  // The map includes removed films, so CSV rows can find them and leave their frames unassigned.
  std::map<int, const ShardFilm*> byNumber;
  for (const ShardFilm& c : films) {
    byNumber[c.number] = &c;
    if (c.removed) continue;
    FilmResult f;
    f.number = c.number;
    f.title = c.title;
    f.path = c.path;
    f.lengthMs = c.lengthMs;
    for (size_t k = 0; k < v.matches.size(); ++k) {
      // Frame matches number films from 0 while collection numbers start at 1, so film 0 is number
      // 1.
      if (v.matches[k].film != c.number - 1) continue;
      const MatchRange* range = rangeOfFrame[k];
      // A frame whose range is a possible match only counts as possible. Any other matched frame,
      // including one in no range, counts as matched.
      if (range && IsPossibleMatch(range->confidence))
        ++f.possibleFrames;
      else
        ++f.matchedFrames;
    }
    for (const MatchRange& m : v.ranges)
      if (m.film == c.number - 1) f.ranges.push_back(m);
    f.confidence = FilmConfidence(f.ranges);
    // The share is matched frames over all decoded frames: 250 of 1000 gives 25.00 %. No frames
    // gives 0.
    f.sharePercent = r.frames > 0 ? f.matchedFrames * 100.0 / r.frames : 0.0;
    r.films.push_back(std::move(f));
  }
  // A video with no decodable frame, or one cut short by damage, counts as a failure, but it is
  // still reported in every output.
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
      // A record without a matching entry uses a value-initialized FrameMatch. It is credited to a
      // film only when the film number is non-negative and the film exists and is not removed.
      const FrameMatch m = k < v.matches.size() ? v.matches[k] : FrameMatch{};
      const auto c = byNumber.find(m.film + 1);
      const bool counted = m.film >= 0 && c != byNumber.end() && !c->second->removed;
      // Each row has the nine header columns: source, time, film number, title, film time,
      // similarity, flat, confidence and possible. Frames of no film leave the film and range
      // columns empty.
      out.csv.text += csvField(v.path) + ',' + std::to_string(fr.sourceMs) + ',';
      if (counted)
        out.csv.text += std::to_string(m.film + 1) + ',' + csvField(c->second->title) + ',' +
                        std::to_string(m.filmMs);
      else
        out.csv.text += ",,";
      char tail[64];
      std::snprintf(tail, sizeof tail, ",%.6f,%d", fr.similarity, fr.flat ? 1 : 0);
      out.csv.text += tail;
      // The confidence of the frame's range, and whether it is a possible
      // match only; empty for a frame of no film.
      const MatchRange* range = counted && k < rangeOfFrame.size() ? rangeOfFrame[k] : nullptr;
      if (counted)
        out.csv.text += "," + (range ? FormatConfidence(range->confidence) : std::string()) + "," +
                        (range && IsPossibleMatch(range->confidence) ? "1" : "0");
      else
        out.csv.text += ",,";
      out.csv.text += "\n";
    }
    // Rows are flushed after each video, so the file grows as the search goes rather than at the
    // end.
    if (!out.csv.flush()) ++failures;
  }
  if (args.json || out.result.wanted()) {
    nlohmann::json j = ToJson(r);
    // Shard frames appear only in a one-shard search, the only case where the caller passes them.
    if (!shardFrames.is_null()) j["shard_frames"] = std::move(shardFrames);
    out.searches.push_back(std::move(j));
  }
  if (!args.json) {
    // Beside an output on standard output the text goes to standard error.
    const bool taken =
        out.csv.toStandardOutput || out.report.toStandardOutput || out.result.toStandardOutput;
    std::FILE* to = taken ? stderr : stdout;
    console.clearProgress();
    // Videos after the first are separated by a blank line.
    if (!out.first) std::fprintf(to, "\n");
    printSearch(to, r, args.ranges, args.all);
    std::fflush(to);
  }
  out.first = false;
  out.results.push_back(std::move(r));
  return failures;
}

// Only confident frames count here; possible matches do not make a video matched.
bool matchedAnyFilm(const SearchOutputs& out) {
  return std::any_of(out.results.begin(), out.results.end(), [](const SearchResult& r) {
    return std::any_of(r.films.begin(), r.films.end(),
                       [](const FilmResult& f) { return f.matchedFrames > 0; });
  });
}

int finishOutputs(const Arguments& args, SearchOutputs& out, const std::string& dataPath,
                  const nlohmann::json& shard) {
  int failures = 0;
  nlohmann::json whole = {
      {"data", dataPath}, {"confidence_threshold", kMatchConfidence}, {"searches", out.searches}};
  if (!shard.is_null()) whole["shard"] = shard;
  if (args.json) std::printf("%s\n", DumpJson(whole).c_str());
  // On a stop, the --json text is still printed, but no file is committed and no failure is
  // counted.
  if (stopSignal) return 0;  // unfinished outputs are dropped with their temporaries
  // Outputs that were refused when opened are skipped, so they are not reported twice.
  if (out.result.wanted() && !out.result.failed) {
    out.result.text = DumpJson(whole) + "\n";
    if (!out.result.commit()) ++failures;
  }
  if (out.csv.wanted() && !out.csv.failed && !out.csv.commit()) ++failures;
  if (out.report.wanted() && !out.report.failed) {
    // The HTML report is built once, at the end, from every video's result.
    out.report.text =
        HtmlReport(out.results, dataPath, VideoThumbnail, static_cast<int>(args.ranges));
    if (!out.report.commit())
      ++failures;
    else if (!out.report.toStandardOutput)
      console.note("Report: " + shown(args.reportFile));
  }
  return failures;
}

}  // namespace avi2zeb::cli
