#include <algorithm>
#include <cstdio>

#include "Commands.h"
#include "Console.h"
#include "FilmIdentity.h"
#include "Operands.h"
#include "Paths.h"
#include "SafeFile.h"
#include "SearchReport.h"
#include "Tasks.h"

namespace avi2zeb::cli {

namespace {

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

}  // namespace

int commandAdd(Index& index, const Arguments& args) {
  int failures = 0;
  std::vector<std::string> files = expandPaths(args.operands, failures);
  if (index.task >= 0) files = taskPart(index, args, files);
  Worker& worker = *index.worker;
  CollectionSession& session = *index.session;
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
    const CollectionSession::ContentCheck content = session.checkContent(file);
    if (!content.ok()) {
      refuse(content.error);
      continue;
    }
    if (const int stored = args.force ? 0 : content.storedAs) {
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
    const FilmIdentity identity = session.identityFor(file, content.print);
    const int32_t length = worker.sourceLengthMs();
    if (index.task >= 0) {
      // A task writes its own shard only.
      const int count = worker.withIndex([](const FilmIndex& i) { return i.filmCount(); });
      if (static_cast<int>(session.place().firstFilm) + count >= taskShardLimit(index)) {
        refuse("shard " + std::to_string(session.place().shard) +
               " is full: the next film number belongs to the shard after it");
        break;
      }
    } else if (session.needsNewShard(length, budget)) {
      // A film that would take the shard past its budget, or past the films
      // its table holds, starts the next shard.
      if (!finishShard(index)) return kFailed;
      const int number = static_cast<int>(session.place().shard) + 1;
      if (!openShard(index, number, index.collection.nextNumber() - 1)) return kFailed;
      if (!session.shardExists())
        console.note("avi2zeb: the index goes on in a new shard " + shown(session.shardPath()));
    }
    const AddOutcome outcome = session.beginAdd(identity, length);
    if (outcome == AddOutcome::TableFull) {
      refuse("the index already holds " + std::to_string(kMaxFilms) + " films");
      break;
    }
    if (outcome != AddOutcome::Started) {
      refuse("the index refused it");
      continue;
    }
    auto run = worker.run(RunKind::Add);
    RunResult result;
    {
      Progress progress(name, number, files.size());
      result = session.awaitRun(
          run, [&](int32_t at, int32_t length) { progress.show(at, length); },
          [] { return stopSignal != 0; });
    }
    if (stopSignal && !result.completed) {
      // Stopped part-way: the index goes back to what was saved before it.
      if (!reopenShard(index)) return kFailed;
      notAdded = number - 1;
      break;
    }
    // A film that is not whole is not kept: the index goes back to what was
    // saved before it.
    const std::string damaged = session.addFault(result);
    if (!damaged.empty()) {
      refuse(damaged);
      if (!reopenShard(index)) return kFailed;
      continue;
    }
    const int film = session.keepAdd(identity);
    const int bases =
        worker.withIndex([](const FilmIndex& i) { return i.engineStats().totalBases; });
    // The cluster image is made once, with the last save of the shard.
    if (!saveIndex(index, &file == &files.back() ? SaveKind::Last : SaveKind::Partial))
      return kFailed;
    std::printf("Added %s as film %d %s: %d frames, %d associative bases in the index.\n",
                inQuotes(name).c_str(), static_cast<int>(session.place().firstFilm) + film + 1,
                inQuotes(DisplayTitle(identity)).c_str(), result.frames, bases);
    std::fflush(stdout);
    ++added;
  }
  // A task's shard exists afterwards, even with no film, so that its search
  // finds it.
  if (index.task >= 0 && !session.shardExists() && !stopSignal && !saveIndex(index)) return kFailed;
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

}  // namespace avi2zeb::cli
