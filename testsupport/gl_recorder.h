#pragma once
// A stand-in for the system's OpenGL library that records the fixed-function calls the overlays
// make. It is built as a shared library named like the system's; a program linked to it has
// it loaded under that name, so a bundle that opens OpenGL by name reaches the recorder.
#include <string>
#include <vector>

namespace vtest::gl {

struct Call {
  std::string name;         // "glBegin", "glVertex2f", ...
  std::vector<double> args; // the arguments as given (enums as numbers)
  bool operator==(const Call&) const = default;
};

std::vector<Call> Calls();
void Clear();

// The calls in short: matrix, colour and translation calls by value ("push", "pop",
// "colour 1,1,0", "translate 10,20"), each begin/end pair as its mode and vertex count
// ("lines[4]", "loop[360]").
std::string Script(const std::vector<Call>& calls);
// The vertices of the n-th begin/end pair (from 0).
std::vector<std::vector<double>> Vertices(const std::vector<Call>& calls, int n);
// A number as the script writes it ("%g").
std::string Number(double v);

} // namespace vtest::gl
