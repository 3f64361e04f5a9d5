#pragma once
// A Source that is its Reference at another exposure, and what any match of the two must keep:
// no value below the Reference's range, and values in the order of the Source's, channel by
// channel in the space the match works in; the table of exposures and spaces an effect's
// histogram method is rendered over, on a synthetic picture and on photographs. Programs that
// include this header link the image file library (vantrel_image_files).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "image/ImageAPI.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ColourSpaces.h"
#include "testsupport/host_images.h"
#include "testsupport/photographs.h"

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

// ---- photographs at other exposures and gammas ----------------------------------------------

// A row of the photograph table: the Source is the Reference times gain, or the Reference raised
// to power. Of the two pictures, the brighter is the photograph itself, so that no value clips at
// an integer depth.
struct Grade {
  float gain = 1.0f, power = 1.0f;
};

// Grades in steps of 5 %, gain or power 1.05^i times the first: gains 0.25 to 8 (i = 0 to 71) and
// powers 0.5 to 1.96 (i = 0 to 28); of each, the steps first to last (inclusive), every stride-th.
inline std::vector<Grade> Gains(int first, int last, int stride = 1) {
  std::vector<Grade> rows;
  for (int i = first; i <= last && i <= 71; i += stride)
    rows.push_back({static_cast<float>(0.25 * std::pow(1.05, i)), 1.0f});
  return rows;
}
inline std::vector<Grade> Powers(int first, int last, int stride = 1) {
  std::vector<Grade> rows;
  for (int i = first; i <= last && i <= 28; i += stride)
    rows.push_back({1.0f, static_cast<float>(0.5 * std::pow(1.05, i))});
  return rows;
}

// The float RGBA picture a host image holds, graded by a gain or a power, at the depth asked for
// (clamped and rounded at an integer depth).
inline std::shared_ptr<standin::ImageBuffer> GradedCopy(const standin::ImageBuffer& photo,
                                                        float gain, float power,
                                                        const std::string& depth) {
  const std::unique_ptr<PLImage> pixels = FloatCopy(photo);
  if (gain != 1.0f) {
    for (int c = 0; c < 3; ++c) PLMultiplyChannel(pixels.get(), gain, c);
  }
  if (power != 1.0f) {
    EXPECT_EQ(PLGamma(*pixels, 1.0f / power), 0);
  }
  auto image =
      standin::ImageBuffer::Create(photo.width, photo.height, depth, kOfxImageComponentRGBA);
  const int32_t type = LibraryPixelType(depth);
  PLImage wrap(image->data, image->width, image->height, image->rowBytes, 4, type, 0);
  EXPECT_EQ(QVCopy(&wrap, pixels.get()), 0);
  return image;
}

// Renders a Source graded away from its Reference: render(source, reference, colour space choice
// 0 RGB or 1 L*a*b*) gives the output at their depth (null when the render failed).
using GradeRender = std::function<std::shared_ptr<standin::ImageBuffer>(
    std::shared_ptr<standin::ImageBuffer> source, std::shared_ptr<standin::ImageBuffer> reference,
    int colorSpace)>;

// One photograph (256 pixels across) at one depth, matched in one space (0 RGB, 1 L*a*b*) over
// runs of neighbouring grades.
struct PhotographRows {
  const char* photograph;
  const char* depth;
  int colorSpace;
  std::vector<std::vector<Grade>> runs;
};

// Every row of the table: each result is no further from its Reference than its Source was (mean
// CIE76 distance, to within rounding), no channel of the match's space comes out below the
// Reference's lowest by more than rounding, and from one grade to the next in a run the result's
// distance moves by little more than the Source's own does: a method that gives way to another
// as the grade grows must not jump.
inline void ExpectGradedPhotographsComeCloser(const GradeRender& render,
                                              const std::vector<PhotographRows>& table) {
  for (const PhotographRows& rows : table) {
    const auto photo = Photograph(rows.photograph, 256);
    ASSERT_TRUE(photo);
    // Rounding: in RGB, three bins of the match's histogram (1/512 of full scale each: the
    // reflection of a table's move stands for its inverse to within two, and a value lies within
    // its bin) and a level of the depth; in L*a*b*, what such steps move a colour near black (an
    // 8-bit level there moves b* by 2.5).
    const std::string depth = rows.depth;
    const float level = static_cast<float>(LevelOf(depth));
    const float rounding = rows.colorSpace == 0        ? 3.0f / 512 + level
                           : depth == kOfxBitDepthByte ? 2.5f
                                                       : 0.5f;
    const auto bright = GradedCopy(*photo, 1.0f, 1.0f, rows.depth);
    // The ungraded picture is the Source or the Reference of every row: its L*a*b* copy and
    // lowest values are taken once.
    const std::shared_ptr<PLImage> brightLab = LabCopy(*bright);
    const std::array<float, 3> brightLowest =
        LowestValues(rows.colorSpace == 0 ? *FloatCopy(*bright) : *brightLab);
    const auto labOf = [&](const std::shared_ptr<standin::ImageBuffer>& image) {
      return image == bright ? brightLab : std::shared_ptr<PLImage>(LabCopy(*image));
    };
    for (const std::vector<Grade>& run : rows.runs) {
      double lastBefore = 0.0, lastAfter = 0.0;
      for (size_t i = 0; i < run.size(); ++i) {
        const Grade g = run[i];
        SCOPED_TRACE(std::string(rows.photograph) + " " + rows.depth +
                     (rows.colorSpace == 0 ? " RGB" : " L*a*b*") + " gain " +
                     std::to_string(g.gain) + " power " + std::to_string(g.power));
        std::shared_ptr<standin::ImageBuffer> source = bright, reference = bright;
        if (g.power != 1.0f) {
          source = GradedCopy(*photo, 1.0f, g.power, rows.depth);
        } else {
          const auto dark =
              GradedCopy(*photo, g.gain < 1.0f ? g.gain : 1.0f / g.gain, 1.0f, rows.depth);
          (g.gain < 1.0f ? source : reference) = dark;
        }
        const auto output = render(source, reference, rows.colorSpace);
        ASSERT_TRUE(output);
        const auto sourceLab = labOf(source), referenceLab = labOf(reference),
                   outputLab = labOf(output);
        const double before = LabDistance(*sourceLab, *referenceLab).mean;
        const double after = LabDistance(*outputLab, *referenceLab).mean;
        EXPECT_LE(after, before + 0.1) << "the match moved the Source away from its Reference";
        const std::array<float, 3> lowest =
            LowestValues(rows.colorSpace == 0 ? *FloatCopy(*output) : *outputLab);
        const std::array<float, 3> wanted =
            reference == bright
                ? brightLowest
                : LowestValues(rows.colorSpace == 0 ? *FloatCopy(*reference) : *referenceLab);
        for (int c = 0; c < 3; ++c) EXPECT_GE(lowest[c], wanted[c] - rounding) << "channel " << c;
        if (i > 0) {
          EXPECT_LE(std::fabs(after - lastAfter), std::fabs(before - lastBefore) + 1.0)
              << "the result's distance jumped from " << lastAfter << " to " << after;
        }
        lastBefore = before;
        lastAfter = after;
      }
    }
  }
}

// A photograph 512 pixels across (a single pixel is a share of it below the tolerance of a
// histogram match's tables) graded by a power, which keeps the order of every channel's values,
// at a depth, opaque or WithHoles, matched by a method to the photograph itself: render(source,
// reference, method) gives the output at their depth, null when the render failed.
struct OrderKeepingGradeRow {
  const char* photograph;
  const char* depth;
  int method;
  float power;
  bool holes;
};
using MethodRender = std::function<std::shared_ptr<standin::ImageBuffer>(
    std::shared_ptr<standin::ImageBuffer> source, std::shared_ptr<standin::ImageBuffer> reference,
    int method)>;

// Every row comes back to its Reference pixel by pixel, the outermost values of each channel too
// (they went to the end of the match's grid or down onto the values below them): no straight
// RGB value further from the Reference's than rounding (three bins of the match's histogram at
// 1/512 of full scale each, and two levels of the depth where the grade merged levels).
inline void ExpectOrderKeepingGradesComeBackPixelByPixel(
    const MethodRender& render, const std::vector<OrderKeepingGradeRow>& rows) {
  // Rows that differ in their method alone, and the References of rows that differ in their
  // power, share their pictures: each is made once, and every render is handed copies of its own.
  std::map<std::tuple<std::string, std::string, float, bool>, std::shared_ptr<standin::ImageBuffer>>
      pictures;
  const auto picture = [&](const OrderKeepingGradeRow& row, float power) {
    std::shared_ptr<standin::ImageBuffer>& made =
        pictures[std::make_tuple(row.photograph, row.depth, power, row.holes)];
    if (!made) {
      const auto photo = Photograph(row.photograph, 512);
      if (!photo) return std::shared_ptr<standin::ImageBuffer>();
      made = GradedCopy(*photo, 1.0f, power, row.depth);
      if (row.holes) made = WithHoles(*made);
    }
    return CopyOf(*made);
  };
  for (const OrderKeepingGradeRow& row : rows) {
    SCOPED_TRACE(std::string(row.photograph) + " " + row.depth + " method " +
                 std::to_string(row.method) + " power " + std::to_string(row.power) +
                 (row.holes ? " with holes" : ""));
    const auto reference = picture(row, 1.0f), source = picture(row, row.power);
    ASSERT_TRUE(reference && source);
    const std::string depth = row.depth;
    const double level = LevelOf(depth);
    const auto output = render(source, reference, row.method);
    ASSERT_TRUE(output);
    auto o = FloatCopy(*output), r = FloatCopy(*reference);
    ASSERT_EQ(PLUnpremultiply(o.get()), 0);
    ASSERT_EQ(PLUnpremultiply(r.get()), 0);
    double largest = 0.0;
    for (int y = 0; y < reference->height; ++y)
      for (int x = 0; x < reference->width; ++x) {
        const float* op = reinterpret_cast<const float*>(o->RawPixelAddress(x, y));
        const float* rp = reinterpret_cast<const float*>(r->RawPixelAddress(x, y));
        if (!(rp[3] > 0.0f)) continue;
        for (int c = 0; c < 3; ++c)
          largest = std::max(largest, std::fabs(double(op[c]) - double(rp[c])));
      }
    EXPECT_LE(largest, 3.0 / 512 + 2 * level);
  }
}

// ---- highlights and outliers in float photographs ------------------------------------------

// Where a row's outliers stand: in the Reference, in the Source or in both.
enum class Lit { kReference, kSource, kBoth };

// A row of the outlier table: one float photograph matched to another, where a share of the
// pixels of one or both is an outlier (the sun, a lamp or the sky of a scene-linear plate, or a
// value far below: (v, 0.9 v, 0.8 v)); render(source, reference, method, colour space) gives the
// output, null when the render failed, and the method and the colour space mean what the render
// makes of them. space is where the match ranks the values (RGB for a luminance match too).
struct HighlightRow {
  int method, colorSpace;
  Lit where;
  float value;
  double share; // of each lit picture's pixels; 0 for a single pixel
  MatchSpace space = MatchSpace::kRGB;
  // The match's RGB values go under the Source's colours by their luminance (the render's
  // finish, given to ExpectHighlightsLeaveTheOtherPixelsAlone, does the same to the rank match).
  bool luminance = false;
};
using HighlightRender = std::function<std::shared_ptr<standin::ImageBuffer>(
    std::shared_ptr<standin::ImageBuffer> source, std::shared_ptr<standin::ImageBuffer> reference,
    int method, int colorSpace)>;
// What a luminance match does to its RGB match (float RGBA, in place), given the Source.
using LuminanceFinish = std::function<void(PLImage& matched, PLImage& source)>;

// The outliers every histogram road is held to, as rows of one method and colour space: from a
// single pixel to 30 % of a picture, up to 1e6 and down to -100, in the Reference, the Source and
// both; a little over a thousandth is where the ends that the match places by rank once stopped.
inline std::vector<HighlightRow> HighlightRows(int method, int colorSpace,
                                               MatchSpace space = MatchSpace::kRGB,
                                               bool luminance = false) {
  struct Case {
    Lit where;
    float value;
    double share;
  };
  const Case cases[] = {
      {Lit::kReference, 1e6f, 0.0},      {Lit::kReference, 1e4f, 0.001002},
      {Lit::kReference, 1e3f, 0.01},     {Lit::kReference, 1e6f, 0.3},
      {Lit::kSource, 1e4f, 0.001002},    {Lit::kSource, 20.0f, 0.1},
      {Lit::kSource, 1e6f, 0.3},         {Lit::kBoth, 1e4f, 0.01},
      {Lit::kSource, -100.0f, 0.001002}, {Lit::kReference, -100.0f, 0.05},
  };
  std::vector<HighlightRow> rows;
  for (const Case& c : cases)
    rows.push_back({method, colorSpace, c.where, c.value, c.share, space, luminance});
  return rows;
}

// HighlightRows of a colour effect's histogram method in RGB (colour space 0), L*a*b* (1) and
// Luminance (2).
inline std::vector<HighlightRow> ColourSpaceHighlightRows(int method) {
  std::vector<HighlightRow> rows;
  for (int colorSpace : {0, 1, 2})
    for (const HighlightRow& row :
         HighlightRows(method, colorSpace, colorSpace == 1 ? MatchSpace::kLab : MatchSpace::kRGB,
                       colorSpace == 2))
      rows.push_back(row);
  return rows;
}

// Which of a picture's pixels are its outliers: a share of them spread over it in an order fixed
// by a hash of their places (one pixel for a share of 0).
inline std::vector<uint8_t> OutlierPixels(int w, int h, double share) {
  const size_t n = size_t(w) * size_t(h);
  const size_t count = share > 0.0 ? size_t(std::ceil(share * double(n))) : 1;
  // The order of the places by their hash, made once a picture size: the hash is a bijection of
  // 32-bit places, so the places ordered by (hash, place) are those ordered by the hash alone.
  static std::map<size_t, std::vector<uint32_t>> orders;
  std::vector<uint32_t>& order = orders[n];
  if (order.size() != n) {
    std::vector<uint64_t> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = uint64_t(uint32_t(i) * 2654435761u) << 32 | i;
    std::sort(keys.data(), keys.data() + n);
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = uint32_t(keys[i]);
  }
  std::vector<uint8_t> lit(n, 0);
  for (size_t i = 0; i < std::min(count, n); ++i) lit[order[i]] = 1;
  return lit;
}

// A float's place in the order of floats as an unsigned key (-0 and 0 one value, as they compare).
inline uint32_t RankKey(float f) {
  if (f == 0.0f) f = 0.0f;
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u & 0x80000000u ? ~u : u | 0x80000000u;
}

// The exact rank match of source to reference (float RGBA images of the match's space), per
// channel over sorted values, no bins: a source value takes the reference's value at the same
// share of its count, a run of tied values at its middle rank, counted from the nearer end.
inline std::unique_ptr<PLImage> RankMatched(const PLImage& source, const PLImage& reference) {
  auto out = std::make_unique<PLImage>(source.width, source.height, 4, kPLPixelFloat, 0);
  EXPECT_EQ(QVCopy(out.get(), const_cast<PLImage*>(&source)), 0);
  const size_t w = size_t(source.width);
  for (int c = 0; c < 3; ++c) {
    std::vector<float> rv;
    for (int y = 0; y < reference.height; ++y)
      for (int x = 0; x < reference.width; ++x) {
        const float f = LibraryPixel(reference, x, y)[c];
        if (std::fabs(f) <= 1e18f) rv.push_back(f);
      }
    std::sort(rv.data(), rv.data() + rv.size());
    // The source's counted values with their places, in order: each run of ties at once. Each is
    // one key, its value's order (RankKey) above its place, so that the sort compares integers.
    std::vector<uint64_t> sv;
    for (int y = 0; y < source.height; ++y)
      for (int x = 0; x < source.width; ++x) {
        const float f = LibraryPixel(source, x, y)[c];
        if (std::fabs(f) <= 1e18f)
          sv.push_back(uint64_t(RankKey(f)) << 32 | (uint64_t(y) * w + uint64_t(x)));
      }
    std::sort(sv.data(), sv.data() + sv.size());
    if (sv.empty() || rv.empty()) continue;
    const size_t ns = sv.size(), nr = rv.size(), top = 2 * (ns - 1);
    for (size_t first = 0, past = 0; first < ns; first = past) {
      while (past < ns && sv[past] >> 32 == sv[first] >> 32) ++past;
      // Ranks in halves from the low end, and from the high end in the upper half.
      const size_t halves = first + past - 1;
      const float value = halves <= ns - 1
                              ? rv[std::min(halves * nr / (2 * ns), nr - 1)]
                              : rv[nr - 1 - std::min((top - halves) * nr / (2 * ns), nr - 1)];
      for (size_t i = first; i < past; ++i) {
        const size_t at = size_t(sv[i] & 0xffffffffu);
        reinterpret_cast<float*>(out->PixelAddress(int64_t(at % w), int64_t(at / w)))[c] = value;
      }
    }
  }
  return out;
}

// A host picture's rank match to another in a match space, back in RGB, finished as a
// luminance match where one is given.
inline std::unique_ptr<PLImage> RankMatchedInSpace(const standin::ImageBuffer& source,
                                                   const standin::ImageBuffer& reference,
                                                   MatchSpace space,
                                                   const LuminanceFinish& luminance = nullptr) {
  const auto s = InMatchSpace(source, space), r = InMatchSpace(reference, space);
  auto out = RankMatched(*s, *r);
  if (space != MatchSpace::kRGB) PLConvertLabToRGB(*out, *out);
  if (space == MatchSpace::kLinearLab) {
    EXPECT_EQ(PLGamma(*out, 2.2f), 0);
  }
  if (luminance) {
    const auto plain = LibraryCopy(source);
    luminance(*out, *plain);
  }
  return out;
}

// Every row's outliers move the match of the other pixels of the Source, against the same match
// without them, by no more on average than the exact rank match of the values moves them
// (RankMatched: the outliers take their share of the ranks), plus 1/512 (a bin of [0, 1]'s grid);
// and per channel they send no more of those pixels beyond [-0.5, 1.5] than the rank match does
// (to a Reference's outliers, by their rank), so that the rest is neither flat nor out of range.
// The Source is sourcePhotograph and the Reference referencePhotograph, float, width across;
// luminance finishes the rank match of the luminance rows.
inline void ExpectHighlightsLeaveTheOtherPixelsAlone(const HighlightRender& render,
                                                     const std::vector<HighlightRow>& rows,
                                                     const char* sourcePhotograph = "fruits.jpg",
                                                     const char* referencePhotograph = "home.jpg",
                                                     const LuminanceFinish& luminance = nullptr,
                                                     int width = 256) {
  const auto sourcePhoto = Photograph(sourcePhotograph, width);
  const auto referencePhoto = Photograph(referencePhotograph, width);
  ASSERT_TRUE(sourcePhoto && referencePhoto);
  const auto reference = GradedCopy(*referencePhoto, 1.0f, 1.0f, kOfxBitDepthFloat);
  const auto source = GradedCopy(*sourcePhoto, 1.0f, 1.0f, kOfxBitDepthFloat);
  const int w = source->width, h = source->height;
  auto lighten = [](const standin::ImageBuffer& picture, const std::vector<uint8_t>& lit,
                    float value) {
    auto copy = CopyOf(picture);
    for (int y = 0; y < copy->height; ++y)
      for (int x = 0; x < copy->width; ++x) {
        if (!lit[size_t(y) * size_t(copy->width) + size_t(x)]) continue;
        float* p = copy->at<float>(x, y, 0);
        p[0] = value;
        p[1] = 0.9f * value;
        p[2] = 0.8f * value;
      }
    return copy;
  };
  // Per method and space, the match and the rank match without outliers.
  std::map<std::tuple<int, int, int>, std::shared_ptr<standin::ImageBuffer>> plain;
  std::map<std::pair<int, bool>, std::unique_ptr<PLImage>> plainRank;
  for (const HighlightRow& row : rows) {
    const char* where = row.where == Lit::kReference ? " in the Reference"
                        : row.where == Lit::kSource  ? " in the Source"
                                                     : " in both";
    SCOPED_TRACE(std::string(sourcePhotograph) + " to " + referencePhotograph + ", method " +
                 std::to_string(row.method) + " colour space " + std::to_string(row.colorSpace) +
                 ": " + (row.share > 0.0 ? std::to_string(100.0 * row.share) + " %" : "a pixel") +
                 " at " + std::to_string(row.value) + where);
    auto& without = plain[{row.method, row.colorSpace, int(row.space)}];
    if (!without) without = render(CopyOf(*source), CopyOf(*reference), row.method, row.colorSpace);
    ASSERT_TRUE(without);
    const LuminanceFinish finish = row.luminance ? luminance : nullptr;
    auto& rankWithout = plainRank[{int(row.space), row.luminance}];
    if (!rankWithout) rankWithout = RankMatchedInSpace(*source, *reference, row.space, finish);
    const std::vector<uint8_t> sourceLit = row.where == Lit::kReference
                                               ? std::vector<uint8_t>(size_t(w) * size_t(h), 0)
                                               : OutlierPixels(w, h, row.share);
    const auto litSource =
        row.where == Lit::kReference ? CopyOf(*source) : lighten(*source, sourceLit, row.value);
    const auto litReference =
        row.where == Lit::kSource
            ? CopyOf(*reference)
            : lighten(*reference, OutlierPixels(reference->width, reference->height, row.share),
                      row.value);
    const auto rank = RankMatchedInSpace(*litSource, *litReference, row.space, finish);
    const auto output =
        render(CopyOf(*litSource), CopyOf(*litReference), row.method, row.colorSpace);
    ASSERT_TRUE(output);
    double moved = 0.0, rankMoved = 0.0;
    int64_t others = 0, rankOthers = 0, sent[3] = {0, 0, 0}, rankSent[3] = {0, 0, 0};
    auto inRange = [](float v) { return v >= -0.5f && v <= 1.5f; };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (sourceLit[size_t(y) * size_t(w) + size_t(x)]) continue;
        for (int c = 0; c < 3; ++c) {
          const float v = Value(*output, x, y, c);
          if (inRange(v)) {
            moved += std::fabs(double(v) - double(Value(*without, x, y, c)));
            ++others;
          } else {
            ++sent[c];
          }
          const float r = LibraryPixel(*rank, x, y)[c];
          if (inRange(r)) {
            rankMoved += std::fabs(double(r) - double(LibraryPixel(*rankWithout, x, y)[c]));
            ++rankOthers;
          } else {
            ++rankSent[c];
          }
        }
      }
    ASSERT_GT(others, 0);
    const double move = moved / double(others);
    const double rankMove = rankOthers ? rankMoved / double(rankOthers) : 0.0;
    EXPECT_LE(move, rankMove + 1.0 / 512) << "the rank match moves the rest by " << rankMove;
    // In L*a*b* the channels are ranked apart and go back to RGB together, where some of the
    // colours at the edge of what RGB holds land on either side of the bounds.
    for (int c = 0; c < 3; ++c)
      EXPECT_LE(sent[c], rankSent[c] + (row.space == MatchSpace::kRGB ? 0 : rankSent[c] / 50 + 2))
          << "sent beyond [-0.5, 1.5], channel " << c;
  }
}

} // namespace vtest
