// Where a stored film's positions count from.
//
// Positions count from a film's first decoded frame, as players show them:
// the first frame is at 0. Programs before counted from the start of the
// video stream, which the first frame follows by a frame or two in some
// files (B-frames in AVI); the key images they wrote keep those positions.
//
// Each film stored by a program that counts from the first frame has a
// "TIME" section, payload 4 bytes: int32 offset in milliseconds (0 or more),
// how much later than its first-frame position a key image of the film in
// the engine block places its frame. A film added with first-frame times has
// an offset of 0; a film of an earlier program that a load converted has the
// offset it learnt, and every position read from its key images is taken down
// by it.
//
// A film without the section was stored by an earlier program. A load
// converts it where the offset is known: its signature track holds every
// frame from the first, so its first time is the offset (its track's times
// are taken down by it, and the section is added). A film without a track
// (stored before tracks were kept) keeps positions from the stream's start:
// TimeOrigin::StreamStart marks it.
#pragma once

#include <cstdint>
#include <vector>

#include "DataSections.h"

namespace avi2zeb {

class SignatureTrack;

inline constexpr const char* kTimesTag = "TIME";
inline constexpr uint32_t kTimesVersion = 1;
inline constexpr size_t kTimesPayloadSize = 4;

enum class TimeOrigin {
  FirstFrame,   // positions count from the film's first decoded frame
  StreamStart,  // positions count from the start of its stream (an earlier
                // program's film whose lead is not known)
};

std::vector<uint8_t> EncodeFilmTimes(int32_t leadMs);
// False for a section that is not a sound "TIME" section (another version,
// another length, a negative lead).
bool DecodeFilmTimes(const Section& section, int32_t& leadMs);

// The origin of film `film` (0-based) of a data file's sections as a load
// leaves it: first frame with a "TIME" section or a signature track to
// convert by, else the stream's start.
TimeOrigin FilmTimeOrigin(const DataSections& sections, int film);

// `track` with every time taken down by `leadMs` (none below 0).
SignatureTrack LeadRemoved(const SignatureTrack& track, int32_t leadMs);

}  // namespace avi2zeb
