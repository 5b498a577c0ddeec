// What a search found, in the shapes people read and programs parse: the
// matched ranges in text cells that keep a table aligned and a terminal sane, JSON,
// and a self-contained HTML report with a timeline per film and thumbnail
// pairs of every matched range.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FilmIndex.h"
#include "MatchRanges.h"

namespace avi2zeb {

// "h:mm:ss.t": a time of a range, to a tenth of a second.
std::string FormatRangeTime(int32_t ms);

struct FilmResult {
  int number = 0;     // 1-based film number in the index
  std::string title;  // unique display title
  std::string path;   // file the film was added from ("" when not known)
  int32_t lengthMs = 0;
  // Frames of its ranges that match (confidence at least kMatchConfidence);
  // the frames of its possible matches are counted apart and not in the
  // share.
  uint32_t matchedFrames = 0;
  uint32_t possibleFrames = 0;
  double sharePercent = 0.0;       // matched frames x 100 / searched frames
  double confidence = 0.0;         // FilmConfidence of its ranges
  std::vector<MatchRange> ranges;  // the film's ranges, in source order, possible ones too

  // Only possible matches: no range of it matches, some possibly does.
  bool possibleOnly() const { return matchedFrames == 0 && possibleFrames > 0; }
};

// "0.93": a confidence as people read it (ShownConfidence: cut to two
// places, so a possible match never shows the threshold).
std::string FormatConfidence(double confidence);
// "0.50": the threshold, as FormatConfidence shows it.
std::string FormatConfidenceThreshold();

struct SearchResult {
  std::string path;  // the searched video
  int32_t lengthMs = 0;
  int32_t frames = 0;
  int32_t flatFrames = 0;         // too flat to identify anything
  std::vector<FilmResult> films;  // every film of the index, by number
};

// ---- text ---------------------------------------------------------------
// `text` with control characters and bytes that are not UTF-8 written as
// \xHH (and a backslash as \\), so that nothing reaches a terminal raw.
std::string EscapeForTerminal(const std::string& text);
// Columns that `text` (UTF-8, already escaped) takes on a terminal.
int DisplayWidth(const std::string& text);
// `text` cut to at most `width` columns (ending in "..." when cut) and padded
// with spaces to exactly `width` columns; on the left when `right`.
std::string FitToWidth(const std::string& text, int width, bool right = false);
// The last component of a path.
std::string FileName(const std::string& path);

// ---- JSON ---------------------------------------------------------------
nlohmann::json ToJson(const MatchRange& range);
nlohmann::json ToJson(const SearchResult& result);
// Serialises with invalid UTF-8 replaced, so the output is always valid.
std::string DumpJson(const nlohmann::json& value);

// ---- HTML report --------------------------------------------------------
// A picture of a video at a time, as JPEG bytes; empty when there is none.
using ThumbnailSource = std::function<std::vector<uint8_t>(const std::string& path, int32_t ms)>;
// Decodes the frame at `ms` of the video at `path` and encodes it as a JPEG
// of at most 240 x 180.
std::vector<uint8_t> VideoThumbnail(const std::string& path, int32_t ms);
// The file: URL of a file, its path made absolute and percent-encoded (all
// but letters, digits, "/", "-", ".", "_" and "~").
std::string FileUrl(const std::string& path);
// One self-contained HTML page (styles and script inline, pictures as data:
// URLs) for the searches of one run against the index `dataPath`: a summary
// (searched videos, films found, matched time), then per searched video and
// film that matches, the largest share first, a timeline, the video and the
// film in players side by side, and per matched range a thumbnail pair
// whose times play both from the range's start (at most `maxRangesPerFilm`
// pairs per film, 0: all; the other ranges as links only). The films without
// intersection are folded away.
std::string HtmlReport(const std::vector<SearchResult>& results, const std::string& dataPath,
                       const ThumbnailSource& thumbnails, int maxRangesPerFilm = 0);

}  // namespace avi2zeb
