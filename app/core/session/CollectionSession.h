// The rules of working on a collection through the worker that holds one of
// its shards: what content is stored already, the identity an added film
// gets, when an add starts the next shard, whether a finished add is kept,
// removing a film and finding a stored film's file to play. The dialog's
// session (IndexerCore) and the avi2zeb commands both go through it, so the
// two judge every video alike; neither calls the engine itself.
//
// It works on the front end's worker and collection, which outlive it; the
// front end reads and writes those as before.
#pragma once

#include <cstdint>
#include <string>

#include "Collection.h"
#include "FilmIdentity.h"
#include "Worker.h"

namespace avi2zeb {

class CollectionSession {
 public:
  CollectionSession(Worker& worker, const Collection& collection)
      : worker_(worker), collection_(collection) {}
  CollectionSession(const CollectionSession&) = delete;
  CollectionSession& operator=(const CollectionSession&) = delete;

  // ---- content identity ------------------------------------------------------
  // A video as an add judges it before anything is added.
  struct ContentCheck {
    Fingerprint print;
    std::string error;  // why the video cannot be fingerprinted; "" when it can
    int storedAs = 0;   // the stored film of the same content; 0: none
    bool ok() const { return error.empty(); }
  };
  // Fingerprints the video at `path` (reading it: call it off the thread a
  // user waits on) and looks for a stored film of the same content in
  // `collection`.
  static ContentCheck CheckContent(const std::string& path, const Collection& collection);
  // The same in the collection as last read.
  ContentCheck checkContent(const std::string& path) const {
    return CheckContent(path, collection_);
  }

  // ---- adding -----------------------------------------------------------------
  // The identity a video added from `path` gets: its absolute path, its
  // size, its file's title made unique in the collection, and `print`.
  FilmIdentity identityFor(const std::string& path, const Fingerprint& print) const;
  // Whether a film of `lengthMs` goes into a new shard rather than the one
  // in the worker (NeedsNewShard).
  bool needsNewShard(int32_t lengthMs, uint64_t budget) const;
  // Starts adding a film under the identity's title (as the table keeps
  // it). The engine's automatic pruning stays off (keepLoadedFilms()).
  AddOutcome beginAdd(const FilmIdentity& identity, int32_t lengthMs);
  // Why the film the worker's finished add run `run` made is not kept, or
  // "" when it is: it was stopped, gave no frame, or its decoding stopped
  // (at `reachedMs`, the furthest position the run reached) with an error
  // or well before the length the video announces. Frames are judged by
  // their timestamps, so a video of variable frame rate is whole.
  std::string addFault(const RunResult& run, int32_t reachedMs) const;
  // Keeps the film being added with its identity; its 0-based number in
  // the shard.
  int keepAdd(const FilmIdentity& identity);

  // The engine prunes, during training, the key images that were matched
  // rarely, sparing once only those trained since the last pruning. Key
  // images loaded from a data file count as old, so the first pruning of an
  // add would wipe out much of the films stored in earlier runs. A
  // collection is only added to: the automatic pruning stays off.
  void keepLoadedFilms();

  // ---- removal ----------------------------------------------------------------
  // Removes film `film` (0-based in the shard in the worker).
  void removeFilm(int film);

  // ---- playback ----------------------------------------------------------------
  // The file a stored film is played from: where it was added from, or
  // (stored without its path) the file named by its title in the source
  // video's folder. `allowed` is false for a title that holds a path
  // separator and so names no file of that folder.
  static std::string PlaybackFile(const std::string& storedPath, const std::string& title,
                                  const std::string& sourceFolder, bool* allowed);

 private:
  Worker& worker_;
  const Collection& collection_;
};

}  // namespace avi2zeb
