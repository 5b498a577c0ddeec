/*
 * Formats milliseconds as hours, two-digit minutes and seconds, dropping leftover milliseconds.
 */
#include "PlayTime.h"

#include <cstdio>

namespace avi2zeb {

std::string FormatPlayTime(uint32_t ms) {
  char text[32];
  // For example, 3723500 ms gives "1:02:03".
  std::snprintf(text, sizeof text, "%u:%2.2u:%2.2u", ms / 3600000u, (ms / 60000u) % 60u,
                (ms / 1000u) % 60u);
  return text;
}

}  // namespace avi2zeb
