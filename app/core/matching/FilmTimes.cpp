/*
 * Encodes and decodes a film's "TIME" section, tells from a data file's sections where a film's
 * positions count from, and takes a learnt lead off a signature track's times.
 */
#include "FilmTimes.h"

#include <algorithm>

#include "FilmIndex.h"
#include "FrameSignature.h"

namespace avi2zeb {

std::vector<uint8_t> EncodeFilmTimes(int32_t leadMs) {
  std::vector<uint8_t> payload;
  // A negative lead is written as 0.
  PutU32(payload, static_cast<uint32_t>(std::max(leadMs, 0)));
  return payload;
}

bool DecodeFilmTimes(const Section& section, int32_t& leadMs) {
  if (section.tag != kTimesTag || section.version != kTimesVersion ||
      section.payload.size() != kTimesPayloadSize)
    return false;
  const auto lead = static_cast<int32_t>(GetU32(section.payload.data()));
  // A stored value of 2^31 or more reads back negative through the cast and refuses the section.
  if (lead < 0) return false;
  leadMs = lead;
  return true;
}

TimeOrigin FilmTimeOrigin(const DataSections& sections, int film) {
  if (film < 0) return TimeOrigin::StreamStart;
  const auto f = static_cast<uint32_t>(film);
  if (sections.get(kTimesTag, f)) return TimeOrigin::FirstFrame;
  // A track of at least one frame (its count leads its payload).
  const Section* track = sections.get(kTrackTag, f);
  return track && track->payload.size() >= 4 && GetU32(track->payload.data()) > 0
             ? TimeOrigin::FirstFrame
             : TimeOrigin::StreamStart;
}

SignatureTrack LeadRemoved(const SignatureTrack& track, int32_t leadMs) {
  SignatureTrack out;
  // Times the lead would take below 0 become 0: with a 40 ms lead, 20 ms becomes 0 and 100 ms
  // becomes 60.
  for (size_t i = 0; i < track.size(); ++i)
    out.append(std::max(track.timeAt(i) - leadMs, 0), track.at(i));
  return out;
}

}  // namespace avi2zeb
