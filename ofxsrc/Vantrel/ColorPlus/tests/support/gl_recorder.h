#pragma once
// A stand-in for the system's OpenGL library that records the fixed-function calls the overlays
// make. It is built as a shared library named like the system's; a program linked to it has
// it loaded under that name, so a bundle that opens OpenGL by name reaches the recorder.
#include <string>
#include <vector>

namespace gl_recorder {

struct Call {
  std::string name;         // "glBegin", "glVertex2f", ...
  std::vector<double> args; // the arguments as given (enums as numbers)
  bool operator==(const Call&) const = default;
};

std::vector<Call> Calls();
void Clear();

} // namespace gl_recorder
