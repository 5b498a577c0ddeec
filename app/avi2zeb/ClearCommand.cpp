/*
 * Empties the whole index, after a yes typed at the terminal or after --yes. The question names
 * the number of films not marked removed. The one answer line is read with the stop signals back
 * at their defaults. The session then clears the collection, and a shard that could not be removed
 * is reported apart from a save that failed.
 */
#include <unistd.h>

#include <cstdio>

#include "Commands.h"
#include "Console.h"

namespace avi2zeb::cli {

int commandClear(Index& index, const Arguments& args) {
  int count = 0;
  for (const CollectionFilm& f : index.collection.films()) count += f.identity.removed ? 0 : 1;
  if (!args.yes) {
    // With no terminal no answer can be read, so a missing --yes is a usage error rather than a
    // silent no.
    if (!isatty(STDIN_FILENO)) {
      console.error("clear empties the index; give --yes to do it without a terminal");
      std::fprintf(stderr, "Try 'avi2zeb help clear' for more information.\n");
      return kUsage;
    }
    std::fprintf(stderr, "Remove all %d films from %s? [y/N] ", count,
                 inQuotes(index.path).c_str());
    std::fflush(stderr);
    char answer[16] = "";
    // Nothing is changed yet: a stop signal may end the question at once.
    catchStopSignals(false);
    const bool read = std::fgets(answer, sizeof answer, stdin) != nullptr;
    catchStopSignals(true);
    // A stop caught after the handlers come back still ends the command with nothing changed.
    if (stopSignal) return kOk;
    if (!read || (answer[0] != 'y' && answer[0] != 'Y')) {
      std::fprintf(stderr, "Nothing was changed.\n");
      return kOk;
    }
  }
  std::string failedShard;
  const std::string error = index.session->clearCollection(&failedShard);
  // A named shard is checked first, because the error text then belongs to that shard and not to
  // the save.
  if (!failedShard.empty()) {
    console.error(shown(failedShard) + ": the shard cannot be removed: " + error);
    return kFailed;
  }
  if (!error.empty()) {
    console.error(shown(index.path) + ": the index cannot be saved: " + error);
    return kFailed;
  }
  std::printf("The index %s is empty.\n", inQuotes(index.path).c_str());
  return kOk;
}

}  // namespace avi2zeb::cli
