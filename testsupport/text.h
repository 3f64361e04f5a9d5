#pragma once
// Text joined from pieces in one pass. GCC 12 takes std::string's operator+ on a literal whose
// length it knows, inlined, for a copy out of bounds (-Warray-bounds) that never happens; building
// commands and paths through this keeps the test build free of that warning.
#include <initializer_list>
#include <string>
#include <string_view>

namespace vtest {

inline std::string Joined(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view piece : pieces) text.append(piece);
  return text;
}

} // namespace vtest
