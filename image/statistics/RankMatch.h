#pragma once
// The exact rank match of a histogram match whose grid cannot resolve its images, and the monotone
// map that carries it. Shared rules: ColourStatistics.h.
//
// The automatic grid resolves 512 bins a unit, which serves pictures within [-0.5, 1.5]: their
// values lie a level or more apart or are spread, and ordinary pictures come within 0.002 of the
// rank match. Images whose values leave those bounds (the sun, lamps or sky of a scene-linear
// plate, a photograph exposed up, a plateau, any share of values far out) are not served by any
// grid: an exposed photograph's levels and a plateau are runs of tied values that a bin maps by
// where they fall in it, a plateau's edge or a sky's highlights share a bin with values the rank
// match sends far apart, and beyond 16 units the bins are capped. They take the rank match of the
// values themselves: per channel, a source value takes the reference's value at the same share
// of its count (sorted values, no bins; a run of tied values at its middle rank, counted from the
// nearer end). Whether a match takes it depends on the images' range alone, which no frame of an
// ordinary picture leaves, so neighbouring frames of one shot keep one road.
//
// The map is kept as knots per channel (x rising, y never falling) so that a stored analysis
// carries the very map the live match applies. Between the source's values a knot is kept
// wherever leaving it out would let the map move further than its step (PLRankMapStepAt)
// between two knots: the map between them is linear, and it lies within that step of the rank
// match. The values on either side of where the map crosses -0.5 or
// 1.5 are knots, so that the map sends a value beyond those bounds only where the rank match does;
// an RGB map (the step kPLRankMapStep) keeps them too where it crosses what 1.5 is in either
// gamma space of the colour effects (PLGamma at 2.2 or 0.4545), which is left after the map.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "image/core/PLImage.h"
#include "image/core/WorkingMemory.h"

// A float's place in the order of floats as an unsigned key, by which the rank match sorts
// values; -0 and 0 are one key, as they compare equal.
inline uint32_t PLRankKey(float f) {
  if (f == 0.0f) f = 0.0f;
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Sorts n keys by their 32 bits from bit low up (by their first 22 where Digits is 2, for keys
// that share the rest), keeping the order of keys whose bits there tie: least significant digit
// first, passes of 11, 11 and 10 bits (a digit every key shares moves nothing). scratch holds n
// keys; the keys end in keys.
template <class Key, int Digits = 3>
void PLRadixSortKeys(Key* keys, Key* scratch, size_t n, int low) {
  static_assert(Digits == 2 || Digits == 3);
  if (n < 2) return;
  const int shift[3] = {low, low + 11, low + 22};
  constexpr Key kMask[3] = {0x7ff, 0x7ff, 0x3ff};
  size_t counts[Digits * 2048] = {};
  for (size_t i = 0; i < n; ++i)
    for (int d = 0; d < Digits; ++d)
      ++counts[size_t(d) * 2048 + size_t((keys[i] >> shift[d]) & kMask[d])];
  Key* from = keys;
  Key* to = scratch;
  for (int d = 0; d < Digits; ++d) {
    size_t* c = counts + size_t(d) * 2048;
    if (c[(from[0] >> shift[d]) & kMask[d]] == n) continue;
    size_t sum = 0;
    for (int i = 0; i < 2048; ++i) {
      const size_t count = c[i];
      c[i] = sum;
      sum += count;
    }
    for (size_t i = 0; i < n; ++i) {
      const Key key = from[i];
      to[c[(key >> shift[d]) & kMask[d]]++] = key;
    }
    std::swap(from, to);
  }
  if (from != keys) std::memcpy(keys, from, n * sizeof(Key));
}

// The least step between two knots that the map lets a value move by interpolation, as a
// fraction of max(1, |y|).
inline constexpr double kPLRankMapStep = 1.0 / 2048.0;

// The step of a map of L*a*b* values: a colour whose other channels lie far out goes back to RGB
// as a small difference of large values, which magnifies a move of its L*, a* or b*. Where even
// this step is magnified past what an RGB map lets a value within the bounds move, the values of
// that colour take a finer one (PLBuildRankMap).
inline constexpr double kPLRankMapStepLab = 1.0 / 65536.0;

// The step the map may move a value y by: step of max(1, |y|), and within 1/64 of 0 of 64 |y|
// (at least 1/1024): a gamma space's way back, a power below 1, magnifies a move near 0 (a move
// of 1/2048 at 1e-4 becomes one of 0.03 through the power 1 / 2.2).
inline double PLRankMapStepAt(double y, double step = kPLRankMapStep) {
  const double a = std::fabs(y);
  return step * std::min(std::max(1.0, a), std::max(64.0 * a, 1.0 / 1024.0));
}

struct PLRankMap {
  // Per channel (R, G, B or L*, a*, b*), x strictly rising, y never falling, of one length each.
  // A channel without knots (an image that counts none of its values) keeps its values.
  std::vector<float> x[3], y[3];

  bool Empty() const { return x[0].empty() && x[1].empty() && x[2].empty(); }
  // Whether the knots are sound: finite, of one length per channel, x rising, y never falling.
  // Inline so that the stored text's reader checks a map without the match itself.
  bool Sound() const {
    for (int k = 0; k < 3; ++k) {
      if (x[k].size() != y[k].size()) return false;
      for (size_t i = 0; i < x[k].size(); ++i) {
        if (!std::isfinite(x[k][i]) || !std::isfinite(y[k][i])) return false;
        if (i > 0 && !(x[k][i] > x[k][i - 1] && y[k][i] >= y[k][i - 1])) return false;
      }
    }
    return true;
  }
  // The value v of channel k goes to: its knot's y; between two knots, the line between them;
  // beyond the first or last, its distance kept from that knot's y (held to the float range);
  // a value that is not a number as it is.
  float Map(int k, float v) const;
};

// Whether an automatic histogram match in RGB whose grid spans [low, high] takes the rank match:
// where the range leaves [-0.5, 1.5] or is not finite.
bool PLTakesRankMatch(float low, float high);
// The same in L*a*b*, for the L*a*b* images the match reads and the union [low, high] of their
// ranges: where a channel of either leaves what the conversion gives colours of RGB within
// [-0.5, 1.5] (L* -452 to 117, a* -948 to 1185, b* -783 to 749), with a margin
// (kPLRankMatchLabLow, kPLRankMatchLabHigh), or the range is not finite. Every ordinary picture,
// and every plate within those bounds, keeps the grid. The channels are ranged only where the
// union leaves the least of those boxes. PLErr 5 for images that are not float RGBA.
bool PLTakesRankMatchLab(PLImage& source, PLImage& reference, float low, float high);
// Whether a float RGBA image holds, in R, G or B of a pixel with threshold <= alpha, a value that is
// a number beyond kPLLargestMeasuredValue in magnitude (infinities too): such a value takes no part
// in the image's range or histograms, but a grid's table sends it onto its end, where the next
// round of the match counts it. A match of such images takes the rank match, which leaves it out
// on both sides. PLErr 5 for images that are not float RGBA.
bool PLHoldsUnmeasuredValues(PLImage& image, float threshold);
inline constexpr float kPLRankMatchLabLow[3] = {-460.0f, -960.0f, -800.0f};
inline constexpr float kPLRankMatchLabHigh[3] = {125.0f, 1200.0f, 760.0f};

// The rank map of source onto reference (float RGBA images of any sizes), counting the values of
// pixels with threshold <= alpha whose magnitude is at most kPLLargestMeasuredValue. The values
// are sorted by radix on the worker pool. PLErr 5 for images of another layout, 1 when memory
// runs out.
// step: the map's step (PLRankMapStepAt), kPLRankMapStepLab for L*a*b* images. In L*a*b*, the
// values of a source colour whose way back to RGB magnifies a move of that step in a channel
// within a few units of 0 past kPLRankMapStep there are moved by the map no further than keeps
// that channel within it (nearly always: kept as knots).
void PLBuildRankMap(PLImage& source, PLImage& reference, float threshold, PLRankMap* map,
                    double step = kPLRankMapStep);

// The map of R, G and B (or L*, a*, b*) from the values of source to those output holds at the same
// places (float RGBA images of one size), for a match that is a function of each value: per
// channel, every value of magnitude at most kPLLargestMeasuredValue whatever its alpha, a run of
// tied values taking the middle of what its pixels hold, y held from falling; knots kept as
// PLBuildRankMap keeps them, within the step. PLErr 5 for images of another layout or size, 1
// when memory runs out.
void PLBuildValueMap(PLImage& source, PLImage& output, PLRankMap* map, double step);

// The hold of a histogram grid's match in RGB at the top of the span a gamma space keeps (the
// greatest value its way back brings to 1.5 or below, where that lies below the top of the
// grid's range): a value the grid's table sends above it by a bin's interpolation, which the
// exact rank match leaves at or below it, would leave [-0.5, 1.5] once the gamma space is left.
// Measure reads the source and the reference (float RGBA, any sizes) as the match will, before it
// writes its output (which may lie on the reference), counting the values of pixels with threshold
// <= alpha whose magnitude is at most kPLLargestMeasuredValue; Hold then gives each such value of a
// pixel of the output above top whose rank match lies at or below it that match (its run of tied
// source values at its middle rank, as PLBuildRankMap ranks it), and so each value whose rank match
// lies above top where the output's lies over half a percent of it off it once out of the gamma
// space (the grid places values beyond the span by its bins alone, which the way out widens). Every
// other value keeps the match's bits. The plain kind's pixels are held whatever their alpha, so
// that its output stays a function of each value: in 8-bit and 16-bit frames pixels of partial
// alpha alone carry straight colour past 1 (their levels divided by alpha), and the render from a
// stored analysis, which keeps the live match's map where the hold moved a value, must give what
// the live render gives. reflected: the output follows the alpha rules of a table applied in
// reflection, whose pixels of alpha not above 0 or above 1 are left as they are; its pixels of
// alpha below 1 are left as the table gives them, as the iterative kind's stored analysis keeps its
// table; where Hold moves a value there, the iterative kind takes the rank match instead (its
// reflection held value by value is no function a stored analysis carries). Hold answers whether it
// moved any value. PLErr 5 for images of another layout or an output of another size, 1 when memory
// runs out.
class PLRankTopHold {
public:
  void Measure(PLImage& source, PLImage& reference, float threshold, float top);
  bool Hold(PLImage& source, PLImage& output, bool reflected) const;
  // The same question of the histogram grid's match in L*a*b*, whose colours go back to RGB
  // together: PassesLab answers, for the L*a*b* source and reference the match read (slab and
  // rlab, as they were) and its grid's result (lab, of the source's size, before it goes back to
  // RGB), top being the top in RGB, whether the colour of a pixel opaque and counted at threshold
  // (as Hold counts it) goes back with a channel above top, or below -0.5 (the bottom of the span
  // in every gamma space, which leaves negatives as they are), where its rank match's colour
  // (each channel's as Hold ranks it) goes back with that channel within; or whether those
  // colours miss their rank match's in the channels it keeps within, once back in RGB and out of
  // the gamma space the top tells, by more than a bin of RGB's grid (1/512) on average over the
  // counted values: such a colour goes back as a small difference of large values, which
  // magnifies a grid's fraction of a unit (WayBackMiss in RankMatch.cpp); or whether a channel
  // both send beyond the span lies, out of the gamma space, over 1 % of the rank match's value off
  // it (noise a little past 1.5 matched to itself came back with 1.689 at 1.616). The channels of a
  // colour near what RGB holds go back as one: a grid's fraction of a unit in L*, a* or b* lands
  // a colour the rank match leaves just within on the far side, and a plate crowding values there
  // (a dark photograph beside its view exposed up to the bound) sent dozens more beyond than the
  // rank match does. No map of each channel's values gives the rank match's colour to such pixels
  // alone and the grid's to the rest: where it answers yes, the match takes the rank match. It
  // ranks the images itself (as Measure), and only where a colour of the result goes back beyond
  // the span: a frame with a few highlights past 1.5 that the grid keeps within pays one way back
  // to RGB, not the sorts. sourceRedGreen: the result keeps the source's a* (the Chroma finish):
  // both colours are judged with slab's a* in place of their own, where it has a number, as
  // that finish returns them.
  bool PassesLab(PLImage& slab, PLImage& rlab, PLImage& lab, float threshold, float top,
                 bool sourceRedGreen = false);

private:
  bool measured_ = false;
  float threshold_ = 0.0f, top_ = 0.0f;
  // The middle-rank match of a value of channel k (as Hold takes it) into *ranked; false where
  // the value is not ranked.
  bool Ranked(int k, float v, float* ranked) const;

  // The sorted keys of each channel of the source (0) and the reference (1): channel k's
  // count_[i][k] keys from k * pixels_[i] on.
  QVWorkingBlock keys_[2];
  size_t pixels_[2] = {0, 0};
  size_t count_[2][3] = {};
};

// R, G and B of every pixel of source through the map into output (float RGBA of the source's
// size; it may be the source), alpha copied, on the pool. reflected: the output then follows the
// alpha rules of a table applied in reflection (PLBlendImages): a pixel whose alpha is not above
// 0 becomes (0, 0, 0, 0), one above 1 has its colour divided by it and alpha 1. PLErr 5 for
// images of another layout or size.
void PLApplyRankMap(const PLRankMap& map, PLImage& source, PLImage& output, bool reflected);

// PLBuildRankMap in RGB (the step kPLRankMapStep) of frames given by their levels: each a ramp (a
// float RGBA image holding, pixel after pixel along its rows, what the frame's float copy holds
// for each level) and, per channel k and ramp pixel i, how many of the frame's pixels have that
// level (counts[k * pixels + i]; PLLevelImage). A ramp pixel's levels are counted where
// threshold <= its alpha and their magnitude is at most kPLLargestMeasuredValue, as the frame's
// pixels are, and levels the ramp holds as one value (a zero of either sign too) are one run of
// tied values: the map is the frames' own, to the bit, without a sort of their pixels. PLErr 5
// for ramps of another layout or missing counts, 1 when memory runs out.
void PLBuildRankMapFromLevels(PLImage& sourceRamp, const uint64_t* sourceCounts,
                              PLImage& referenceRamp, const uint64_t* referenceCounts,
                              float threshold, PLRankMap* map);
