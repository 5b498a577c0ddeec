/*
 * Opens the index a command works on and provides the shard steps the commands share. openIndex
 * resolves the data file or the default one and narrows a task to its own shard. It then refuses
 * write-protected files, takes the lock, clears stale temporaries, reads the shard tables and
 * loads into the worker the shard the command will use. The later helpers wrap the session's saves
 * and loads, print the reason on failure and return false, so each command only checks the result.
 * They rely on openIndex having set up the worker and the session.
 */
#include "Index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "Commands.h"
#include "Console.h"
#include "DataHeader.h"
#include "Paths.h"
#include "SafeFile.h"
#include "SearchReport.h"
#include "ShardSearch.h"
#include "Tasks.h"
#include "VideoFiles.h"

namespace fs = std::filesystem;

namespace avi2zeb::cli {

std::optional<int> openIndex(const Arguments& args, long task, Index& index) {
  // The data file: as given, or the default one (whose folder a writer
  // makes; a reader creates nothing).
  const bool writes = args.command == "add" || args.command == "remove" ||
                      args.command == "clear" || args.command == "compact";
  // The error code keeps create_directories and exists from throwing; a failure is left to the
  // checks that follow.
  std::error_code noFolder;
  if (args.dataFile) {
    index.path = *args.dataFile;
  } else {
    const std::string folder = DataFolderFor(DocumentsFolder());
    if (writes) fs::create_directories(folder, noFolder);
    index.path = JoinPath(folder, kDataFileName);
    // A reader with no default folder takes the path as resolved without checking it, so nothing
    // is created and the check below is skipped.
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
  // first stays the collection's name for reading the shard tables, while resolved may narrow to a
  // task's shard below.
  index.first = index.resolved;
  if (task >= 0) {
    // A task works on its shard alone: a search reads it as the data file
    // (its films keep their numbers), an add writes it and only it.
    index.task = task;
    index.collectionFirst = index.first;
    // Task 0 works on shard 1, task 2 on shard 3, and so on.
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
      // An add task keeps first as the collection's name and locks only its own shard.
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

  index.worker = std::make_unique<Worker>(Worker::Options{true, {}});
  index.session = std::make_unique<CollectionSession>(*index.worker, index.collection, index.first);

  CollectionSession& session = *index.session;
  if (!session.takeLock(index.resolved, writes ? DataLock::Role::Writer : DataLock::Role::Reader)) {
    console.error(shown(index.path) + ": " + session.lastLock()->error());
    // A lock held elsewhere gives kBusy, so a caller can tell waiting apart from failure.
    return session.lastLock()->busy() ? kBusy : kFailed;
  }
  if (!session.lastLock()->ignored().empty())
    console.note("avi2zeb: note: the lock file " + shown(session.lastLock()->lockPath()) +
                 " is not used: " + session.lastLock()->ignored());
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

  if (args.fastDecode) {
    DecodeOptions decoding = SearchDecodeOptions();
    // Fast decoding still decodes at no less than the display size.
    decoding.atLeast = cv::Size(kDisplayWidth, kDisplayHeight);
    index.worker->setDecodeOptions(decoding);
  }
  if (!index.worker->withIndex([](const FilmIndex& i) { return i.ready(); })) {
    console.error("the associative memory cannot be opened");
    return kFailed;
  }
  // Only a search task reads its shard alone. An add task reads every shard, so its limit can see
  // the shard after its own.
  readCollection(index, index.task >= 0 && args.command == "search");
  // A write-protected shard is refused before any work as well.
  for (const Shard& s : index.collection.shards()) {
    // A task checks only its own shard, the one file it writes.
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
    // A plain add goes on in the last shard; with no shards, none is opened here.
    if (!shards.empty() && !openShard(index, shards.back().number, shards.back().firstFilm))
      return kFailed;
  } else if (args.command == "search" && sound.empty() && !shards.empty()) {
    if (index.task >= 0)
      return failedShardResult(index, args,
                               shown(shards[0].path) + ": the index cannot be loaded: " +
                                   describe(shards[0].table) + " (the file is left as it is)");
    // A search with no loadable shard names each damaged one and fails. With two or more sound
    // shards, nothing is loaded here.
    reportDamagedShards(index);
    return kFailed;
  } else if (args.command == "search" && sound.size() == 1) {
    if (!openShard(index, sound[0]->number, sound[0]->firstFilm)) return kFailed;
  }
  if (writes) index.session->keepLoadedFilms();
  return std::nullopt;
}

void readCollection(Index& index, bool alone) {
  index.collection = Collection::Read(index.first, alone);
}

bool reportDamagedShards(const Index& index) {
  const std::vector<const Shard*> damaged = index.collection.damaged();
  for (const Shard* s : damaged)
    console.error(shown(s->number == 1 ? index.path : s->path) + ": the index cannot be loaded: " +
                  describe(s->table) + " (the file is left as it is)");
  // Every damaged shard is reported, not just the first.
  return damaged.empty();
}

bool saveIndex(Index& index, SaveKind kind) {
  const SaveResult saved = index.session->saveShard(kind);
  if (!saved.written)
    console.error(shown(index.path) + ": the index cannot be saved: " + saved.error);
  return saved.written;
}

bool finishShard(Index& index) {
  const SaveResult saved = index.session->finishShard();
  if (!saved.written)
    console.error(shown(index.path) + ": the index cannot be saved: " + saved.error);
  return saved.written;
}

bool openShard(Index& index, int number, int firstFilm) {
  LoadResult result;
  if (!index.session->openShard(number, firstFilm, &result)) {
    console.error(shown(index.path) + ": the index cannot be loaded: " + result.damage +
                  " (the file is left as it is)");
    return false;
  }
  for (const std::string& note : result.notes)
    console.note("avi2zeb: " + shown(index.path) + ": " + note + "; the index loads without it");
  return true;
}

bool reopenShard(Index& index) {
  const ShardPlace place = index.session->place();
  // Used after a stopped or damaged add, so that the worker drops the film that was not saved.
  return openShard(index, static_cast<int>(place.shard), static_cast<int>(place.firstFilm));
}

int taskShardLimit(const Index& index) {
  for (const Shard& s : index.collection.shards())
    if (s.number > index.task + 1 && s.ok()) return s.firstFilm;
  // INT32_MAX when no later shard bounds the task.
  return INT32_MAX;
}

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

bool startDemo(Worker& worker, const Index& index, std::string& demoPath) {
  std::string error;
  demoPath = CreateFreeFile(FolderOf(index.resolved), FileTitle(kDemoFileName),
                            ExtensionOf(kDemoFileName), error);
  // The file was created but the worker cannot record to it, so it is removed rather than left
  // behind.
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

}  // namespace avi2zeb::cli
