// Whole lines to the standard streams, each in a single write so that lines from different threads
// do not interleave. Standard-error lines carry the local "2025/03/07 14:05:09 " prefix.
#pragma once

#include <string_view>

namespace quobex {

void stderrLine(std::string_view line);
void stdoutLine(std::string_view line);

}  // namespace quobex
