/*
 * Turns the PATH arguments of add and search into file paths: a folder is walked recursively for
 * files whose lowercased extension is a known video type, and each folder's finds are sorted in
 * natural order and appended in argument order. Two helpers make a path absolute and take the
 * extension of a file name.
 */
#include "VideoFiles.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "Console.h"
#include "Paths.h"
#include "SearchReport.h"

namespace fs = std::filesystem;

namespace avi2zeb::cli {

namespace {

bool isVideoName(const std::string& name) {
  static const std::set<std::string> kExtensions = {
      "avi", "mp4", "m4v", "mkv", "mov", "webm", "mpg", "mpeg", "mpe", "m2v", "ts",  "m2ts",
      "mts", "wmv", "asf", "flv", "ogv", "ogg",  "3gp", "3g2",  "dv",  "vob", "mxf", "divx"};
  const size_t dot = name.rfind('.');
  // A name with no dot, or with only a leading dot such as ".avi", has no extension.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return kExtensions.count(ext) > 0;
}

}  // namespace

std::vector<std::string> expandPaths(const std::vector<std::string>& paths, int& failures) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code ec;
    // Anything that is not a folder, including a path that does not exist or cannot be checked, is
    // kept for the command to report.
    if (!fs::is_directory(path, ec)) {
      files.push_back(path);
      continue;
    }
    std::vector<std::string> found;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      console.error(shown(path) + ": the folder cannot be read: " + ec.message());
      ++failures;
      continue;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // An error while walking ends this folder's walk; what was found so far is still used.
      if (ec) break;
      std::error_code typeError;
      // An entry whose type cannot be read counts as not a regular file.
      if (it->is_regular_file(typeError) && isVideoName(it->path().filename().string()))
        found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end(), NaturalLess);
    if (found.empty()) console.note("avi2zeb: " + shown(path) + ": no video files in this folder");
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

std::string extensionOf(const std::string& path) {
  const std::string name = FileName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

}  // namespace avi2zeb::cli
