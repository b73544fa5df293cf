// The descriptors a process holds, for tests that check what a child would inherit.
#pragma once

#include <map>
#include <string>

namespace quobex::testing {

// Every open descriptor of this process with what it refers to ("socket:[123]", a path).
std::map<int, std::string> openDescriptors();

// Those of `now` that were not open, with the same target, in `before`.
std::map<int, std::string> openedSince(const std::map<int, std::string>& before);

}  // namespace quobex::testing
