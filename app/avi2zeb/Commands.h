// The commands of avi2zeb, one file each. Each returns the program's exit
// status (Exit) and says what went wrong on standard error.
#pragma once

#include <string>

#include "Arguments.h"
#include "FilmIndex.h"
#include "Index.h"

namespace avi2zeb::cli {

int commandAdd(Index& index, const Arguments& args);
int commandSearch(Index& index, const Arguments& args);
int commandMerge(const Arguments& args);
int commandList(Index& index, const Arguments& args);
int commandRemove(Index& index, const Arguments& args);
int commandCompact(Index& index);
int commandClear(Index& index, const Arguments& args);

// A search task whose shard cannot be searched says so in its result, so
// that the merge names the shard rather than missing it.
int failedShardResult(const Index& index, const Arguments& args, const std::string& why);

// What removed films left, for the note that suggests compact.
std::string healthNote(const IndexHealth& h);

}  // namespace avi2zeb::cli
