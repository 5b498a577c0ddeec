// Which files are videos, by their names, and the videos of a folder.
#pragma once

#include <string>
#include <vector>

namespace avi2zeb {

// The extensions (lower case, without the dot) of the containers the
// decoder reads.
const std::vector<std::string>& VideoExtensions();

// Whether a file name ends in one of VideoExtensions(), in any case.
bool IsVideoName(const std::string& name);

// The videos of `folder` and of the folders inside it (regular files with
// a video's name), in natural order of their paths (NaturalLess). Folders
// that cannot be read are passed over; `error` names the first.
std::vector<std::string> VideosInFolder(const std::string& folder, std::string* error = nullptr);

}  // namespace avi2zeb
