#pragma once
// Where a histogram grid's match misses the rank match inside a single bin. Shared rules:
// ColourStatistics.h.
//
// A grid's table takes the values within a bin as if they lay evenly over it. Where a bin holds a
// large share of a channel's values bunched together (a clipped white, a flat background, the
// a* and b* of greys in L*a*b*), its values go where their place in the bin says, not where their
// rank does: a run of one value at the end of its bin goes to the end of the reference's values
// it stands for, where the rank match takes the middle of them. A photograph on a white ground
// matched to another came out 0.06 off the rank match on average (0.14 in L*a*b*, where the
// ground's a* and b* took a colour of the reference's and left the RGB bounds). A bin of few
// values misses too where the reference spreads its ranks far: the grid gives its values one
// output, the reference's value at the end of the bin's share. A photograph whose blue lies
// within a fiftieth of the range, matched to one whose blue fills it, came out 0.2 off on some
// values, 0.005 to 0.009 on average.
#include <cstdint>
#include <utility>
#include <vector>

#include "HistogramMatch.h"
#include "RankMatch.h"
#include "image/core/PLImage.h"

// Whether one of the first `channels` channels of an image's cumulative distributions on a grid
// (PLChannelCDFs' layout) holds every counted value within kPLNarrowBins neighbouring bins. Such
// a channel misses the rank match whatever its share, on either side of a match: the tables give
// the values of a bin one place or spread them as if they filled it, which for a plate narrower
// than a bin is a bin's width off (a plate 1.5e-4 wide matched to itself came back 0.0073 off,
// every value at its bin's foot; a ramp matched to such a plate, all to that foot; in L*a*b* a
// Source of values near 1e-28 matched to a grey came out 0.054 off in RGB). Such images take the
// rank match on both histogram kinds, live, from levels and in a stored analysis: in RGB where
// any channel lies so, in L*a*b* where L* does (the a* and b* of every grey lie so, and are
// judged as crowded bins).
bool PLNarrowChannel(const float* cdfs, int32_t bins, int32_t channels = 3);
inline constexpr int64_t kPLNarrowBins = 2;

// The scale a miss in L*a*b* is judged on (PLCrowdedBins::Measure's unit). A 256th of 50 (0.2 of
// L*) is about 0.002 in RGB at the middle of the span (100, its span of L*, let a photograph on a
// white ground through 0.008 off in RGB). But L* follows the cube root of the light: near white
// a unit of it moves the colour 2.6 times as far as there, and the way out of the Delinearize
// space up to 2.2 times further. Pictures of a few levels, whose every colour crowds a bin, came
// out 0.0046 (Chroma, no gamma space) to 0.0115 (Stereo, Delinearize) off the rank match in RGB
// on a miss in L*a*b* that 50 let pass; on 50 / 2.2 they take the rank match.
inline constexpr float kPLCrowdedLabUnit = 50.0f / 2.2f;

// Frames of at most this many pixels, on both sides of a match in RGB, are judged whole against
// the exact rank match (PLCrowdedBins): on a few thousand values a bin holds a handful, and a
// grid's reading of them missed the rank match beyond the crowded and steep bins the check
// reads (noise matched to itself exposed x5.2 in the Delinearize space, 850 pixels: 0.0048 off
// on average), where the rank match of so few values costs less than the grid.
inline constexpr int64_t kPLJudgedWholePixels = 4096;

class PLCrowdedBins {
public:
  // Measures the source's and the reference's cumulative distributions on the grid of bins over
  // [low, high] as a histogram match counts them (PLChannelCDFs: pixels with threshold <= alpha).
  // The source's bins that hold a sixty-fourth of a channel's counted values or more, those of a
  // smaller share whose ranks the reference spreads far (SteepRoom), and those whose ranks fall
  // in a bin the reference crowds (RanksInReferenceCrowd: a Target ramp matched to a picture of
  // six levels was 0.0055 off the rank match in the Delinearize space) are the ones judged;
  // where the reference's values over their ranks leave room for a miss (Misses), the
  // reference's own crowded bins are read in finer steps. Float RGBA images; nothing is kept for
  // a grid of no width or of a range not finite. Reads the images before a match writes its
  // output (which may lie on the reference). unit: the scale a miss is judged on, 1 in RGB;
  // kPLCrowdedLabUnit in L*a*b*. sourceCDFs, where
  // given, are the source's measure already taken (PLChannelCDFs on the same grid). spanTop, in
  // RGB: the top of the span [-0.5, 1.5] in the gamma space the images are in
  // (vantrel::SpanTopInGammaSpace; 1.5 without one): a miss is judged over the values whose rank
  // match lies within the span, as the exact rank match is held to, and below 1.5 (the
  // Delinearize space, which the result leaves through PLGamma of kPLGammaLinearize) as the
  // greater of the miss in the space and the miss once out of it, whose power magnifies a miss
  // near the top 2.2 times. A photograph matched to one exposed up, most of whose values the
  // rank match sends beyond 1.5, came out 0.013 off it on the few it leaves within, 0.0014 on
  // all of them; a clipped white, 0.0044 off in the space, was 0.0096 off out of it. 0: every
  // value counts, in the grid's own space. In L*a*b* (whose channels go back to RGB together)
  // every value counts in L*a*b* units, and where a spanTop is given the miss is judged in RGB
  // too, colour by colour, out of the gamma space, against a 256th as in RGB (MissesInRGB): near
  // white a unit of L* moves the colour further than the unit allows for, and plates narrow
  // there came out 0.0040 to 0.0063 off the rank match in RGB where the miss in L*a*b* units
  // passed. referenceCDFs: the reference's measure, as sourceCDFs.
  void Measure(PLImage& source, PLImage& reference, float threshold, float low, float high,
               int32_t bins, float unit, const float* sourceCDFs = nullptr, float spanTop = 0.0f,
               const float* referenceCDFs = nullptr);
  // The same of frames given by their levels (PLLevelImage: a ramp and each level's counts).
  void MeasureLevels(const PLLevelImage& source, const PLLevelImage& reference, float threshold,
                     float low, float high, int32_t bins, float unit, float spanTop = 0.0f,
                     const float* sourceCDFs = nullptr, const float* referenceCDFs = nullptr);
  // The source's cumulative distributions Measure took (PLChannelCDFs' layout), which a match on
  // the same grid may take instead of measuring the source again; null where none were taken.
  const float* SourceCDFs() const { return sourceCDFs_.empty() ? nullptr : sourceCDFs_.data(); }
  // The same of the reference, where Measure took them.
  const float* ReferenceCDFs() const {
    return referenceCDFs_.empty() ? nullptr : referenceCDFs_.data();
  }
  // Whether Misses may answer yes: a bin of the source is judged, and the reference's values over
  // its ranks spread far enough for its values to miss their rank match by more than Misses
  // allows, or the frames are judged whole (kPLJudgedWholePixels).
  bool Crowded() const { return narrow_ || Judged() || whole_; }
  // Whether the match's output (float RGBA of the source's size, channels in the space of the
  // grid) of the source's values in those bins lies further from the rank match than unit / 256
  // on average over the three channels' counted values (with a span: over those whose rank
  // match lies within it, judged out of the gamma space too; in L*a*b* with a span, also where
  // their colours lie further than a 256th from it in RGB, MissesInRGB). Each crowded bin is
  // read in finer steps, the values of a step standing at their middle rank; the reference's
  // value at a rank is read from its distribution on the grid, in proportion within a bin, and
  // within a crowded bin of its own between the least and greatest value of the step holding
  // that rank. Frames judged whole (in RGB, of kPLJudgedWholePixels or fewer on both sides,
  // levels too): also where the output of every counted value lies further from the exact rank
  // match than that, judged as the bins are. counts: the source is the ramp of frames given by
  // their levels (PLLevelImage), each of its values counted as many times as the frame holds it.
  bool Misses(const PLImage& source, const PLImage& output, const uint64_t* counts = nullptr) const;

  // An image's crowded bins read in steps: per bin (channel and bin), kSteps cells holding the
  // count of the values in the step and the least and greatest value read there.
  struct Steps {
    std::vector<int32_t> slot; // per channel and bin, the bin's index among the crowded, or -1
    std::vector<std::pair<int32_t, int32_t>> bins;
    std::vector<uint64_t> counts;
    std::vector<float> least, most;
  };

private:
  // Whether the output lies further from the rank match kept for frames judged whole than the
  // bound, over the counted values whose rank match lies within the span. counts: as Misses's.
  bool MissesWhole(const PLImage& source, const PLImage& output, const uint64_t* counts) const;
  // Whether a bin of the source is judged (the reference spreads its ranks far enough).
  bool Judged() const { return !source_.bins.empty(); }
  // Whether a channel of either measure lies within a few bins (PLNarrowChannel).
  bool Narrow() const;
  bool Start(float threshold, float low, float high, int32_t bins, float unit, float spanTop);
  // A value of the grid's space as the colour leaves the gamma space (itself without one).
  double Out(double v) const;
  // The miss of a step whose output lies between least and most, against the reference's value
  // wanted: in the grid's space, and in a gamma space the greater of that and the miss out of it.
  double Miss(double least, double most, double wanted) const;
  // Whether a value of the grid's space lies within the span (always without a span).
  bool Within(double v) const;
  // The share of the three channels' counted values whose rank match lies within the span
  // (3 without a span).
  double ShareWithin() const;
  // The share of the reference's counted values at or below v in channel k, in proportion
  // within a bin of the grid.
  double ReferenceShareAt(int32_t k, double v) const;
  // The crowded bins of a measure; steep: also the bins whose SteepRoom reaches a part of the
  // bound (the source's, once the reference is measured).
  Steps CrowdedOf(const std::vector<float>& cdfs, bool steep = false) const;
  // A bin's share of channel k times the spread of the reference's values over its ranks (held
  // to the span, and out of the gamma space too): how far its values can miss their rank match
  // where it holds too few of them to crowd it.
  double SteepRoom(int32_t k, int64_t bin) const;
  // Whether the ranks of a bin of the source fall in a bin the reference crowds (a 64th of its
  // counted values or more): the grid spreads them over that bin's width as if its values filled
  // it, where the rank match gives them the reference's own few values there.
  bool RanksInReferenceCrowd(int32_t k, int64_t bin) const;
  // Whether the reference's values over the ranks of the source's crowded bins (a bin's width
  // more on either side) leave room for a miss beyond the bound; the crowded bins are dropped
  // where they do not.
  bool RoomForAMiss();
  // The most Misses lets pass, summed over the three channels.
  double Bound() const;
  // The cell (a crowded bin's step) of steps where a value of channel k falls, as the match's
  // count bins it; -1 outside the crowded bins.
  int64_t CellOf(const Steps& steps, int32_t k, float v) const;
  // The steps of the crowded bins, the values binned from `binned` (weighted by counts, where
  // given) and their least and greatest read from `read` (an image of its size).
  void ReadSteps(Steps& steps, const PLImage& binned, const PLImage& read,
                 const uint64_t* counts) const;
  // The reference's value at a share of its counted values in channel k; within a crowded bin of
  // its own between the least and greatest value of the step holding it where steps.
  double ReferenceAt(int32_t k, double share, bool steps = true) const;

  // Whether the colours of the steps' middles lie further from those of their rank match, in
  // RGB out of the gamma space, than a 256th on average over the three channels of the colours
  // whose rank match lies within the span (L*a*b*, with a top). wanted: the reference's value at
  // each step's middle rank.
  bool MissesInRGB(const PLImage& source, const PLImage& output, const Steps& steps,
                   const std::vector<double>& wanted) const;
  // In L*a*b* with a top, the part of the bound the room for a miss is judged against: a miss
  // RoomForAMiss lets pass in L*a*b* units could yet be one in RGB near the top of the span.
  double LabRoomScale() const;

  float threshold_ = 0.0f, low_ = 0.0f, high_ = 0.0f, unit_ = 1.0f, spanTop_ = 0.0f;
  float wayOut_ = 1.0f; // the power out of the gamma space; 1 without one
  // In L*a*b*: the top of the RGB span in the gamma space the RGB judge reads (0: none), and the
  // power out of that space.
  float labTop_ = 0.0f, labWayOut_ = 1.0f;
  int32_t bins_ = 0;
  bool narrow_ = false;
  bool whole_ = false; // the frames are judged whole against rankMap_
  PLRankMap rankMap_;
  std::vector<float> sourceCDFs_, referenceCDFs_;
  Steps source_, reference_;
};
