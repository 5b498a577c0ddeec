/*
 * Writes the keys that a one-shard search adds to its JSON output, reads such output back with a
 * check of every field's type and range, and merges the results of several shards. ShardJson and
 * ShardFramesJson write the shard and each video's frames; ReadShardResult reads the shard, its
 * films and tracks, and then each search through readVideo, which also checks that every matched
 * film is listed and has a track. Signatures travel as base64 text of their cell bytes.
 * MergeShardResults checks that the results agree and fit together, then builds each video's
 * merged similarities and runs through MergeRuns.
 */
#include "ShardResult.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>

namespace avi2zeb {

namespace {

// The standard base64 alphabet: a 6-bit value from 0 to 63 indexes its character.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs each group of up to three bytes into 24 bits and writes four 6-bit characters. A short
// last group is padded with '=': two bytes give three characters and one '=', and one byte gives
// two characters and "==".
std::string toBase64(const uint8_t* data, size_t size) {
  std::string out;
  // Rounds up to whole groups of four, so 192 bytes reserve 256 characters.
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t b = (uint32_t{data[i]} << 16) | (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0) |
                       (i + 2 < size ? uint32_t{data[i + 2]} : 0);
    out += kBase64[(b >> 18) & 63];
    out += kBase64[(b >> 12) & 63];
    out += i + 1 < size ? kBase64[(b >> 6) & 63] : '=';
    out += i + 2 < size ? kBase64[b & 63] : '=';
  }
  return out;
}

// Rejects text whose length is not a multiple of four, and any character outside the alphabet. A
// '=' outside the last group's padding reads as -1 and fails.
bool fromBase64(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 4) return false;
  out.reserve(text.size() / 4 * 3);
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only in the last group. "xx==" gives 2, so one byte is written, and "xxx="
    // gives 1, so two bytes are written. A '=' in the third place without a fourth '=' is not
    // counted and then fails as a character.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    uint32_t b = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded places add zero bits, so the shift still builds a full 24-bit group.
      const int v = k >= 4 - pad ? 0 : value(text[i + k]);
      if (v < 0) return false;
      b = (b << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<uint8_t>(b >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(b >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(b));
  }
  return true;
}

// Typed reads of one key; each false when the key is missing or of another
// type or range.
bool readInt(const nlohmann::json& o, const char* key, int64_t low, int64_t high, int64_t& out) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return false;
  // An unsigned value above INT64_MAX is clamped to INT64_MAX, so it fails every upper bound used
  // in this file rather than wrapping negative.
  const int64_t v =
      it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX ? INT64_MAX : it->get<int64_t>();
  if (v < low || v > high) return false;
  out = v;
  return true;
}

bool readString(const nlohmann::json& o, const char* key, std::string& out) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A frame's signature: its 192 cells in base64 (256 characters).
std::string signatureText(const FrameSignature& s) {
  // Writes kSignatureCells bytes taken from the start of the cell array, which readSignature
  // copies back in the same order.
  return toBase64(reinterpret_cast<const uint8_t*>(s.cells.data()), kSignatureCells);
}

bool readSignature(const nlohmann::json& j, FrameSignature& s) {
  std::vector<uint8_t> bytes;
  // Anything other than exactly kSignatureCells decoded bytes is damage, so a valid signature is
  // always 256 characters for 192 cells.
  if (!j.is_string() || !fromBase64(j.get<std::string>(), bytes) || bytes.size() != kSignatureCells)
    return false;
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<uint8_t*>(s.cells.data()));
  return true;
}

// A column of numbers of `count` entries.
const nlohmann::json* column(const nlohmann::json& o, const char* key, size_t count) {
  // Callers treat null as a missing column, whether the key is absent, holds no array, or has a
  // different length from the frame count.
  const auto it = o.find(key);
  if (it == o.end() || !it->is_array() || it->size() != count) return nullptr;
  return &*it;
}

// The most frames a result may hold for one video (ten hours at 60 fps), and
// the most films of a shard.
constexpr size_t kMaxFrames = 2'160'000;
constexpr size_t kMaxShardFilms = 100'000;

// Reads one search object: its source path and length, its frame count, and six parallel columns
// that must each hold exactly that many entries, followed by a check of every frame.
bool readVideo(const nlohmann::json& search, const ShardResult& result, ShardVideo& v,
               std::string& error) {
  const auto source = search.find("source");
  const auto detail = search.find("shard_frames");
  if (source == search.end() || !source->is_object() || detail == search.end() ||
      !detail->is_object()) {
    error = "a search lacks its source or its frames";
    return false;
  }
  int64_t length = 0, frames = 0, reached = 0;
  if (!readString(*source, "path", v.path) ||
      !readInt(*source, "length_ms", 0, INT32_MAX, length) ||
      !readInt(search, "frames", 0, kMaxFrames, frames) ||
      !readInt(*detail, "reached_ms", INT32_MIN, INT32_MAX, reached) ||
      !readString(*detail, "decode_error", v.decodeError)) {
    error = "a search lacks its source, length or frame count";
    return false;
  }
  v.lengthMs = static_cast<int32_t>(length);
  v.reachedMs = static_cast<int32_t>(reached);
  const size_t n = static_cast<size_t>(frames);
  const nlohmann::json* ms = column(*detail, "ms", n);
  const nlohmann::json* film = column(*detail, "film", n);
  const nlohmann::json* filmMs = column(*detail, "film_ms", n);
  const nlohmann::json* similarity = column(*detail, "similarity", n);
  const nlohmann::json* flat = column(*detail, "flat", n);
  const nlohmann::json* signatures = column(*detail, "signatures", n);
  if (!ms || !film || !filmMs || !similarity || !flat || !signatures) {
    error = "the frames of " + v.path + " are incomplete";
    return false;
  }
  // Results of programs that did not try mirror images have no such column.
  const nlohmann::json* mirrored =
      detail->contains("mirrored") ? column(*detail, "mirrored", n) : nullptr;
  if (detail->contains("mirrored") && !mirrored) {
    error = "the frames of " + v.path + " are incomplete";
    return false;
  }
  v.frames.resize(n);
  v.signatures.resize(n);
  // Frame film numbers are 1-based, with 0 meaning no film. For example, firstFilm 99 means
  // numbers from 100 upward.
  const int64_t firstNumber = result.firstFilm + 1;
  for (size_t k = 0; k < n; ++k) {
    FrameMatch& m = v.frames[k];
    const nlohmann::json &a = (*ms)[k], &f = (*film)[k], &p = (*filmMs)[k], &s = (*similarity)[k],
                         &l = (*flat)[k];
    if (!a.is_number_integer() || !f.is_number_integer() || !p.is_number_integer() ||
        !s.is_number() || !l.is_number_integer()) {
      error = "frame " + std::to_string(k) + " of " + v.path + " is not numbers";
      return false;
    }
    const int64_t at = a.get<int64_t>(), number = f.get<int64_t>(), pos = p.get<int64_t>(),
                  isFlat = l.get<int64_t>();
    const double sim = s.get<double>();
    // A non-zero number must name a film listed in this shard.
    const bool inShard =
        number == 0 || (number >= firstNumber && number <= INT32_MAX &&
                        std::any_of(result.films.begin(), result.films.end(),
                                    [&](const ShardFilm& x) { return x.number == number; }));
    if (at < INT32_MIN || at > INT32_MAX || !inShard || pos < INT32_MIN || pos > INT32_MAX ||
        !std::isfinite(sim) || sim < 0.0 || (isFlat != 0 && isFlat != 1) ||
        (number != 0 && !result.tracks.count(static_cast<int>(number - 1)))) {
      error = "frame " + std::to_string(k) + " of " + v.path + " is out of range";
      return false;
    }
    m.sourceMs = static_cast<int32_t>(at);
    // Converts to the in-memory form: 0-based, with -1 for no film.
    m.film = number == 0 ? -1 : static_cast<int>(number - 1);
    m.filmMs = static_cast<int32_t>(pos);
    m.similarity = sim;
    m.flat = isFlat == 1;
    if (mirrored) {
      const nlohmann::json& r = (*mirrored)[k];
      if (!r.is_number_integer() || (r.get<int64_t>() != 0 && r.get<int64_t>() != 1)) {
        error = "frame " + std::to_string(k) + " of " + v.path + " is out of range";
        return false;
      }
      m.mirrored = r.get<int64_t>() == 1;
    }
    if (!readSignature((*signatures)[k], v.signatures[k])) {
      error = "the signature of frame " + std::to_string(k) + " of " + v.path + " is damaged";
      return false;
    }
  }
  return true;
}

}  // namespace

// A failed shard writes only its identity and error, and ReadShardResult stops reading at that
// error in the same way.
nlohmann::json ShardJson(const ShardResult& r) {
  nlohmann::json shard = {{"number", r.shard},
                          {"first_number", r.firstFilm + 1},
                          {"path", r.shardPath},
                          {"collection_shards", r.known}};
  if (!r.error.empty()) {
    shard["error"] = r.error;
    return shard;
  }
  nlohmann::json films = nlohmann::json::array();
  for (const ShardFilm& f : r.films)
    films.push_back({{"number", f.number},
                     {"title", f.title},
                     {"path", f.path},
                     {"length_ms", f.lengthMs},
                     {"removed", f.removed}});
  shard["films"] = films;
  nlohmann::json tracks = nlohmann::json::array();
  for (const auto& [film, track] : r.tracks) {
    nlohmann::json ms = nlohmann::json::array(), signatures = nlohmann::json::array();
    for (size_t i = 0; i < track.size(); ++i) {
      ms.push_back(track.timeAt(i));
      signatures.push_back(signatureText(track.at(i)));
    }
    // Track numbers are written 1-based, like film numbers.
    tracks.push_back({{"number", film + 1}, {"ms", ms}, {"signatures", signatures}});
  }
  shard["tracks"] = tracks;
  return shard;
}

nlohmann::json ShardFramesJson(const ShardVideo& v) {
  nlohmann::json ms = nlohmann::json::array(), film = nlohmann::json::array(),
                 filmMs = nlohmann::json::array(), similarity = nlohmann::json::array(),
                 flat = nlohmann::json::array(), mirrored = nlohmann::json::array();
  for (const FrameMatch& m : v.frames) {
    ms.push_back(m.sourceMs);
    // Adding one turns -1 (no film) into 0, the reader's value for no film.
    film.push_back(m.film + 1);
    filmMs.push_back(m.filmMs);
    similarity.push_back(m.similarity);
    flat.push_back(m.flat ? 1 : 0);
    // Mirrored is always written, so results from this writer always carry the column.
    mirrored.push_back(m.mirrored ? 1 : 0);
  }
  nlohmann::json signatures = nlohmann::json::array();
  for (const FrameSignature& s : v.signatures) signatures.push_back(signatureText(s));
  return {{"ms", ms},
          {"film", film},
          {"film_ms", filmMs},
          {"similarity", similarity},
          {"flat", flat},
          {"mirrored", mirrored},
          {"signatures", signatures},
          {"decode_error", v.decodeError},
          {"reached_ms", v.reachedMs}};
}

bool ReadShardResult(const std::string& text, ShardResult& out, std::string& error) {
  // Resets `out` first so nothing of an earlier value survives. A failed read may still leave the
  // fields read before the failing one.
  out = ShardResult{};
  // Parses without exceptions: invalid text yields a discarded value instead of throwing.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "it is not JSON output of avi2zeb search";
    return false;
  }
  const auto shard = j.find("shard");
  if (!readString(j, "data", out.data) || shard == j.end() || !shard->is_object()) {
    error = "it is not the result of a search of one shard (avi2zeb search --json of one shard)";
    return false;
  }
  int64_t number = 0, first = 0;
  const auto known = shard->find("collection_shards");
  if (!readInt(*shard, "number", 1, 999999, number) ||
      !readInt(*shard, "first_number", 1, INT32_MAX, first) ||
      !readString(*shard, "path", out.shardPath) || known == shard->end() || !known->is_array() ||
      known->size() > 999999) {
    error = "its shard is not named";
    return false;
  }
  out.shard = static_cast<int>(number);
  out.firstFilm = static_cast<int>(first - 1);
  for (const nlohmann::json& k : *known) {
    if (!k.is_number_integer() || k.get<int64_t>() < 1 || k.get<int64_t>() > 999999) {
      error = "its list of the collection's shards is damaged";
      return false;
    }
    out.known.push_back(k.get<int>());
  }
  // A shard with an error has no films, tracks or searches to read.
  if (shard->contains("error")) {
    if (!readString(*shard, "error", out.error) || out.error.empty()) {
      error = "its error is not a text";
      return false;
    }
    return true;
  }
  const auto films = shard->find("films");
  const auto tracks = shard->find("tracks");
  const auto searches = j.find("searches");
  if (films == shard->end() || !films->is_array() || films->size() > kMaxShardFilms ||
      tracks == shard->end() || !tracks->is_array() || tracks->size() > kMaxShardFilms ||
      searches == j.end() || !searches->is_array()) {
    error = "its films, tracks or searches are missing";
    return false;
  }
  // Collects film numbers to reject duplicates and to make sure that every track names a listed
  // film.
  std::set<int> numbers;
  for (const nlohmann::json& f : *films) {
    ShardFilm film;
    int64_t n = 0, length = 0;
    if (!f.is_object() || !readInt(f, "number", first, INT32_MAX, n) ||
        !readString(f, "title", film.title) || !readString(f, "path", film.path) ||
        !readInt(f, "length_ms", INT32_MIN, INT32_MAX, length) || !f.contains("removed") ||
        !f["removed"].is_boolean() || !numbers.insert(static_cast<int>(n)).second) {
      error = "a film of shard " + std::to_string(number) + " is damaged";
      return false;
    }
    film.number = static_cast<int>(n);
    film.lengthMs = static_cast<int32_t>(length);
    film.removed = f["removed"].get<bool>();
    out.films.push_back(std::move(film));
  }
  for (const nlohmann::json& t : *tracks) {
    int64_t n = 0;
    SignatureTrack track;
    // Each step of the chain runs only while the previous ones held, so `t["ms"]` is never indexed
    // unless it is an array.
    bool sound = t.is_object() && readInt(t, "number", first, INT32_MAX, n) &&
                 numbers.count(static_cast<int>(n)) && t.contains("ms") && t["ms"].is_array() &&
                 t["ms"].size() <= kMaxFrames;
    const nlohmann::json* signatures = sound ? column(t, "signatures", t["ms"].size()) : nullptr;
    sound = sound && signatures;
    for (size_t i = 0; sound && i < t["ms"].size(); ++i) {
      const nlohmann::json& at = t["ms"][i];
      FrameSignature s;
      sound = at.is_number_integer() && at.get<int64_t>() >= INT32_MIN &&
              at.get<int64_t>() <= INT32_MAX && readSignature((*signatures)[i], s) &&
              track.append(static_cast<int32_t>(at.get<int64_t>()), s);
    }
    // A second track for the same film fails here because emplace does not replace it.
    if (!sound || !out.tracks.emplace(static_cast<int>(n - 1), std::move(track)).second) {
      error = "a film track of shard " + std::to_string(number) + " is damaged";
      return false;
    }
  }
  for (const nlohmann::json& s : *searches) {
    ShardVideo v;
    if (!s.is_object() || !readVideo(s, out, v, error)) {
      // readVideo names the exact problem; a search that is not an object falls back to the
      // general text.
      if (error.empty()) error = "a search is damaged";
      return false;
    }
    out.videos.push_back(std::move(v));
  }
  return true;
}

// Takes the results by value, so sorting them leaves the caller's vector untouched.
bool MergeShardResults(std::vector<ShardResult> results, MergedResults& out, std::string& error) {
  out = MergedResults{};
  if (results.empty()) {
    error = "there is no result to merge";
    return false;
  }
  // Sorting by shard number puts duplicates next to each other for the check below, and makes the
  // lowest-numbered shard the lead.
  std::sort(results.begin(), results.end(),
            [](const ShardResult& a, const ShardResult& b) { return a.shard < b.shard; });
  auto named = [](const ShardResult& r) {
    return "shard " + std::to_string(r.shard) + " (" + r.shardPath + ")";
  };
  for (size_t i = 1; i < results.size(); ++i)
    if (results[i].shard == results[i - 1].shard) {
      error = named(results[i]) + " has two results";
      return false;
    }
  for (const ShardResult& r : results)
    if (!r.error.empty()) {
      error = named(r) + " failed: " + r.error;
      return false;
    }
  std::set<int> present, known;
  for (const ShardResult& r : results) {
    present.insert(r.shard);
    known.insert(r.known.begin(), r.known.end());
  }
  // Every shard named by any result's list must have a result. A shard that no list names can be
  // absent without notice.
  for (const int k : known)
    if (!present.count(k)) {
      error = "shard " + std::to_string(k) + " of the collection has no result";
      return false;
    }
  // The shards' films must not overlap, as in the collection.
  int nextFree = 0;
  // `nextFree` is the highest 1-based film number seen so far, and a shard's 0-based firstFilm
  // must not be below it. If the previous shard's last film is number 50, nextFree is 50, so the
  // next shard's firstFilm must be at least 50, which makes its first number at least 51.
  for (const ShardResult& r : results) {
    if (r.firstFilm < nextFree) {
      error = named(r) + ": its film numbers overlap those of the shard before it";
      return false;
    }
    for (const ShardFilm& f : r.films) {
      nextFree = std::max(nextFree, f.number);
      out.films.push_back(f);
    }
    // A shard with no films still moves the bound up to its own firstFilm.
    nextFree = std::max(nextFree, r.firstFilm);
  }
  std::sort(out.films.begin(), out.films.end(),
            [](const ShardFilm& a, const ShardFilm& b) { return a.number < b.number; });
  const ShardResult& lead = results.front();
  out.data = lead.data;
  // Every result must list the same videos in the same order, with equal frame times and flat
  // flags frame by frame, so frame k means the same frame in every shard.
  for (const ShardResult& r : results) {
    bool same = r.videos.size() == lead.videos.size();
    for (size_t i = 0; same && i < r.videos.size(); ++i) {
      const ShardVideo &a = r.videos[i], &b = lead.videos[i];
      same = a.path == b.path && a.frames.size() == b.frames.size();
      for (size_t k = 0; same && k < a.frames.size(); ++k)
        same = a.frames[k].sourceMs == b.frames[k].sourceMs && a.frames[k].flat == b.frames[k].flat;
    }
    if (!same) {
      error = named(r) + " searched other videos or frames than " + named(lead);
      return false;
    }
  }
  // Tracks are indexed by 0-based collection number, and gaps hold default tracks. The reader only
  // accepts tracks of a shard's listed films, and the overlap check keeps those film numbers in
  // separate ranges, so no track replaces one from another shard.
  std::vector<SignatureTrack> tracks;
  for (const ShardResult& r : results)
    for (const auto& [film, track] : r.tracks) {
      if (tracks.size() <= static_cast<size_t>(film)) tracks.resize(static_cast<size_t>(film) + 1);
      tracks[static_cast<size_t>(film)] = track;
    }
  for (size_t i = 0; i < lead.videos.size(); ++i) {
    MergedVideo m;
    const ShardVideo& v = lead.videos[i];
    m.path = v.path;
    m.lengthMs = v.lengthMs;
    m.frames = static_cast<int32_t>(v.frames.size());
    // A video's decoding ends alike for every shard; the shortest is told.
    m.decodeError = v.decodeError;
    m.reachedMs = v.reachedMs;
    std::vector<std::vector<FrameMatch>> local(results.size());
    std::vector<PartRun> parts;
    m.similarities.assign(v.frames.size(), 0.0);
    for (size_t p = 0; p < results.size(); ++p) {
      const ShardVideo& part = results[p].videos[i];
      if (m.decodeError.empty()) m.decodeError = part.decodeError;
      local[p] = part.frames;
      for (size_t k = 0; k < local[p].size(); ++k) {
        FrameMatch& f = local[p][k];
        // The equal frame counts checked above make index k valid in every shard; each frame keeps
        // the highest similarity any shard found.
        m.similarities[k] = std::max(m.similarities[k], f.similarity);
        // Makes the film number relative to the shard's first film. For example, collection film
        // 104 in a shard whose firstFilm is 100 becomes 4, and the part carries firstFilm
        // alongside.
        if (f.film >= 0) f.film -= results[p].firstFilm;
      }
      // The part points into `local` and `results`; both stay alive until MergeRuns returns.
      parts.push_back({results[p].firstFilm, &local[p], &part.signatures});
    }
    m.matches = MergeRuns(parts, tracks);
    out.videos.push_back(std::move(m));
  }
  return true;
}

}  // namespace avi2zeb
