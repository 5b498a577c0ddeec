// The files the PATH arguments of add and search name.
#pragma once

#include <string>
#include <vector>

namespace avi2zeb::cli {

// The files that PATH arguments name: files as given, folders expanded to
// their videos (recursively, by name). Paths that do not exist are kept so
// that they are reported where they stand. A folder that cannot be read is
// said and counted in `failures`.
std::vector<std::string> expandPaths(const std::vector<std::string>& paths, int& failures);

// `path` made absolute and normal; as given when that fails.
std::string absolutePath(const std::string& path);

// The extension of the file's name with its dot (".avi"); "" when it has none.
std::string extensionOf(const std::string& path);

}  // namespace avi2zeb::cli
