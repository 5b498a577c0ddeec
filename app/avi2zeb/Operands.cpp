/*
 * Turns PATH operands into a flat list of files, expanding folders through VideosInFolder.
 */
#include "Operands.h"

#include <filesystem>

#include "Console.h"
#include "SearchReport.h"
#include "VideoFiles.h"

namespace fs = std::filesystem;

namespace avi2zeb::cli {

std::vector<std::string> expandPaths(const std::vector<std::string>& paths, int& failures) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code ec;
    // The error code is ignored, so a missing or unstatable path falls through as a plain file and
    // is reported later where it is used.
    if (!fs::is_directory(path, ec)) {
      files.push_back(path);
      continue;
    }
    std::error_code unreadable;
    const std::vector<std::string> found = VideosInFolder(path, nullptr, &unreadable);
    if (unreadable) {
      console.error(shown(path) + ": the folder cannot be read: " + unreadable.message());
      ++failures;
      continue;
    }
    // An empty folder only gives a note and is not counted as a failure.
    if (found.empty()) console.note("avi2zeb: " + shown(path) + ": no video files in this folder");
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

}  // namespace avi2zeb::cli
