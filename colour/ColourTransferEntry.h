#pragma once
// The colour transfer entry of the colour effects: moves the colours of a source image towards a
// reference image by the kind the user chose, writes an optional mask into the result's alpha and
// blends the result back towards the untouched source by an amount. It never throws: every
// failure comes back as a status.
#include <cstdint>

#include "image/core/PLImage.h"

// Transfer kinds; kQVTransferNone, like every code not listed (6 and 7 among them), transfers
// nothing.
enum QVTransferKind : int32_t {
  kQVTransferNone = 0,
  kQVTransferCopy = 1,               // the source as it is
  kQVTransferMeanShift = 2,          // the global mean shift
  kQVTransferGainOffset = 3,         // the global gain and offset
  kQVTransferIterativeHistogram = 4, // the global iterative histogram table
  kQVTransferHistogram = 5,          // global histogram matching; with the cut, the range table
  kQVTransferInvertedHistogram = 8,  // histogram matching of the inverted colours
};

// The colour mode the effects pass for a luminance-keeping match: the transfer runs in RGB (the
// other colour modes are the global transfer's colour spaces, PLTransferSpace).
inline constexpr int32_t kQVColourModeLuminance = 4;

// The blend modes: the colours mixed weighted by their alphas (every mode but the next does
// that), and the images mixed as they are.
inline constexpr int32_t kQVBlendPremultiplied = 1;
inline constexpr int32_t kQVBlendAsTheyAre = 2;

// The status of a transfer that ran out of memory: the effects' out-of-memory status
// (kOfxStatErrMemory). PLErr 1, the library's own allocation failure, is answered as this, never
// as 1, which stands for every other failure.
inline constexpr int32_t kQVTransferOutOfMemory = 8;

// QVColorTransferRange with no cut (levels 0 and 1).
int32_t QVColorTransfer(PLImage* destination, PLImage* source, PLImage* reference,
                        PLImage* sourceCopy, PLImage* mask, float amount, int32_t kind,
                        bool windowFlag, int32_t colourMode, int32_t blendMode, float spare);

// Transfers the colours of source towards reference into destination (4-channel images of one
// size):
// - kind: see QVTransferKind; other values transfer nothing (the destination keeps its pixels).
// - colourMode: the global transfer's colour space (PLTransferSpace), with kQVColourModeLuminance
//   read as RGB. Not used by the copy, the codes that transfer nothing and the cut path but in
//   L*a*b*.
// - cutFlag with kQVTransferHistogram: a histogram match built only from the pixels that count
//   (alpha at least 1e-4) between the levels cutLow < cutHigh (fractions of full scale), with its
//   ends ramped, and applied over [cutLow, cutHigh]; a value outside them keeps its distance from
//   the end it lies beyond. Each channel's values beyond the ends of the values the table counts
//   are then placed by their order among them, as the global match places them
//   (PLPlaceHistogramEnds), and the cut levels go where that placement takes them, so that a
//   picture matched to itself comes back as it does without the cut. In colour mode 2
//   (L*a*b*) the global transfer's L*a*b* match of the pixels that count instead, which places
//   each channel's ends by their order (PLPlaceHistogramEnds): a value beyond what those pixels
//   hold keeps its distance from the source's extreme at the reference's.
// - windowFlag with a mask of the destination's size and pixel type: channel 0 of the mask
//   becomes the destination's alpha (values kept as they are).
// - amount outside [0.999, 1.0001] (compared in double precision): the destination is mixed with
//   sourceCopy, destination = copy + (destination - copy) x amount. kQVBlendAsTheyAre mixes the
//   images as they are; any other blend mode mixes the colours weighted by their alphas and
//   leaves straight colour. The caller's sourceCopy, source and reference are never changed. A
//   kQVBlendAsTheyAre mix without a sourceCopy does nothing; another mix without one is an error.
// Status: 0; kQVTransferOutOfMemory when memory could not be had, whether the library's
// allocator or the standard library's refused it (the work stops where it happened); the
// non-zero code of the global transfer for its other failures (the window and blend steps still
// run); 1 for any other PLErr raised inside (the work stops where it happened) and for any other
// exception.
// spanTop: the top of [-0.5, 1.5] in the gamma space the images are in, which the caller leaves
// after the transfer (vantrel::SpanTopInGammaSpace; 1.5 without one): the RGB histogram kinds
// send no value past it that the exact rank match leaves at or below it, nor the plain L*a*b*
// one a colour back to RGB (PLColorTransfer).
int32_t QVColorTransferRange(PLImage* destination, PLImage* source, PLImage* reference,
                             PLImage* sourceCopy, PLImage* mask, float amount, int32_t kind,
                             bool windowFlag, int32_t colourMode, int32_t blendMode, float spare,
                             bool cutFlag, float cutLow, float cutHigh, float spanTop = 1.5f);

// QVColorTransferRange for a source and reference that the caller made for the transfer and reads
// no more: the global transfer works in their memory (PLColorTransferConsuming), so that the
// histogram kinds in RGB and L*a*b* need no frame-sized images of their own, and the destination
// may be the reference itself, where they then build the result. The same result and status as
// QVColorTransferRange into a destination of its own; afterwards the source, and the reference
// unless it is the destination, hold working values.
int32_t QVColorTransferConsuming(PLImage* destination, PLImage* source, PLImage* reference,
                                 PLImage* sourceCopy, PLImage* mask, float amount, int32_t kind,
                                 bool windowFlag, int32_t colourMode, int32_t blendMode,
                                 bool cutFlag, float cutLow, float cutHigh, float spanTop = 1.5f);

// Histogram lookup table (3 x (bins + 1) floats, freed with QVMemFree) moving the source's
// distribution of R, G and B over [min, max] onto the reference's, counting pixels whose alpha
// is at least threshold. Images of any pixel type are measured as fractions of full scale. Null
// when memory cannot be had.
float* PLHistogramMatchTable(PLImage* source, PLImage* reference, float threshold, float min,
                             float max, int32_t bins);

// Reshapes a table of 3 x (count + 1) entries in place, channel by channel, with a = count x low
// + 0.5 and d = count x high + 0.5 in bins (d = count is read as count - 1):
// - low end: with L the last index + 1 whose entry is at most a, entries 0..L become the ramp
//   i / L x entry[L];
// - high end: with H the last index + 1 whose entry is at least d (1 when none) and top =
//   trunc(min(H, d)) (a top of 1 read as count - 1), the entries above top become a ramp from
//   entry[top] to entry[count - 1].
// Both ends read the entries before any changes; the high ramp wins where both apply. Entry count
// never changes. Limits that are not finite change nothing.
void PLRampHistogramTableEnds(float* table, int32_t count, float low, float high);
