#pragma once
#include <string_view>

// Writes one line to standard error, prefixed with the local date and time
// ("2025/01/31 14:05:09 text"). Lines from different threads never interleave.
void logLine(std::string_view text);
