// A collection of films larger than one memory: the data file a user names
// (the first shard) and the shards beside it, "current.2.dat",
// "current.3.dat" ..., each a whole data file of its own that loads alone.
// Films are added to the last shard until it would pass its memory budget or
// hold 1,000 films; then a new shard is started. Film numbers run on across
// the shards: each shard after the first records in its "SHRD" section its
// number and the collection number of its first film, so a shard that is
// damaged or missing shifts no other film's number.
//
// The film tables are read without the engine blocks (readDataFileTable), so
// listing, identity checks and finding a film cost the tables only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DataHeader.h"
#include "DataTable.h"
#include "FilmIdentity.h"

namespace avi2zeb {

// The most films a shard's table holds.
inline constexpr int kShardFilms = kMaxFilms;

// The path of shard `number` (1-based) of the collection whose first shard
// is `first`: the first itself, else its name with ".N" before the extension
// ("current.dat" -> "current.2.dat"; "index" -> "index.2").
std::string ShardPath(const std::string& first, int number);
// The first shard of the collection whose shard `number` is at `path`: the
// path without its ".N"; `path` itself for the first or another name.
std::string FirstShardPath(const std::string& path, int number);
// The numbers of the shards of the collection whose first shard is `first`
// that exist as files: 1 when `first` does, and every N of ShardPath(first, N)
// found beside it, in order.
std::vector<int> ShardNumbers(const std::string& first);

// One shard as its table gives it.
struct Shard {
  int number = 1;
  std::string path;
  // Without the engine block, and without the films' signature tracks
  // (which only a loaded index uses, and which the index of a film-hour
  // holds some 18 MB of).
  ParsedDataFile table;
  PackedSummary engine;
  uint64_t bytes = 0;  // size of the file
  int firstFilm = 0;   // collection number (0-based) of its film 0
  bool ok() const { return table.status == DataFileStatus::Ok; }
  int count() const { return ok() ? table.header.count() : 0; }
};

// A stored film of the collection.
struct CollectionFilm {
  int number = 0;    // 1-based, unique in the collection
  size_t shard = 0;  // index into shards()
  int film = 0;      // 0-based in its shard
  FilmIdentity identity;
  int32_t lengthMs = 0;
  std::string tableTitle;  // the title slot of its shard's table
};

class Collection {
 public:
  // The shards of the data file at `first` (resolved): it, when it exists,
  // and every file of its folder named ShardPath(first, N), by number. A
  // shard that cannot be read, or whose place is not sound or overlaps the
  // films of the shard before it, is kept with its status and takes no part.
  // A shard named as the data file is read alone as the first, its films
  // keeping their numbers. `alone`: the data file only, without the shards
  // beside it.
  static Collection Read(const std::string& first, bool alone = false);

  const std::string& first() const { return first_; }
  const std::vector<Shard>& shards() const { return shards_; }
  // Shards that cannot be used, with why.
  std::vector<const Shard*> damaged() const;
  // The stored films of the sound shards, removed ones included, by number.
  const std::vector<CollectionFilm>& films() const { return films_; }
  // The film of a number, or null.
  const CollectionFilm* film(int number) const;
  // The film `name` names: its number, or a title (the unique title or the
  // title with its file's extension) of a film not removed; 0 for none.
  int find(const std::string& name) const;
  // The number of a film not removed whose fingerprint is that of `print`,
  // else 0.
  int sameContent(const Fingerprint& print) const;
  // A title that no film of the collection has: `base`, else with " (2)",
  // " (3)" ...; unique also in the first 63 bytes a table keeps.
  std::string uniqueTitle(const std::string& base) const;
  // The number the next film added will get: after every film of every
  // shard (sound or not, as far as its place says).
  int nextNumber() const;
  // Shard `number` as it now stands in memory (after an add or a removal
  // saved at `path`): its table and sections replace what was read.
  void update(int number, const std::string& path, const DataHeader& table,
              const DataSections& sections);

 private:
  void collectFilms();

  std::string first_;
  std::vector<Shard> shards_;
  std::vector<CollectionFilm> films_;
};

// The title shown for a film: its unique title with the extension of the
// file it was added from.
std::string DisplayTitle(const FilmIdentity& identity);

// The memory a shard may take, in bytes: AVI2ZEB_SHARD_BUDGET when set (a
// size such as "512M" or "8G"), else a quarter of the machine's memory.
uint64_t DefaultShardBudget();
// A size in bytes with an optional K, M, G or T (powers of 1024); false for
// anything else or zero.
bool ParseByteSize(const std::string& text, uint64_t& bytes);

// A loaded shard's memory per byte of its packed image: the resident memory
// of a search after loading indexes of 1 and 4 hours grows 2.36 bytes per
// packed byte (the compact tree's heap is about 1.45 times the packed image;
// the films' signature tracks and tables come on top). While it loads, the
// file's bytes are held beside the tree: the peak is about 3.7 per byte.
inline constexpr double kMemoryPerPackedByte = 2.4;

// Whether a film of `filmMs` goes into a new shard rather than into the one
// that holds `films` films of `storedMs` together, packed into `packedBytes`:
// when that one is full, or when the film would take its estimated memory
// (kMemoryPerPackedByte per packed byte, growing with the films' length as
// it grew so far) past `budget`. An empty shard always takes the film.
bool NeedsNewShard(int films, int64_t storedMs, uint64_t packedBytes, int32_t filmMs,
                   uint64_t budget);

}  // namespace avi2zeb
