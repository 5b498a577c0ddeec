// The index a command works on: the data file or the collection of shards
// it names, its lock, and the worker that holds one shard's engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Arguments.h"
#include "Collection.h"
#include "CollectionSession.h"
#include "FilmIndex.h"
#include "Worker.h"

namespace avi2zeb::cli {

struct Index {
  std::string path;      // as given
  std::string first;     // the first shard, resolved: the collection's name
  std::string resolved;  // the file the command locks: the data file, or the shard a task writes
  bool exists = false;   // whether `resolved` exists
  Collection collection;
  std::unique_ptr<Worker> worker;
  // The shard in the worker, its lock, and the rules of adding and
  // removing, on the worker and the collection.
  std::unique_ptr<CollectionSession> session;
  // A task of a batch engine works on shard task + 1 alone; -1: not a task.
  long task = -1;
  std::string collectionFirst;  // the first shard of the task's collection
};

// Opens the index a command works on (`task`: of a batch engine, -1: none):
// resolves and checks the data file, takes its lock, starts the worker, reads
// the shards' film tables and loads the shard the command needs into the
// worker. Nothing when it is ready; otherwise the exit status (the reason
// said).
std::optional<int> openIndex(const Arguments& args, long task, Index& index);

// Reads the shards' film tables (without their engines).
// A search task reads its shard alone.
void readCollection(Index& index, bool alone);

// One line per shard that cannot be used; true when there was none.
bool reportDamagedShards(const Index& index);

// Saves the shard in the worker (SaveKind); false (said) when it cannot.
bool saveIndex(Index& index, SaveKind kind = SaveKind::Whole);

// Saves the shard in the worker again with its cluster image when its last
// save went without. The worker's index is cleared.
bool finishShard(Index& index);

// Makes the worker's index shard `number` of the collection: its file
// loaded, or (a shard not yet written) empty with its place. False (with
// the message shown) when the file cannot be loaded.
bool openShard(Index& index, int number, int firstFilm);
// Loads the shard in the worker again as it was last saved.
bool reopenShard(Index& index);

// Opens the shard an add task writes: as it is, or a new one numbering its
// films from TaskFirstFilm. False (said) when that would overlap the films
// of the shard before it.
bool openTaskShard(Index& index);

// The first film number (0-based) past what the shard of an add task may
// number: that of the next shard of the collection, if any.
int taskShardLimit(const Index& index);

// Starts recording the demo video beside the data file, under a name that
// no file has: "demo.avi", else "demo (2).avi" and so on. Nothing that is
// there is replaced. False (said) when no demo video can be written.
bool startDemo(Worker& worker, const Index& index, std::string& demoPath);

}  // namespace avi2zeb::cli
