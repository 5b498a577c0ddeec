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
// The user's documents folder: on Linux the XDG documents folder named in
// $XDG_CONFIG_HOME/user-dirs.dirs (default $HOME/.config/user-dirs.dirs),
// else $HOME/Documents ("Documents" without $HOME).
std::string DocumentsFolder();
// The documents folder that the text of a user-dirs.dirs file names for the
// given home ("$HOME/..." or an absolute path in double quotes), or
// home + "/Documents" when it names none.
std::string DocumentsFolderFrom(const std::string& home, const std::string& userDirs);
// folder + "/" + name.
std::string JoinPath(const std::string& folder, const std::string& name);

// A chosen path with no '.' anywhere gets ".avi" appended.
std::string WithDefaultExtension(const std::string& path);
// File name without folder and without extension.
std::string FileTitle(const std::string& path);
// The path with its last component removed (no trailing separator).
std::string FolderOf(const std::string& path);

// Natural order of names: runs of digits compare by their value ("Q2"
// before "Q10"), everything else byte by byte; names equal that way (as
// "Q02" and "Q2") fall back to byte order, so the order is total.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace avi2zeb
