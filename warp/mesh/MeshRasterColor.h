#pragma once
// Colour triangle rasterisers of the forward mesh warp: one mesh triangle whose vertices carry
// source colours, drawn into the working image with the colour interpolated linearly (per-vertex,
// Gouraud style) and every covered pixel handed to a pixel rule (PixelRules.h).
//
// One template over the pixel rule (source type, working type, average or over) and the wrap
// (clip to the image, or fold into a 360-degree panorama, MeshWrap.h); the traversal is that of
// MeshRasterScan.h. The named members below are its instances, called by the row workers once per
// triangle. The average members into a float working image do not depend on the source type and
// share one body (RasterizeColorTriangle_Any_F32_Average_NoWrap) without wrap.
//
// Arguments of every member: the three vertices (read only; any order, either winding); the
// source image, its last column, last row and signed row step (the textured rasterisers' list,
// unused here); the working image (4 channels of the member's working type); the count image
// (8-bit, 1 channel, working size); the working image's last column and last row; the row-lock
// array (one entry per working row) or null. Several threads may draw into one working image at
// once when they pass the same lock array.
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "image/filtering/Samplers.h"
#include "warp/mesh/MeshRasterScan.h"
#include "warp/mesh/MeshWrap.h"
#include "warp/mesh/PixelRules.h"

struct ColorVertex {
  float x;       // column in the working image
  float y;       // row in the working image
  PLVec4 colour; // R, G, B, A in the source's units
};

namespace meshwarp {

template <class Rule, bool Wrap, class Lock> struct ColourDraw {
  static constexpr bool kWrap = Wrap;
  static constexpr LastRowRule kLastRow = LastRowRule::Colour;
  int32_t maxX, maxY;
  PLImage* working;
  const PLImage* count;
  Lock* const* locks;
  // Both images current on the CPU (no warning to give, which no pass changes): the spans
  // address rows from these, row 0's address and the step to the next row, as the addressing
  // rule places them.
  bool plain =
      !working->CPUAccessStale() && !count->CPUAccessStale() && working->pixels && count->pixels;
  uint8_t* workingRow0 = plain ? working->RawPixelAddress(0, 0) : nullptr;
  int64_t workingStep = working->rowStep;
  uint8_t* countRow0 = plain ? count->RawPixelAddress(0, 0) : nullptr;
  int64_t countStep = count->rowStep;
  // Under wrap, the bounds of drawing row by row and turn by turn (MeshRasterScan.h), at most
  // 2^31. Only the tests lift them: their reference is the drawing of every row and turn.
  int64_t wrapPeriods = kWrapPeriods;
  int64_t wrapTurns = kWrapTurns;

  Lock* LockOf(int32_t row) const {
    if (!locks) return nullptr;
    return locks[kWrap ? WrapRow(row, maxY + 1) : row];
  }

  // Inline: most spans of a fine mesh are a pixel or two, so a call's cost would weigh as much
  // as the drawing. Under wrap the span stands for `times` rows (MeshRasterScan.h).
  [[gnu::always_inline]] void Emit(int32_t xs, int32_t xe, int32_t row, float lx, float rx,
                                   const Lanes<4>& la, const Lanes<4>& ra,
                                   int64_t times = 1) const {
    if constexpr (kWrap) {
      if (times != 1 || static_cast<int64_t>(xe) - xs + 1 > wrapTurns * (maxX + 1)) [[unlikely]] {
        EmitFolded(xs, xe, row, lx, rx, la, ra, times);
        return;
      }
    }
    Lanes<4> c, step;
    SpanStart(xs, lx, rx, la, ra, &c, &step);
    int32_t x = xs, y = row;
    if constexpr (kWrap) {
      const int32_t w = maxX + 1;
      if (xs == xe) {
        WrapPlot<Rule>(w, maxY + 1, working, count, xs, row, c.v);
        return;
      }
      WrapPosition(xs, row, w, maxY + 1, &x, &y);
    }
    if (!kWrap && plain) {
      uint8_t* counts = countRow0 + y * countStep + x;
      uint8_t* p = workingRow0 + y * workingStep + static_cast<int64_t>(x) * Rule::kPixelBytes;
      Rule::Apply(counts, x, y, c.v, p);
      for (int32_t n = xe - xs; n > 0; --n) {
        Advance(c, step);
        p += Rule::kPixelBytes;
        ++x;
        Rule::Apply(++counts, x, y, c.v, p);
      }
      return;
    }
    // The count byte of every pixel by the addressing rule, its stale-memory warning included.
    const bool stale = count->CPUAccessStale();
    uint8_t* counts = count->RawPixelAddress(0, y);
    if (working->CPUAccessStale()) PLImage::WarnCPUAccess();
    uint8_t* p = working->RawPixelAddress(x, y);
    for (int64_t n = static_cast<int64_t>(xe) - xs + 1; n > 0; --n) {
      if (stale) [[unlikely]]
        PLImage::WarnCPUAccess();
      Rule::Apply(counts + x, x, y, c.v, p);
      Advance(c, step);
      p += Rule::kPixelBytes;
      ++x;
      if constexpr (kWrap) {
        if (x == maxX + 1) { // across the seam: column 0 of the same row
          x = 0;
          p -= static_cast<int64_t>(maxX + 1) * Rule::kPixelBytes;
        }
      }
    }
  }

  // A wrapped span of more than kWrapTurns turns, or one standing for `times` rows: each pixel
  // it reaches drawn once for all its draws, with their count and the colours of its first and
  // last turn (Rule::ApplyTimes), interpolated at those unwrapped columns.
  [[gnu::noinline]] void EmitFolded(int32_t xs, int32_t xe, int32_t row, float lx, float rx,
                                    const Lanes<4>& la, const Lanes<4>& ra, int64_t times) const {
    const int32_t w = maxX + 1;
    const int64_t pixels = static_cast<int64_t>(xe) - xs + 1;
    const float inv = 1.0f / (rx - lx);
    const Lanes<4> d = Difference(ra, la);
    auto colourAt = [&](int64_t column) {
      return Affine(d, (static_cast<float>(column) - lx) * inv, la);
    };
    int32_t x, y;
    WrapPosition(xs, row, w, maxY + 1, &x, &y);
    // Column xs + i of the first turn comes back at xs + i + k w for k < its turns.
    const int64_t whole = pixels / w, partial = pixels % w;
    for (int64_t i = 0; i < pixels && i < w; ++i) {
      const int64_t turns = i < partial ? whole + 1 : whole;
      const Lanes<4> first = colourAt(xs + i);
      const Lanes<4> last = turns > 1 ? colourAt(xs + i + (turns - 1) * w) : first;
      Rule::ApplyTimes(count->PixelAddress(x, y), x, y, first.v, last.v, turns * times,
                       working->PixelAddress(x, y));
      if (++x == w) x = 0;
    }
  }
};

} // namespace meshwarp

// The traversal of a triangle whose vertices are already in its form (the colour as the four
// attributes): what RasterizeColorTriangle draws, for callers that build the vertices themselves.
template <class Rule, bool kWrap, class Lock = SpinLock>
void RasterizeColorScanTriangle(const meshwarp::ScanVertex<4> (&v)[3], PLImage* working,
                                PLImage* count, int32_t xLimit, int32_t yLimit,
                                Lock* const* rowLocks) {
  const meshwarp::ColourDraw<Rule, kWrap, Lock> draw{xLimit, yLimit, working, count, rowLocks};
  meshwarp::ScanTriangle<4>(v, draw);
}

template <class Rule, bool kWrap, class Lock = SpinLock>
void RasterizeColorTriangle(const ColorVertex vertices[3], const PLImage* /*source*/,
                            int32_t /*sourceLastColumn*/, int32_t /*sourceLastRow*/,
                            int32_t /*sourceRowStep*/, PLImage* working, PLImage* count,
                            int32_t xLimit, int32_t yLimit, Lock* const* rowLocks) {
  meshwarp::ScanVertex<4> v[3];
  for (int i = 0; i < 3; ++i) {
    v[i].x = vertices[i].x;
    v[i].y = vertices[i].y;
    for (int c = 0; c < 4; ++c) v[i].a.v[c] = vertices[i].colour.v[c];
  }
  RasterizeColorScanTriangle<Rule, kWrap, Lock>(v, working, count, xLimit, yLimit, rowLocks);
}

// The members: X(source, working, rule, wrap), one line each.
#define VANTREL_COLOUR_RASTERISERS(X)                                                              \
  X(U8, U8, Average, NoWrap)                                                                       \
  X(U8, U8, Over, NoWrap)                                                                          \
  X(U8, U16, Average, NoWrap)                                                                      \
  X(U8, U16, Over, NoWrap)                                                                         \
  X(U8, F32, Over, NoWrap)                                                                         \
  X(U16, U8, Average, NoWrap)                                                                      \
  X(U16, U8, Over, NoWrap)                                                                         \
  X(U16, U16, Average, NoWrap)                                                                     \
  X(U16, U16, Over, NoWrap)                                                                        \
  X(U16, F32, Over, NoWrap)                                                                        \
  X(F32, U8, Average, NoWrap)                                                                      \
  X(F32, U8, Over, NoWrap)                                                                         \
  X(F32, U16, Average, NoWrap)                                                                     \
  X(F32, U16, Over, NoWrap)                                                                        \
  X(F32, F32, Over, NoWrap)                                                                        \
  X(Any, F32, Average, NoWrap)                                                                     \
  X(U8, U8, Average, Wrap360)                                                                      \
  X(U8, U8, Over, Wrap360)                                                                         \
  X(U8, U16, Average, Wrap360)                                                                     \
  X(U8, U16, Over, Wrap360)                                                                        \
  X(U8, F32, Average, Wrap360)                                                                     \
  X(U8, F32, Over, Wrap360)                                                                        \
  X(U16, U8, Average, Wrap360)                                                                     \
  X(U16, U8, Over, Wrap360)                                                                        \
  X(U16, U16, Average, Wrap360)                                                                    \
  X(U16, U16, Over, Wrap360)                                                                       \
  X(U16, F32, Average, Wrap360)                                                                    \
  X(U16, F32, Over, Wrap360)                                                                       \
  X(F32, U8, Average, Wrap360)                                                                     \
  X(F32, U8, Over, Wrap360)                                                                        \
  X(F32, U16, Average, Wrap360)                                                                    \
  X(F32, U16, Over, Wrap360)                                                                       \
  X(F32, F32, Average, Wrap360)                                                                    \
  X(F32, F32, Over, Wrap360)

namespace meshwarp {
inline constexpr bool kWrap_NoWrap = false;
inline constexpr bool kWrap_Wrap360 = true;
} // namespace meshwarp

// The template instance behind a member.
#define VANTREL_COLOUR_INSTANCE(S, W, B, Wrap)                                                     \
  RasterizeColorTriangle<                                                                          \
      meshwarp::ColourRule<meshwarp::Pixel_##S, meshwarp::Pixel_##W, meshwarp::BlendRule::B>,      \
      meshwarp::kWrap_##Wrap>

#define VANTREL_DECLARE_COLOUR_RASTERISER(S, W, B, Wrap)                                           \
  void RasterizeColorTriangle_##S##_##W##_##B##_##Wrap(                                            \
      const ColorVertex vertices[3], const PLImage* source, int32_t sourceLastColumn,              \
      int32_t sourceLastRow, int32_t sourceRowStep, PLImage* working, PLImage* count,              \
      int32_t xLimit, int32_t yLimit, SpinLock** rowLocks);
VANTREL_COLOUR_RASTERISERS(VANTREL_DECLARE_COLOUR_RASTERISER)
#undef VANTREL_DECLARE_COLOUR_RASTERISER
