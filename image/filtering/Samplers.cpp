#include "Samplers.h"

#include <cmath>

namespace {
// Beyond this many sizes a position is first reduced with an exact remainder, so that the stepping
// below stays short and ends even where adding the size no longer changes the value.
constexpr float kFarSizes = 64.0f;
} // namespace

void WrapLatLong(float& x, float& y, float width, float height) {
  if (!(width > 0.0f) || !(height > 0.0f)) return;
  if (std::isinf(x)) x = std::nanf("");
  if (std::isinf(y)) y = std::nanf("");

  if (std::fabs(x) > kFarSizes * width) x = std::fmod(x, width);
  while (x < 0.0f) x += width;
  while (x >= width) x -= width;

  // A remainder by twice the height keeps the parity of the pole crossings.
  if (std::fabs(y) > kFarSizes * height) y = std::fmod(y, 2.0f * height);
  int k = 0;
  while (y < 0.0f) {
    y += height;
    ++k;
  }
  while (y >= height) {
    y -= height;
    ++k;
  }
  if (k & 1) {
    x += width * 0.5f;
    if (x >= width) x -= width;
    if (y != 0.0f) {
      y = height - y;
      // A position a hair below the pole mirrors onto the pole row itself, not past it.
      if (y >= height) y = std::nextafter(height, 0.0f);
    }
  }
}
