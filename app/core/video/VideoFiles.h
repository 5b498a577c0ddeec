// Which files are videos, by their names, and the videos of a folder.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace avi2zeb {

// The extensions (lower case, without the dot) of the containers the
// decoder reads.
const std::vector<std::string>& VideoExtensions();

// Whether a file name ends in one of VideoExtensions(), in any case.
bool IsVideoName(const std::string& name);

// The videos of `folder` and of the folders inside it (regular files with
// a video's name), in natural order of their paths (NaturalLess). Folders
// that cannot be read are passed over; `error` names the first. When
// `folder` itself cannot be read, `unreadable` gets why (and nothing is
// found).
std::vector<std::string> VideosInFolder(const std::string& folder, std::string* error = nullptr,
                                        std::error_code* unreadable = nullptr);

// `path` made absolute and normal; as given when that fails.
std::string AbsolutePath(const std::string& path);

// The extension of the file's name with its dot (".avi"); "" when it has none.
std::string ExtensionOf(const std::string& path);

}  // namespace avi2zeb
