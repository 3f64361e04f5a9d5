#pragma once
// A Source that is its Reference at another exposure, and what any match of the two must keep:
// no value below the Reference's range, and values in the order of the Source's, channel by
// channel in the space the match works in; the table of exposures and spaces an effect's
// histogram method is rendered over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/host_images.h"
#include "image/BlendGamma.h"
#include "image/ColourSpaces.h"

namespace vtest {

// Smooth shading and a fine ramp in three differently shaped channels, down to black: the
// Reference of an exposure match.
inline Pixel ShadedPicture(int x, int y) {
  const float shade = 0.45f + 0.3f * std::sin(0.09f * float(x)) * std::cos(0.07f * float(y));
  const float ramp = float((x * 7 + y * 3) % 23) / 22.0f;
  const float rgb[3] = {shade + 0.2f * ramp - 0.1f, 0.9f * shade + 0.1f * ramp,
                        0.3f + 0.5f * ramp * shade};
  Pixel p{0, 0, 0, 1};
  for (int c = 0; c < 3; ++c) p[c] = std::clamp(1.1f * rgb[c] - 0.06f, 0.0f, 1.0f);
  return p;
}

inline PixelFormula Exposed(float scale) {
  return [scale](int x, int y) {
    const Pixel p = ShadedPicture(x, y);
    return Pixel{scale * p[0], scale * p[1], scale * p[2], 1.0f};
  };
}

// The space a colour match works in.
enum class MatchSpace { kRGB, kLab, kLinearLab };

// A float library copy of a host image in that space.
inline std::unique_ptr<PLImage> InMatchSpace(const standin::ImageBuffer& image, MatchSpace space) {
  std::unique_ptr<PLImage> copy = LibraryCopy(image);
  if (space == MatchSpace::kLinearLab) {
    EXPECT_EQ(PLGamma(*copy, 0.4545f), 0);
  }
  if (space != MatchSpace::kRGB) PLConvertRGBToLab(*copy, *copy);
  return copy;
}

// No output value lies below the Reference's lowest by more than rounding, and per channel of the
// match's space the output, taken in the order of the Source's values, falls back by no more than
// unevenness of the channel's output span (the local steps of a histogram table).
inline void ExpectInRangeAndInOrder(const standin::ImageBuffer& source,
                                    const standin::ImageBuffer& reference,
                                    const standin::ImageBuffer& output, MatchSpace space,
                                    float rounding, float unevenness) {
  float lowest = INFINITY, outputLowest = INFINITY;
  for (int y = 0; y < reference.height; ++y)
    for (int x = 0; x < reference.width; ++x)
      for (int c = 0; c < 3; ++c) {
        lowest = std::min(lowest, Value(reference, x, y, c));
        outputLowest = std::min(outputLowest, Value(output, x, y, c));
      }
  EXPECT_GE(outputLowest, lowest - rounding);
  const std::unique_ptr<PLImage> s = InMatchSpace(source, space);
  const std::unique_ptr<PLImage> o = InMatchSpace(output, space);
  for (int c = 0; c < 3; ++c) {
    std::vector<std::pair<float, float>> pairs;
    for (int y = 0; y < source.height; ++y)
      for (int x = 0; x < source.width; ++x)
        pairs.emplace_back(LibraryPixel(*s, x, y)[c], LibraryPixel(*o, x, y)[c]);
    std::sort(pairs.begin(), pairs.end());
    float low = INFINITY, high = -INFINITY, fallback = 0.0f;
    for (const auto& [in, out] : pairs) {
      fallback = std::max(fallback, high - out);
      high = std::max(high, out);
      low = std::min(low, out);
    }
    EXPECT_LE(fallback, unevenness * (high - low)) << "channel " << c;
  }
}

// Renders a Source at exposures 1.5 to 8 times its Reference's, matched in RGB, in L*a*b* and in
// L*a*b* of linear values: render(source, reference, colour space choice, gamma space choice)
// gives the output (null when the render failed), which ExpectInRangeAndInOrder then judges.
using ExposureRender = std::function<std::shared_ptr<standin::ImageBuffer>(
    std::shared_ptr<standin::ImageBuffer> source, std::shared_ptr<standin::ImageBuffer> reference,
    int colorSpace, int gammaSpace)>;
inline void ExpectEveryExposureInRangeAndInOrder(const ExposureRender& render) {
  struct Space {
    const char* label;
    int colorSpace, gammaSpace;
    MatchSpace space;
  };
  const Space spaces[] = {{"RGB", 0, 0, MatchSpace::kRGB},
                          {"L*a*b*", 1, 0, MatchSpace::kLab},
                          {"Linearize + L*a*b*", 1, 2, MatchSpace::kLinearLab}};
  for (const Space& s : spaces) {
    for (float scale : {1.5f, 2.0f, 3.0f, 4.0f, 8.0f}) {
      SCOPED_TRACE(std::string(s.label) + " x" + std::to_string(scale));
      const auto source = MakeImage(64, 48, Exposed(scale));
      const auto reference = MakeImage(64, 48, ShadedPicture);
      const auto output = render(source, reference, s.colorSpace, s.gammaSpace);
      ASSERT_TRUE(output);
      ExpectInRangeAndInOrder(*source, *reference, *output, s.space, 0.01f, 0.05f);
    }
  }
}

} // namespace vtest
