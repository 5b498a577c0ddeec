// What makes a stored film the film it is, beyond its title: where it came
// from, its size and length, and a fingerprint of its pictures that survives
// renaming, re-encoding and rewriting the container. Kept per film in the
// data file's "FILM" section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DataHeader.h"

namespace avi2zeb {

class FilmIndex;

inline constexpr const char* kIdentityTag = "FILM";
// Version 2 adds each sample's change map; version 1 (without it) still
// reads.
inline constexpr uint32_t kIdentityVersion = 2;
inline constexpr uint32_t kIdentityVersionWithoutChanges = 1;
// Whether a "FILM" section of `version` is one this program reads.
inline bool KnownIdentityVersion(uint32_t version) {
  return version == kIdentityVersion || version == kIdentityVersionWithoutChanges;
}

// Pictures sampled at fixed fractions of a video's length.
struct Fingerprint {
  static constexpr int kSamples = 16;
  int32_t lengthMs = 0;
  int32_t frameCount = 0;
  // Per sample: the 64-bit difference hash of the picture reduced to 9 x 8
  // grey pixels (bit set when a pixel is brighter than its right neighbour),
  // its mean brightness and whether it is flat (too little contrast for the
  // hash to mean anything).
  std::vector<uint64_t> hashes;
  std::vector<uint8_t> means;
  std::vector<uint8_t> flat;
  // Per sample, what changes in the picture over the next kChangeMs: the
  // mean absolute difference to the picture kChangeMs later, in a grid of
  // kChangeCells cells (row by row), or no map (changeKnown 0) where the
  // video ends before. Other moments of one fixed scene share its still
  // background, not its motion. Empty for fingerprints stored without it.
  static constexpr int kChangeMs = 200;
  static constexpr int kChangeGrid = 8;
  static constexpr int kChangeCells = kChangeGrid * kChangeGrid;
  std::vector<uint8_t> changes;  // kChangeCells per sample
  std::vector<uint8_t> changeKnown;
  bool empty() const { return hashes.empty(); }
  bool hasChanges() const { return !changeKnown.empty(); }
};

// Decodes the samples of the video at `path`. False, with `error`, when the
// video cannot be opened or yields no picture.
bool ComputeFingerprint(const std::string& path, Fingerprint& out, std::string& error);

// Whether two fingerprints are of the same length: lengths within two and a
// half frames of the lower frame rate (so a copy at another rate is of the
// same length); without a frame count (a video that does not announce
// one), lengths within 2 % (at least one second).
bool SameLength(const Fingerprint& a, const Fingerprint& b);

// Whether two fingerprints are of the same pictures: the same length,
// nearly all samples alike and, where both carry change maps, nearly all
// samples that show motion changing alike.
bool SameContent(const Fingerprint& a, const Fingerprint& b);

struct FilmIdentity {
  std::string path;   // absolute path of the file when it was added
  uint64_t size = 0;  // its size in bytes
  std::string title;  // the whole display title, unique in the index
  Fingerprint fingerprint;
  // No film: the slot's film was removed and the slot is free for the next
  // add (programs before free slots kept such an identity with this flag).
  bool removed = false;
};

// The payload of the current version (kIdentityVersion).
std::vector<uint8_t> EncodeIdentity(const FilmIdentity& identity);
// False for a payload that is not a sound identity of `version`.
bool DecodeIdentity(const std::vector<uint8_t>& payload, FilmIdentity& identity,
                    uint32_t version = kIdentityVersion);

// The identities of the index's films, by 0-based film index; a film stored
// without one (by an older program) gets its table title and nothing else.
std::vector<FilmIdentity> Identities(const FilmIndex& index);
// The same from a film table and its sections (a data file read without
// building its engine).
std::vector<FilmIdentity> Identities(const DataHeader& table, const DataSections& sections);
void StoreIdentity(FilmIndex& index, int film, const FilmIdentity& identity);

// Removes the key images of film `film` (0-based) from the tree: every base
// of the film goes, and a base of the film's under which key images of other
// films hang stays for them, taking the value of one of theirs. Afterwards
// no base carries the film's number. Returns how many bases were removed.
int RemoveFilmKeys(FilmIndex& index, int film);

// `text` cut to at most `maxBytes` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, size_t maxBytes);

}  // namespace avi2zeb
