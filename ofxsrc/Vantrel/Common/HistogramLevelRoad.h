#pragma once
// The histogram kinds of the colour effects on the levels of an opaque 8-bit or 16-bit Source.
//
// Every step of such a match after its statistics is per channel and pointwise (the gamma space,
// the transfer's table, the mix with the Source), and its statistics (the channel ranges, the
// cumulative histograms, the pixel-pair table) are sums over the frame's pixels that only their
// levels and the count of each level decide. So the match runs, by the library's own steps, on a
// ramp holding every level once with those counts, and the Output is looked up from the host's
// Source: no float copy of the Source, the reference or the result, and no pass over them. Where
// the reference's pixel order decides the iterative table (two levels of one bin reaching
// different bins), its levels are walked in that order; where the match is the exact rank match
// (in linear light, PLGridMissesLinearLight), its map is had from the counts too, each run of
// tied values a level with its count; where the levels cannot decide (zeros of both signs at an
// end of a range), the general road runs instead.
//
// Each effect decides whether its own controls leave the match to these steps; what it hands
// over is the transfer kind, the gamma space and the mix.
#include <cstdint>
#include <memory>
#include <vector>

#include "ColourChoices.h"
#include "image/core/PLImage.h"
#include "image/core/WorkingMemory.h"
#include "image/statistics/GlobalTransfer.h"

namespace vantrel {

// A 4-channel host image of the pixel type at its full scale, its pixels in CPU memory.
bool LevelFrame(const PLImage& image, int32_t pixelType);
// A float RGBA host image a match can read where it lies, as its float copy would hold it.
bool FloatFrame(const PLImage& image);
// A Source and Output the float histogram roads match where they lie: float frames of one size
// that share no memory.
bool FloatMatchFrames(const PLImage& source, const PLImage& output);
// A reference those roads read where it lies: a float frame outside the Output's memory whose
// colour needs no straightening (straighten false, or full alpha everywhere).
bool FloatMatchReference(PLImage& reference, const PLImage& output, bool straighten);

// The steps around the transfer, as the general roads run them on straight float RGBA copies.
struct HistogramLevelSteps {
  // The colour transfer's kind the general road hands the transfer (QVTransferKind):
  // kQVTransferHistogram or kQVTransferIterativeHistogram, in RGB.
  int32_t kind = 0;
  // Entered (ApplyGammaSpace) on the Source and the reference before the transfer, left on the
  // result after the mix.
  int gammaSpace = 0;
  // The transfer's amount as it is handed to the transfer: it mixes the result with the Source in
  // the gamma space outside [0.999, 1.0001].
  float amount = 1.0f;
};

class HistogramLevelRoad {
public:
  // Counts the levels of the Source for a match into the Output: true when the Source is an
  // 8-bit or 16-bit level frame with full alpha everywhere and the Output a level frame of its
  // type and size. False: not this road. Throws PLErr.
  bool countSource(const PLImage& source, const PLImage& output);
  // The match of the counted Source to the reference (the host's frame, read where it lies and
  // held until the match is built) written into the Output. False, with the Output untouched,
  // when the reference is not a level frame of the Source's type with full alpha everywhere, the
  // levels cannot decide the match, the transfer fails (the general road reports it) or the
  // result's alpha is not full at every level: the general road must then run. Throws PLErr.
  bool match(const PLImage& reference, const HistogramLevelSteps& steps, const PLImage& source,
             PLImage& output);

private:
  int32_t type_ = -1;
  QVWorkingBlock sourceCounts_;
};

} // namespace vantrel
