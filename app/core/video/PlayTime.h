// Milliseconds as "h:mm:ss" text, as the indexer shows positions and lengths.
#pragma once

#include <cstdint>
#include <string>

namespace avi2zeb {

// "%u:%2.2u:%2.2u" of hours, minutes and seconds; hours are not wrapped.
std::string FormatPlayTime(uint32_t ms);

}  // namespace avi2zeb
