#include "Paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace avi2zeb {

namespace {
// Only '/' separates folders: a backslash is an ordinary character of a file name.
size_t lastSeparator(const std::string& path) { return path.find_last_of('/'); }
}  // namespace

std::string DataFolderFor(const std::string& documentsFolder) {
  const size_t pos = lastSeparator(documentsFolder);
  if (pos == std::string::npos || pos == 0) return documentsFolder;
  return documentsFolder.substr(0, pos + 1) + kDataFolderName;
}

std::string DocumentsFolderFrom(const std::string& home, const std::string& userDirs) {
  std::istringstream lines(userDirs);
  std::string line;
  std::string found;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(lines, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    if (value.size() < 2 || value.front() != '"') continue;
    const size_t close = value.find('"', 1);
    if (close == std::string::npos) continue;
    value = value.substr(1, close - 1);
    if (value.rfind("$HOME", 0) == 0) {
      value = home + value.substr(5);
    } else if (value.empty() || value.front() != '/') {
      continue;
    }
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    // A documents folder that is the home folder itself means "none".
    if (value != home) found = value;
  }
  return found.empty() ? JoinPath(home, "Documents") : found;
}

std::string DocumentsFolder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "Documents";
  std::string homePath = home;
  while (homePath.size() > 1 && homePath.back() == '/') homePath.pop_back();
#ifdef __linux__
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string configFolder =
      config && *config == '/' ? std::string(config) : JoinPath(homePath, ".config");
  std::ifstream file(JoinPath(configFolder, "user-dirs.dirs"));
  std::stringstream text;
  if (file) text << file.rdbuf();
  return DocumentsFolderFrom(homePath, text.str());
#else
  return JoinPath(homePath, "Documents");
#endif
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string WithDefaultExtension(const std::string& path) {
  return path.find('.') == std::string::npos ? path + ".avi" : path;
}

std::string FileTitle(const std::string& path) {
  const size_t sep = lastSeparator(path);
  std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  // The extension is the part after the last dot; a name that starts with
  // its only dot (".avi") has no extension and is its own title.
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

std::string FolderOf(const std::string& path) {
  const size_t sep = lastSeparator(path);
  if (sep == std::string::npos) return {};
  if (sep == 0) return path.substr(0, 1);
  return path.substr(0, sep);
}

bool NaturalLess(const std::string& a, const std::string& b) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      // Compare the runs' values: without leading zeros, the longer run is
      // the larger number, and runs of one length compare digit by digit.
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      if (ei - si != ej - sj) return ei - si < ej - sj;
      const int c = a.compare(si, ei - si, b, sj, ej - sj);
      if (c != 0) return c < 0;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if (i < a.size() || j < b.size()) return j < b.size() && i >= a.size();
  return a < b;
}

}  // namespace avi2zeb
