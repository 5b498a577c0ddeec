// The files the PATH arguments of add and search name.
#pragma once

#include <string>
#include <vector>

namespace avi2zeb::cli {

// The files that PATH arguments name: files as given, folders expanded to
// their videos (recursively, by name: VideosInFolder). Paths that do not
// exist are kept so that they are reported where they stand. A folder that
// cannot be read is said and counted in `failures`.
std::vector<std::string> expandPaths(const std::vector<std::string>& paths, int& failures);

}  // namespace avi2zeb::cli
