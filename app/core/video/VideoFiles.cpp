/*
 * Recognises video files by the extension of their names and lists the videos under a folder.
 * IsVideoName lowercases the text after the last dot and looks it up in the fixed list of
 * VideoExtensions(). VideosInFolder walks the folder recursively, keeps the regular files that
 * pass that test, and sorts them with NaturalLess.
 */
#include "VideoFiles.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "Paths.h"

namespace avi2zeb {

const std::vector<std::string>& VideoExtensions() {
  static const std::vector<std::string> kExtensions = {
      "avi", "mp4", "m4v", "mkv", "mov", "webm", "mpg", "mpeg", "mpe", "m2v", "ts",  "m2ts",
      "mts", "wmv", "asf", "flv", "ogv", "ogg",  "3gp", "3g2",  "dv",  "vob", "mxf", "divx"};
  return kExtensions;
}

bool IsVideoName(const std::string& name) {
  const size_t dot = name.rfind('.');
  // A name whose only dot is the first character, as in ".mp4", has no extension; "clip.MP4" gives
  // "mp4" and matches.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto& known = VideoExtensions();
  return std::find(known.begin(), known.end(), ext) != known.end();
}

std::vector<std::string> VideosInFolder(const std::string& folder, std::string* error,
                                        std::error_code* unreadable) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  // With skip_permission_denied, a folder that cannot be opened is passed over rather than failing
  // the walk.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    if (error) *error = folder + ": " + ec.message();
    if (unreadable) *unreadable = ec;
    return found;
  }
  // A failed step ends the walk; the files found so far are kept and sorted.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      if (error && error->empty()) *error = folder + ": " + ec.message();
      break;
    }
    // A file whose type cannot be read is skipped.
    std::error_code typeError;
    if (it->is_regular_file(typeError) && IsVideoName(it->path().filename().string()))
      found.push_back(it->path().string());
  }
  std::sort(found.begin(), found.end(), NaturalLess);
  return found;
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec);
  // lexically_normal removes "." and ".." steps.
  return ec ? path : p.lexically_normal().string();
}

std::string ExtensionOf(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const size_t dot = name.rfind('.');
  // Same dot rule as IsVideoName, but the dot is kept.
  return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

}  // namespace avi2zeb
