// Where the indexer keeps its data, and how it names videos.
#pragma once

#include <string>

namespace avi2zeb {

inline constexpr const char* kDataFileName = "current.dat";
inline constexpr const char* kDemoFileName = "demo.avi";
inline constexpr const char* kDataFolderName = "AVI_2_ZEB";

// The data folder is a sibling of the documents folder: everything after the
// last separator ('/' or '\', the first character not examined) is replaced
// by "AVI_2_ZEB"; without a separator the documents path itself is used.
std::string DataFolderFor(const std::string& documentsFolder);
// The user's documents folder: $HOME/Documents ("Documents" without $HOME).
std::string DocumentsFolder();
// folder + "/" + name.
std::string JoinPath(const std::string& folder, const std::string& name);

// A chosen path with no '.' anywhere gets ".avi" appended.
std::string WithDefaultExtension(const std::string& path);
// File name without folder and without extension.
std::string FileTitle(const std::string& path);
// The path with its last component removed (no trailing separator).
std::string FolderOf(const std::string& path);

}  // namespace avi2zeb
