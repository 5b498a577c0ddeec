/*
 * Turns a first shard's path into the paths of the shards beside it and back, and reads every
 * shard's film table into one list of films numbered across the collection. ShardPath and
 * FirstShardPath add or strip a ".N" before the extension, and shardFiles finds such names in the
 * folder. Read then checks each shard's recorded place against its file number and against the
 * films of the sound shard before it. collectFilms numbers the films of the sound shards from each
 * one's firstFilm, and update replaces one shard after a save and numbers them again. Lookups scan
 * films_ in order, and the budget helpers decide when a shard is full.
 */
#include "Collection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "FilmIndex.h"
#include "Paths.h"
#include "SafeFile.h"

namespace avi2zeb {

namespace {

// The name of a path without its folder.
std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Splits a file name into what goes before and after a shard's ".N".
void splitName(const std::string& name, std::string& stem, std::string& extension) {
  // A dot at position 0 starts no extension: ".profile" stays whole as the stem, while
  // "current.dat" splits into "current" and ".dat".
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    stem = name;
    extension.clear();
  } else {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
}

}  // namespace

std::string ShardPath(const std::string& first, int number) {
  // Numbers up to 1, zero and negatives included, all name the first shard itself.
  if (number <= 1) return first;
  const size_t slash = first.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : first.substr(0, slash + 1);
  std::string stem, extension;
  splitName(nameOf(first), stem, extension);
  // Example: "/d/current.dat" with 3 gives folder "/d/", stem "current" and extension ".dat", so
  // "/d/current.3.dat".
  return folder + stem + "." + std::to_string(number) + extension;
}

std::string FirstShardPath(const std::string& path, int number) {
  if (number <= 1) return path;
  const std::string marker = "." + std::to_string(number);
  const size_t slash = path.rfind('/');
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  std::string stem, extension;
  splitName(path.substr(nameAt), stem, extension);
  // A name with no extension of its own ends in the marker itself: "index.2" for 2 gives back
  // "index".
  if (extension == marker) return path.substr(0, nameAt) + stem;  // "index.2"
  // Something must remain before the marker, and the stem must end with it; otherwise `path` is no
  // shard name for this number.
  if (stem.size() <= marker.size() ||
      stem.compare(stem.size() - marker.size(), marker.size(), marker))
    return path;
  const std::string first =
      path.substr(0, nameAt) + stem.substr(0, stem.size() - marker.size()) + extension;
  // The stripped name is kept only if ShardPath maps it back to exactly `path`; any other name is
  // returned unchanged.
  return ShardPath(first, number) == path ? first : path;
}

namespace {

// The shard files of the collection whose first shard is `first`, by number.
std::map<int, std::string> shardFiles(const std::string& first) {
  std::map<int, std::string> paths;
  struct stat st {};
  // The first shard is listed only when its file exists. The shards after it are found by name
  // whether it exists or not.
  if (::stat(first.c_str(), &st) == 0) paths[1] = first;
  std::string stem, extension;
  splitName(nameOf(first), stem, extension);
  const size_t slash = first.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : first.substr(0, slash);
  // A first shard directly under "/" leaves an empty folder, so the root is opened; a bare name is
  // looked up in ".". If the folder cannot be opened, only the first shard is listed.
  if (DIR* dir = ::opendir(folder.empty() ? "/" : folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      // Keeps names shaped stem + "." + something + extension with at least one character between,
      // so "current.dat" itself is skipped.
      if (name.size() <= stem.size() + extension.size() + 1 || name.compare(0, stem.size(), stem) ||
          name[stem.size()] != '.' ||
          name.compare(name.size() - extension.size(), extension.size(), extension))
        continue;
      const std::string digits =
          name.substr(stem.size() + 1, name.size() - stem.size() - 1 - extension.size());
      // Only plain decimal numbers of up to 6 digits with no leading zero count, so
      // "current.02.dat" is skipped and stoi cannot overflow.
      if (digits.empty() || digits.size() > 6 || digits[0] == '0' ||
          !std::all_of(digits.begin(), digits.end(),
                       [](char ch) { return ch >= '0' && ch <= '9'; }))
        continue;
      const int number = std::stoi(digits);
      // Number 1 is the first shard itself. The stored path is rebuilt by ShardPath, and the map
      // keeps the numbers ascending.
      if (number >= 2) paths[number] = ShardPath(first, number);
    }
    ::closedir(dir);
  }
  return paths;
}

}  // namespace

std::vector<int> ShardNumbers(const std::string& first) {
  std::vector<int> numbers;
  // The numbers come in ascending order because the map is ordered by key.
  for (const auto& entry : shardFiles(first)) numbers.push_back(entry.first);
  return numbers;
}

// ------------------------------------------------------------ collection ---

Collection Collection::Read(const std::string& first, bool alone) {
  Collection c;
  c.first_ = first;
  // The shards beside the first, by number.
  struct stat st {};
  std::map<int, std::string> paths;
  // With `alone`, only the named file is taken, as shard 1, and only if it exists.
  if (!alone)
    paths = shardFiles(first);
  else if (::stat(first.c_str(), &st) == 0)
    paths[1] = first;
  int nextFree = 0;  // the first collection number after the sound shards so far
  for (const auto& [number, path] : paths) {
    Shard shard;
    shard.number = number;
    shard.path = path;
    // A table that cannot be read keeps its failing status, so the checks below are skipped and
    // the shard gets no films.
    shard.table = readDataFileTable(path, &shard.engine);
    shard.table.sections.eraseTag(kTrackTag);
    // `bytes` stays 0 when the file cannot be stat'ed.
    if (::stat(path.c_str(), &st) == 0) shard.bytes = static_cast<uint64_t>(st.st_size);
    ShardPlace place;
    if (shard.ok()) {
      // Shard 1's recorded shard number is not compared, so a later shard opened alone as the
      // first keeps its firstFilm.
      if (!ReadShardPlace(shard.table.sections, place)) {
        shard.table.status = DataFileStatus::SectionsDamaged;
        shard.table.damage = "its place in the collection (section SHRD) is damaged";
      } else if (number > 1 && static_cast<int>(place.shard) != number) {
        // (The data file named, a shard of another collection opened alone,
        // keeps its films' numbers.)
        shard.table.status = DataFileStatus::SectionsDamaged;
        shard.table.damage = "it is shard " + std::to_string(place.shard) +
                             " of a collection, not shard " + std::to_string(number);
      } else if (static_cast<int>(place.firstFilm) < nextFree) {
        shard.table.status = DataFileStatus::SectionsDamaged;
        shard.table.damage = "its film numbers overlap those of the shard before it";
      }
    }
    if (shard.ok()) {
      shard.firstFilm = static_cast<int>(place.firstFilm);
      // Only sound shards move nextFree on, so the next shard is compared with the last sound one
      // before it.
      nextFree = shard.firstFilm + shard.count();
    }
    c.shards_.push_back(std::move(shard));
  }
  c.collectFilms();
  return c;
}

void Collection::collectFilms() {
  films_.clear();
  for (size_t s = 0; s < shards_.size(); ++s) {
    const Shard& shard = shards_[s];
    if (!shard.ok()) continue;
    const std::vector<FilmIdentity> ids = Identities(shard.table.header, shard.table.sections);
    for (int f = 0; f < shard.count(); ++f) {
      CollectionFilm film;
      // Film numbers are 1-based while firstFilm is 0-based: with firstFilm 10, film 0 of the
      // shard becomes number 11.
      film.number = shard.firstFilm + f + 1;
      // `s` counts damaged shards too, so `shard` is always an index into shards_.
      film.shard = s;
      film.film = f;
      film.identity = ids[static_cast<size_t>(f)];
      film.lengthMs = shard.table.header.length(f);
      film.tableTitle = shard.table.header.title(f);
      films_.push_back(std::move(film));
    }
  }
}

void Collection::update(int number, const std::string& path, const DataHeader& table,
                        const DataSections& sections) {
  // The first shard numbered at least `number` is where it belongs, so inserting there keeps
  // shards_ sorted by number.
  auto it = std::find_if(shards_.begin(), shards_.end(),
                         [&](const Shard& s) { return s.number >= number; });
  if (it == shards_.end() || it->number != number) {
    Shard shard;
    shard.number = number;
    it = shards_.insert(it, std::move(shard));
  }
  ShardPlace place;
  ReadShardPlace(sections, place);
  it->path = path;
  // The whole table is replaced and marked Ok, so a shard read as damaged becomes sound once it is
  // saved. `engine` and `bytes` are left as they were.
  it->table = ParsedDataFile{};
  it->table.status = DataFileStatus::Ok;
  it->table.header = table;
  it->table.sections = sections;
  it->table.sections.eraseTag(kTrackTag);
  it->firstFilm = static_cast<int>(place.firstFilm);
  // Films are numbered again, which invalidates pointers and references into films_ given out
  // before.
  collectFilms();
}

std::vector<const Shard*> Collection::damaged() const {
  // The pointers point into shards_ and become invalid when update() inserts a shard.
  std::vector<const Shard*> out;
  for (const Shard& s : shards_)
    if (!s.ok()) out.push_back(&s);
  return out;
}

const CollectionFilm* Collection::film(int number) const {
  for (const CollectionFilm& f : films_)
    if (f.number == number) return &f;
  return nullptr;
}

int Collection::find(const std::string& name) const {
  char* end = nullptr;
  // A name that parses whole as a decimal number from 1 to INT32_MAX is tried first as a film
  // number.
  const long number = std::strtol(name.c_str(), &end, 10);
  if (!name.empty() && *end == '\0' && number >= 1 && number <= INT32_MAX) {
    const CollectionFilm* f = film(static_cast<int>(number));
    // If that number is absent or removed, the search falls through to the titles, so a film
    // titled "12" can still be found.
    if (f && !f->identity.removed) return f->number;
  }
  for (const CollectionFilm& f : films_)
    if (!f.identity.removed && (f.identity.title == name || DisplayTitle(f.identity) == name))
      return f.number;
  return 0;
}

int Collection::sameContent(const Fingerprint& print) const {
  // The first match in films_ order wins, so the lowest-numbered film of the same content is
  // returned.
  for (const CollectionFilm& f : films_)
    if (!f.identity.removed && SameContent(f.identity.fingerprint, print)) return f.number;
  return 0;
}

std::string Collection::uniqueTitle(const std::string& base) const {
  auto taken = [&](const std::string& title) {
    // A title also counts as taken when its first kTitleSlotSize-1 bytes equal a stored table
    // slot, since the table keeps only that much.
    const std::string kept = CutUtf8(title, kTitleSlotSize - 1);
    for (const CollectionFilm& f : films_) {
      if (f.identity.removed) continue;
      if (f.identity.title == title || f.tableTitle == kept) return true;
    }
    return false;
  };
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    // The base is cut so that base plus suffix still fits the slot: with " (2)" of 4 bytes,
    // kTitleSlotSize-5 bytes of the base are kept.
    const std::string title = CutUtf8(base, kTitleSlotSize - 1 - suffix.size()) + suffix;
    if (!taken(title)) return title;
  }
}

int Collection::nextNumber() const {
  int next = 1;
  for (const Shard& s : shards_)
    if (s.ok()) next = std::max(next, s.firstFilm + s.count() + 1);
  return next;
}

std::string DisplayTitle(const FilmIdentity& identity) {
  const std::string name = nameOf(identity.path);
  const size_t dot = name.rfind('.');
  // Example: title "Holiday" with path "/v/holiday.avi" gives "Holiday.avi"; a file name with no
  // extension adds nothing.
  return identity.title + (dot == std::string::npos || dot == 0 ? "" : name.substr(dot));
}

// ---------------------------------------------------------------- budget ---

bool ParseByteSize(const std::string& text, uint64_t& bytes) {
  // A leading digit is required because strtoull would also accept whitespace and a sign.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // errno is set (ERANGE) when the digits overflow unsigned long long.
  if (errno) return false;
  int shift = 0;
  // The whole rest of the text must be one unit letter, so "512MB" and "1.5G" are refused.
  const std::string unit = end;
  if (unit == "K" || unit == "k")
    shift = 10;
  else if (unit == "M" || unit == "m")
    shift = 20;
  else if (unit == "G" || unit == "g")
    shift = 30;
  else if (unit == "T" || unit == "t")
    shift = 40;
  else if (!unit.empty())
    return false;
  // Refuses values whose shift would overflow: "16777216T" is 2^24 × 2^40 = 2^64 and is refused.
  if (value == 0 || value > (UINT64_MAX >> shift)) return false;
  bytes = static_cast<uint64_t>(value) << shift;
  return true;
}

uint64_t DefaultShardBudget() {
  if (const char* set = std::getenv("AVI2ZEB_SHARD_BUDGET")) {
    uint64_t bytes = 0;
    // A variable that does not parse is ignored, and the budget falls back to the machine's
    // memory.
    if (ParseByteSize(set, bytes)) return bytes;
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  // If sysconf fails, the budget is 1 GiB.
  if (pages <= 0 || page <= 0) return uint64_t{1} << 30;
  // Example: 16 GiB of physical memory gives a 4 GiB budget.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 4;
}

bool NeedsNewShard(int films, int64_t storedMs, uint64_t packedBytes, int32_t filmMs,
                   uint64_t budget) {
  if (films <= 0) return false;
  if (films >= kShardFilms) return true;
  double packed = static_cast<double>(packedBytes);
  // The packed size grows in proportion to the length added: 1 GB packed for 10 h, plus a 1 h
  // film, gives 1.1 GB, then × 2.4 = 2.64 GB against the budget. Without both lengths, the current
  // size alone is used.
  if (storedMs > 0 && filmMs > 0) packed += packed * filmMs / static_cast<double>(storedMs);
  return packed * kMemoryPerPackedByte > static_cast<double>(budget);
}

}  // namespace avi2zeb
