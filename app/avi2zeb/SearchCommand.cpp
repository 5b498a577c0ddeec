/*
 * Searches the operand videos against the index and reports them through SearchOutputs. When the
 * index has shards, they are loaded and searched side by side. Otherwise the worker searches, and
 * with --json or --result it also produces a shard result (ShardResult) for a later merge, whose
 * shard number must agree with the task. Outputs are opened before any video is searched, with the
 * index files, shards, demo video and searched videos protected. Each video searched to the end
 * goes to reportVideo, and finishOutputs writes the collected JSON and commits the output files.
 */
#include <algorithm>

#include "Commands.h"
#include "Console.h"
#include "Operands.h"
#include "Paths.h"
#include "SafeFile.h"
#include "SearchOutputs.h"
#include "ShardResult.h"

namespace avi2zeb::cli {

// The failure is still turned into a shard result carrying the error, so a merge of all shards
// learns this shard failed rather than finding its result missing. The return is always kFailed.
int failedShardResult(const Index& index, const Arguments& args, const std::string& why) {
  console.error(why);
  ShardResult failed;
  // Shards are numbered from 1 while tasks count from 0, so task 2 reports as shard 3.
  failed.shard = static_cast<int>(index.task + 1);
  failed.shardPath = index.first;
  failed.known = ShardNumbers(index.collectionFirst);
  failed.error = why;
  SearchOutputs out(args);
  // If the --result file cannot be opened there is nowhere to write the shard result, so the
  // function gives up there.
  if (out.result.wanted() && !openOutputs(out, {})) return kFailed;
  finishOutputs(args, out, index.path, ShardJson(failed));
  return kFailed;
}

int commandSearch(Index& index, const Arguments& args) {
  int failures = 0;
  // Unreadable folders are counted, but the search still goes on over the files that were found.
  const std::vector<std::string> files = expandPaths(args.operands, failures);
  CollectionSession& session = *index.session;
  // Several shards are searched side by side; one is searched by the worker.
  if (!reportDamagedShards(index)) ++failures;
  const bool shards = session.searchesShards();
  std::string demoPath;
  if (shards) {
    std::string error;
    if (!session.loadShards(index.collection, error)) {
      console.error(shown(index.path) + ": the index cannot be loaded: " + error);
      return kFailed;
    }
    // With shards loaded, --demo is ignored with a note and no demo video is set up.
    if (args.demo) console.note("avi2zeb: --demo records nothing while the index has shards");
  } else if (args.demo && !startDemo(*index.worker, index, demoPath)) {
    return kFailed;
  }
  // The data file, its lock, every shard, the demo video and each searched video must never become
  // an output.
  Precious precious = {{index.first, "the index's data file"},
                       {LockPathFor(index.first), "the index's lock file"}};
  for (const Shard& s : index.collection.shards())
    precious.push_back({s.path, "a shard of the index"});
  if (!demoPath.empty()) precious.push_back({demoPath, "the demo video"});
  for (const std::string& file : files) precious.push_back({file, "a searched video"});
  SearchOutputs out(args);
  if (!openOutputs(out, precious)) return kFailed;
  const std::vector<ShardFilm> films = reportedFilms(index.collection);
  // It is only a note: an index whose films are all removed is still searched.
  if (std::none_of(films.begin(), films.end(), [](const ShardFilm& f) { return !f.removed; }))
    console.note("avi2zeb: the index " + shown(index.path) + " holds no films");
  // A search of one shard also gives what a merge with the other shards'
  // results needs (see ShardResult.h).
  const bool oneShard = !shards && (args.json || out.result.wanted());
  CollectionSession::SearchOptions options;
  options.mirror = !args.noMirror;
  if (args.fastDecode) {
    options.decoding = SearchDecodeOptions();
    // With --fast-decode, frames are decoded at no less than the display size.
    options.decoding->atLeast = cv::Size(kDisplayWidth, kDisplayHeight);
  }
  options.records = out.csv.wanted();
  options.shardRun = oneShard;
  ShardResult shard;
  if (oneShard) {
    ShardPlace place;
    // With no shards, the place keeps its defaults.
    if (!index.collection.shards().empty())
      ReadShardPlace(index.collection.shards()[0].table.sections, place);
    shard.shard = static_cast<int>(place.shard);
    shard.firstFilm = static_cast<int>(place.firstFilm);
    shard.shardPath = index.first;
    // If a task's index file is a different shard, for example shard 2 when task 2 expects shard
    // 3, the run ends with a failed shard result.
    if (index.task >= 0 && shard.shard != index.task + 1)
      return failedShardResult(index, args,
                               shown(index.first) + ": it is shard " + std::to_string(shard.shard) +
                                   " of a collection, not shard " + std::to_string(index.task + 1));
    // The known shard numbers come from the collection's first shard. When the file is not run as
    // a task, that path is derived from this shard's own file.
    shard.known = ShardNumbers(index.task >= 0 ? index.collectionFirst
                                               : FirstShardPath(index.first, shard.shard));
    // With no other shards found, the result knows only its own number.
    if (shard.known.empty()) shard.known = {shard.shard};
    shard.films = films;
  }

  size_t number = 0;
  for (const std::string& file : files) {
    if (stopSignal) break;
    ++number;
    const PathCheck check = CheckDataPath(file);
    CollectionSession::SearchResult found;
    // A path that fails the check or does not exist is not searched, so found.opened stays false
    // and the video is reported as not searched.
    if (check.ok && check.exists) {
      Progress progress(FileName(file), number, files.size());
      found = session.searchVideo(
          file, options, [&](int32_t at, int32_t length) { progress.show(at, length); },
          [] { return stopSignal != 0; });
    }
    if (!found.opened) {
      console.error(shown(file) + ": not searched: " +
                    (!check.ok       ? check.error
                     : !check.exists ? "no such file"
                                     : CannotOpen(found.error)));
      ++failures;
      continue;
    }
    // An unfinished search happens only on a stop, so the loop ends here and the video gets no
    // report.
    if (!found.completed) break;  // a video searched part-way is not reported
    SearchedVideo v;
    v.path = file;
    v.lengthMs = found.lengthMs;
    v.frames = found.frames;
    v.decodeError = found.error;
    v.reachedMs = found.reachedMs;
    v.matches = std::move(found.matches);
    v.ranges = std::move(found.ranges);
    v.records = std::move(found.records);
    nlohmann::json shardFrames;
    if (oneShard) {
      // The tracks of every video are gathered into the one shard result.
      shard.tracks.insert(found.tracks.begin(), found.tracks.end());
      shardFrames = ShardFramesJson(found.run);
    }
    failures += reportVideo(args, out, v, films, std::move(shardFrames));
  }
  // The shard JSON is attached only for a one-shard run; otherwise it is null and left out.
  failures += finishOutputs(args, out, index.path, oneShard ? ShardJson(shard) : nullptr);
  // On a stop, the summary counts only videos reported in full.
  if (stopSignal) {
    keptWhenStopped = "the index is unchanged; " + std::to_string(out.results.size()) + " of " +
                      std::to_string(files.size()) + " videos searched to the end";
    if (out.csv.wanted() || out.report.wanted() || out.result.wanted())
      keptWhenStopped += "; no output file was written";
  }
  if (failures) return kFailed;
  // A task's shard that holds none of the films is no failure of the task:
  // the merge of all the shards' results tells.
  return matchedAnyFilm(out) || index.task >= 0 ? kOk : kNoMatch;
}

}  // namespace avi2zeb::cli
