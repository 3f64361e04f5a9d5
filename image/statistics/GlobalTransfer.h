#pragma once
// Global colour transfer: makes a source image take on the colour statistics of a reference and
// writes the result into an output image.
//
// The kind (PLTransferKind) says how the colours move and the colour space (PLTransferSpace) in
// which; any kind not listed leaves the source converted through the working space.
// An amount outside [0.999, 1.0001] mixes the result with the source: source + (result -
// source) x amount.
//
// The caller's source and reference are only read (but by PLColorTransferConsuming); the output
// may be the source itself (the result is then built beside it). Statistics run on float RGBA
// images; other images are matched through float working copies. Every failure is returned as a
// PLErr code (nothing is thrown out of PLColorTransfer, PLColorTransferRGB and
// PLColorTransferLab); the output may then hold a partial result.
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "HistogramMatch.h"
#include "image/core/PLImage.h"
#include "image/core/QVMem.h"

class PLHistogramEnds;

enum PLTransferKind : int32_t {
  kPLTransferCopy = 0,
  kPLTransferGainOffset = 1,
  kPLTransferMeanShift = 2,
  kPLTransferHueRotation = 3, // rotation of the dominant hue
  kPLTransferHistogram = 4,   // histogram matching
  // Iterative histogram table applied in reflection: the reference is matched towards the
  // source and the table's move is applied the other way.
  kPLTransferIterativeHistogram = 7,
  kPLTransferSpaceCopy = 9, // a copy, in the RGB and L*a*b* spaces
};

enum PLTransferSpace : int32_t {
  kPLSpaceRGB = 0,
  kPLSpaceHSL = 1,
  kPLSpaceLab = 2, // also every value not listed
  kPLSpaceHSV = 3,
  kPLSpaceRGBReferenceHue = 4, // RGB, then the output takes the reference's hue pixel by pixel
  // L*a*b*, a result beyond what colours near RGB's range give taking the source's a* before it
  // goes back to RGB (PLTakeSourceRedGreenBeyond).
  kPLSpaceLabSourceRedGreen = 5,
};

// The least alpha of a counted pixel that the automatic histogram settings choose.
constexpr float kPLAutomaticMinAlpha = 9.9999997e-05f;

// The top at which the L*a*b* roads hold nothing (PLLabHoldTop).
inline constexpr float kPLNoLabHold = std::numeric_limits<float>::infinity();

// Histogram settings of a transfer. Without a record the transfer chooses them from the images.
class QVHistogramParameter : public QVMem {
public:
  QVHistogramParameter() = default;
  virtual ~QVHistogramParameter() = default;

  float minAlpha = kPLAutomaticMinAlpha; // least alpha of a counted pixel
  float low = 0.0f;                      // histogram range
  float high = 1.0f;
  int32_t bins = 512;
  uint8_t flag = 1; // set when a record is built; not read by the transfer
  int32_t maxBins = 8192;
  int32_t minBins = 128;
};

// The transfer. `unused` is accepted for callers that pass a progress pointer; it is not read.
// A missing source or output, or a missing reference for a kind other than kPLTransferCopy: 5.
// spanTop: the top of the span [-0.5, 1.5] in the gamma space the images are in, where the
// caller leaves it after the transfer (vantrel::SpanTopInGammaSpace; 1.5 without one): the
// automatic RGB histogram grid sends no value past it that the exact rank match leaves at or
// below it (PLRankTopHold; the iterative kind, whose reflection would send one there, takes the
// rank match instead), which the way out would carry beyond 1.5; the L*a*b* one that would
// send a colour back to RGB past it, or below -0.5, so takes the rank match (PLColorTransferLab).
int32_t PLColorTransfer(PLImage* source, PLImage* reference, PLImage* output, int32_t kind,
                        void* unused, const QVHistogramParameter* parameters, float amount,
                        int32_t colourSpace, PLImage* mask, float spanTop = 1.5f);

// The RGB space. A mask (any pixel type, the source's size) replaces the alpha of the source's
// working copy for kPLTransferIterativeHistogram, so that only pixels inside it are matched and
// kept. The histogram tables cannot place a channel's sparse ends: the histogram kinds place
// them by their order (PLPlaceHistogramEnds), measured before the output is written, and fit an
// automatic grid to them (PLFitHistogramGridToEnds). With automatic parameters, images whose
// values leave [-0.5, 1.5], which no grid resolves, take the exact rank match (PLTakesRankMatch),
// and so do dark plates too narrow for the grid (PLGridMissesNarrowSpan), images in linear
// light (PLGridMissesLinearLight), on the iterative kind images whose table misses the source
// (PLIterativeTableMissesSource), and on both kinds (the iterative one without a mask) images
// whose match misses the rank match in a bin the source crowds or whose ranks the reference
// crowds (PLCrowdedBins).
int32_t PLColorTransferRGB(PLImage* source, PLImage* reference, PLImage* output, int32_t kind,
                           void* unused, const QVHistogramParameter* parameters, float amount,
                           PLImage* mask, float spanTop = 1.5f);
// The L*a*b* space, for a float RGBA source and an output of the source's layout (else 7). A
// reference of another layout is converted to float and resized to the source's size first (but
// for the rank match of a float reference, which ranks its own values at its own size). One
// histogram grid spans L*, a* and b*, and its tables cannot place a channel's sparse ends: the
// histogram kinds place them by their order (PLPlaceHistogramEnds) and fit an automatic grid to
// them as in RGB, or take the exact rank match where the values leave what colours near RGB's
// range give (PLTakesRankMatch), on the iterative kind where its table misses the source
// (PLIterativeTableMissesSource) or the source is a dark plate with negatives that spans less
// than half the reference's span in RGB (PLLabIterativeMissesDarkPlate), or on both kinds (the
// iterative one without a mask) where the match misses the rank match in a bin the source crowds
// or whose ranks the reference crowds (PLCrowdedBins, on kPLCrowdedLabUnit), before the result
// goes back to RGB. sourceRedGreen: the result takes the source's a* before then
// (kPLSpaceLabSourceRedGreen). spanTop: as PLColorTransfer's; where the source's or reference's
// range leaves [0, 1], an automatic histogram kind (the iterative one without a mask)
// whose grid sends a colour back beyond that span that its exact rank match brings back within
// it takes the rank match (PLRankTopHold::PassesLab; PLLabHoldTop): the way out of a gamma space
// carries a colour past its top beyond 1.5, and without one the colour lies beyond the bounds.
// With sourceRedGreen both colours are judged with the source's a*, which the Chroma step that
// follows gives every colour once it is back in RGB (in a gamma space that step puts back the a*
// of the colours out of it, which the match does not see: the hold judges them in the space).
int32_t PLColorTransferLab(PLImage* source, PLImage* reference, PLImage* output, int32_t kind,
                           void* unused, const QVHistogramParameter* parameters, float amount,
                           PLImage* mask, bool sourceRedGreen = false, float spanTop = 1.5f);

// The Chroma finish in L*a*b*, before the result goes back to RGB: each pixel of the result (lab)
// with an L*, a* or b* beyond what colours of RGB within [-0.5, 1.5] give (kPLRankMatchLabLow,
// kPLRankMatchLabHigh) takes the a* of the source's L*a*b* copy (slab, float RGBA of its size),
// where that has a number. Such a colour comes back from RGB as a small difference of large
// values: its L* and b* cannot be had from its RGB again. Colours within keep their L*a*b* here
// and take the source's a* after they went back to RGB, as they always have. PLErr 5 for images
// of another layout or size.
void PLTakeSourceRedGreenBeyond(const PLImage& slab, PLImage& lab);

// A colour far out in a photograph exposed far up (a channel within [-0.5, 1.5] beside one 1e5
// times larger) cannot be had from float L*a*b* again: the way back gives its small channels as a
// small difference of large values (a photograph x512 in linear light comes back from L*a*b*
// 0.08 off on average in the values within the bounds, with no match at all). Where a match left
// a pixel's L*a*b* exactly as it was (every pixel of a self-match), the result takes the source's
// own colour instead of the way back's. The L*a*b* roads keep them only where the values leave
// what colours within the bounds give (the rank match taken, PLLabBeyondRGBBounds): every other
// picture keeps its bits.
class PLUnmovedColours {
public:
  // source: the source's RGB (float RGBA), read after the way back (null: nothing is kept).
  // unplacedOnly: only the colours whose L*a*b* lies beyond the measured magnitude (or is not
  // finite) are kept (every other colour keeps the way back's bits).
  explicit PLUnmovedColours(const PLImage* source, bool unplacedOnly = false);

  // slab: the source's L*a*b* copy; lab: the match's result in L*a*b*, before either is
  // overwritten. reflected: the result follows the reflected apply's alpha rules, and only
  // pixels of alpha within (0, 1], whose colour that leaves as it is, may be unmoved. Only
  // L*a*b* colours within the measured magnitude count as unmoved.
  void Mark(const PLImage& slab, const PLImage& lab, bool reflected);

  // After the way back to RGB into output (the source's size).
  void Restore(PLImage& output) const;

private:
  const PLImage* source_;
  bool unplacedOnly_;
  std::vector<uint8_t> unmoved_;
};

// Whether an L*a*b* image (float RGBA) holds values beyond what colours of RGB within
// [-0.5, 1.5] give: those the histogram kinds take the rank match for (PLTakesRankMatchLab over
// its own range). Failures are thrown as PLErr.
bool PLLabBeyondRGBBounds(PLImage& lab);

// The automatic match of a histogram kind in L*a*b* between L*a*b* images of one size (float
// RGBA), as PLColorTransferLab runs it before the result goes back to RGB, into output (float
// RGBA of their size, sharing memory with neither): the grid chosen from the images and fitted to
// their ends, or the exact rank match where they leave what the grid resolves. The source and
// reference are only read. Failures are thrown as PLErr. holdTop: PLLabHoldTop's for the images
// in RGB, at which the match is held as PLColorTransferLab holds it; held (may be null): whether
// that hold took the rank match; sourceRedGreen: the hold judges the colours with slab's a*, as
// the Chroma finish returns them (the output keeps the match's own a*). spanTop: the top of the
// RGB span in the gamma space the images were in, on which the grid's miss in crowded bins is
// judged in RGB too, as PLColorTransferLab judges it (0: in L*a*b* units alone).
void PLLabHistogramMatch(int32_t kind, PLImage& slab, PLImage& rlab, PLImage& output,
                         float holdTop = kPLNoLabHold, bool* held = nullptr,
                         bool sourceRedGreen = false, float spanTop = 0.0f);

// The automatic match of a histogram kind in RGB between float RGBA images, as PLColorTransferRGB
// runs it without a mask, into output (float RGBA of the source's size, sharing memory with
// neither); the source and reference are only read. True where the match took the exact rank
// match. Failures are thrown as PLErr.
bool PLRGBHistogramMatch(int32_t kind, PLImage& source, PLImage& reference, PLImage& output,
                         float spanTop = 1.5f);

// The top in RGB at which PLColorTransferLab holds the automatic match of a kind (with or without
// the Chroma finish) of the RGB source and reference (either may be null) for spanTop: spanTop
// where the range of a float image leaves [0, 1], else kPLNoLabHold (no hold; nothing is
// measured). Failures are thrown as PLErr.
float PLLabHoldTop(int32_t kind, PLImage* source, PLImage* reference, float spanTop);

// The reference of the histogram kinds' automatic L*a*b* match as that match ranks it at its
// own size, for the L*a*b* copy of a source (sourceLab): a float RGBA reference of another size
// whose values leave [-0.5, 1.5] or hold one beyond the measured magnitude
// (PLHoldsUnmeasuredValues), converted to L*a*b* at its own size. A resize to the source's size
// would mix values the rank match ranks one by one: its bright end moves, and a photograph
// exposed x2 (its L*a*b* within the grid's box), resized from 74x53 to 64x35 and matched on the
// grid, was 0.0052 off the rank match of its own values. Null where the reference is measured
// at the source's size; failures are thrown. (A stored analysis measures the reference so too.)
std::unique_ptr<PLImage> PLLabReferenceRankedAtOwnSize(PLImage& sourceLab, PLImage& reference);

// PLColorTransfer(source, reference, output, kind, nullptr, nullptr, 1.0f, colourSpace, mask)
// for a source and reference that the caller made for the transfer and reads no more: the
// histogram kinds in RGB and L*a*b* work in their memory instead of frame-sized images of their
// own (the source takes its L*a*b* copy, the reference its own and then the result), and the
// output may be the reference itself. The same bits and code as that call into an output of its
// own; afterwards the source, and the reference unless it is the output, hold working values.
// Float RGBA working images (full scale 1, top row first, in CPU memory, the source sharing no
// memory with the reference nor the output with either unless it is the reference) take that
// road; any other kind, space or image takes the call itself, through an output of its own where
// the given one is the reference.
int32_t PLColorTransferConsuming(PLImage* source, PLImage* reference, PLImage* output, int32_t kind,
                                 int32_t colourSpace, PLImage* mask, float spanTop = 1.5f);

// The HSL and HSV spaces: only the gain and offset, mean shift and histogram kinds write the
// output. Returns 0; failures are thrown.
int32_t PLColorTransferHSL(PLImage* source, PLImage* reference, PLImage* output, int32_t kind,
                           void* unused, const QVHistogramParameter* parameters, float amount);
int32_t PLColorTransferHSV(PLImage* source, PLImage* reference, PLImage* output, int32_t kind,
                           void* unused, const QVHistogramParameter* parameters, float amount);

// Histogram settings chosen from the images: threshold 1e-4; range [0, 1], or, unless
// keepUnitRange, the union of the two images' ranges (PLChannelRange); bins = 512 x the range's
// width, held to [128, 8192]. measuredOnly (may be null): set where the same read of two float
// RGBA images found no channel beyond the measured magnitude, infinite or not a number
// (PLUnusablePixelsAndRange), which rules out PLHoldsUnmeasuredValues on either; cleared
// otherwise (or where nothing was read).
void PLAutomaticHistogramParameters(PLImage* source, PLImage* reference, bool keepUnitRange,
                                    QVHistogramParameter* parameters, bool* measuredOnly = nullptr);
// The automatic bin count of a range: 512 x its width, truncated, held to [128, 8192]; an empty
// or inverted range gives 128.
int32_t PLAutomaticHistogramBins(float low, float high);
// Whether the automatic RGB grid of two float images, of ranges [sourceLow, sourceHigh] and
// [referenceLow, referenceHigh] within [-0.5, 1.5], cannot resolve them: values below 0 (no
// integer image and no photograph has any), and one of the images spanning fewer than
// kPLNarrowSpanBins of the grid's bins once it is widened to take in [0, 1] (a dark plate); or,
// without values below 0, every value of both within the widened grid's first kPLDarkSpanBins
// bins (a dark plate of any depth, which a gamma space's linear light crowds there). Its bins are
// then wider than the values' spread calls for, and a gamma space's way back, a power below 1,
// magnifies a bin's move near 0 many times (1/128 at 0 becomes 0.11 through the power 1 / 2.2);
// within one bin the plain histogram kind's table sends every value to the bin's foot, so that
// a dark plate matched to itself came back black. Such images take the exact rank match.
bool PLGridMissesNarrowSpan(float sourceLow, float sourceHigh, float referenceLow,
                            float referenceHigh);
inline constexpr double kPLNarrowSpanBins = 128.0;
inline constexpr double kPLDarkSpanBins = 4.0;
// Whether the iterative histogram kind's automatic RGB grid misses two float images that
// PLGridMissesNarrowSpan lets through: with values below 0 and both ranges within [-0.5, 1.5],
// a source spanning less than 1 / kPLIterativeSpreadRatio of the reference's span. The iterative
// table places the source to a whole bin of the grid, with no later rounds within it, and its
// inverse spreads each such bin over the reference's run of it: a dark plate matched to a
// brighter picture misses the rank match by half a bin times the map's slope there. A gamma
// space's power below 1 spreads a thin tail just below 0 over many bins (-0.0009 becomes -0.041
// through the power 1 / 2.2), so that such a plate need not be narrow in bins: a dark plate
// with negatives in a gamma space, matched to a photograph, was 0.0069 off the rank match. Such
// images take the exact rank match on the iterative kind.
bool PLIterativeGridMissesSpread(float sourceLow, float sourceHigh, float referenceLow,
                                 float referenceHigh);
inline constexpr double kPLIterativeSpreadRatio = 2.0;
// Whether the iterative histogram kind's table on an automatic grid (RGB, past what
// PLIterativeGridMissesSpread lets through, or L*a*b*) misses the source: table, the reference matched towards the source
// (PLHistogramMatchIterative(reference, source), not yet unfolded), whose inverse the reflection
// applies, and cdfs, the source's and then the reference's PLChannelCDFs on that grid (as that
// call hands them out). The table gives each reference bin a whole bin of the source, so that
// its inverse stands for a source bin by the middle of the run of reference bins that take it,
// however long the run: where the source crowds many values into a few bins that the reference
// spreads over many (a facade's one colour in a small frame, deep in a gamma space's linear
// light; a photograph exposed x2 clipped at its top, 20 % of it in one bin), each value of such
// a bin misses the rank match by up to half its run (a photograph matched to another window of
// itself in linear light missed it by 0.0086 on average, up to 0.15; the clipped top by 0.04).
// The miss is had from the table: per channel, the source's share in each bin times half the
// run of the reference's bins beyond the first that the table holds it over (within the
// reference's own values). From kPLIterativeTableSpreadBins bins on average in a channel such
// images take the exact rank match on the iterative kind, in RGB and L*a*b* alike (a sky's L*
// crowded into a few bins that a photograph exposed x4 spreads over many missed it by 0.014).
// (Pairs of photographs that the plate sweep matches in its gamma spaces reach it only as small
// frames with such a bin or such a top.)
// The other way round, where the reference crowds its values into a few bins that the source
// spreads over many (a reference of a few levels, a flat channel, a plate narrower than a bin),
// the reflection's result between the reference's levels is no rank's: a photograph matched to
// one posterised to six levels missed the rank match by 0.06 on average, one matched to a plate
// 1e-4 wide by 0.5, and a flat green channel sent 903 values beyond [-0.5, 1.5]. That miss is
// read from the table as the reflection applies it (unfolded): each source bin at its middle,
// against the reference's value at the bin's middle rank, in proportion within its bin. From
// kPLIterativeRankMissBins bins on average in a channel (kPLIterativeRankMissBinsRGB in RGB;
// pairs of photographs reach 10 in L*a*b*, 3 in RGB) such images take the exact rank match too,
// and so do images with a channel within a few bins (PLNarrowChannel: any channel in RGB, L* in
// L*a*b*). rgb: the grid's space is RGB.
bool PLIterativeTableMissesSource(const float* table, const float* cdfs, int32_t bins, bool rgb);
inline constexpr double kPLIterativeTableSpreadBins = 2.5;
inline constexpr double kPLIterativeRankMissBins = 16.0;
inline constexpr double kPLIterativeRankMissBinsRGB = 6.0;
// Whether an automatic match of either histogram kind counts too few pixels on either side for any
// grid (from 1 to kPLHistogramLeastPixels - 1 pixels of alpha at or above threshold; a side with
// none is matched as before). With a few dozen values spread over the grid each bin holds one or
// two, and a bin's values go where its share says, not where their ranks do: the iterative
// kind's reflection places a bin by the end of its share where the rank match places it by its
// middle, half a rank, which between a sparse picture's values is a wide gap (a dark plate of 34
// pixels matched to another in L*a*b* was 0.008 off the rank match on average, an L* of 1.8 in
// the rank match came out at 37); the plain kind gives two values of one bin one output where
// the reference's ranks between them lie far apart (an L* of 87.7 came out at 100.3 beside a sky
// far above 1 in 37 pixels: 0.016 off on average). Such images take the exact rank match on both
// kinds, in RGB and L*a*b*, live, from levels and in a stored analysis; every frame of 256
// pixels or more keeps its grid. Float RGBA images (PLErr 5 otherwise); the count stops at the
// least.
bool PLHistogramSampleSparse(PLImage& source, PLImage& reference, float threshold);
inline constexpr int64_t kPLHistogramLeastPixels = 256;
// Whether the iterative histogram kind's automatic L*a*b* grid misses a dark RGB source with
// negatives: values below 0 (no photograph and no integer image has any) within [-0.5, 1.5],
// and a span less than 1 / kPLIterativeSpreadRatio of the reference's (the reference's top may
// pass 1.5). Such colours have odd L*a*b* values (an L* below 0, an a* or b* many times it) which
// the grid capped over the three channels resolves no finer than a photograph's; the table's
// moves there are small in L*a*b* but the way back to RGB and out of a gamma space magnifies
// them: a dark plate matched to a photograph exposed x2 in the Delinearize gamma space was 0.0082
// off the rank match on average (L* up to 3 units off), and one matched to a photograph exposed
// x4 sent values beyond [-0.5, 1.5] past what the rank match sends. Such images take the exact
// rank match on the iterative kind in L*a*b*, live and in a stored analysis. The ranges are
// those of the RGB images as the L*a*b* road is handed them.
bool PLLabIterativeMissesDarkPlate(float sourceLow, float sourceHigh, float referenceLow,
                                   float referenceHigh);
// PLLabIterativeMissesDarkPlate of the RGB images the L*a*b* road is handed (the live match and a
// stored analysis decide alike): a float RGBA source's range is read, and the reference's only
// where the source holds values below 0, which *negatives (where given) tells. Failures of the
// range reads are thrown as PLErr.
bool PLLabDarkPlateRanked(PLImage& source, PLImage& reference, bool* negatives = nullptr);

// Whether the automatic RGB grid misses images in the gamma space whose top of the span
// [-0.5, 1.5] is spanTop (vantrel::SpanTopInGammaSpace): one that takes them into linear light,
// whose top lies above 1.5 and whose way out is a power below 1. The grid's bins are even in
// linear light, where a picture's shadows crowd into the first few of them, and the way out
// magnifies a bin's move near 0 many times (a bin of 1/512 at 0 becomes 0.059 through the power
// 1 / 2.2): a photograph matched there to its other view exposed x0.375 came back 0.0525 off the
// rank match on average, a photograph matched to its own view 0.0054 to 0.022, against 0.0009 or
// less in the gamma space itself. Such images take the exact rank match.
bool PLGridMissesLinearLight(float spanTop);

// The automatic grid of a histogram match fitted to the ends of its images (PLHistogramEnds
// measured on them), whose placement takes every value beyond them. Where the grid's bins are
// capped, a few values far out made every bin wider than [0, 1]'s: the match of everything else
// came out coarse, and the outliers' bins drew the Source's extremes to them. The grid then spans
// the values within the ends (PLHistogramEnds::Bulk) at their own automatic bin count, unless
// those need the cap themselves and span the greater part of the range (the L*a*b* grid of an
// ordinary picture). A grid whose bins are not capped, or whose ends do not place every channel,
// stays as it is. (An automatic grid that no fit resolves takes the rank match instead:
// PLTakesRankMatch, RankMatch.h.)
void PLFitHistogramGridToEnds(QVHistogramParameter* parameters, const PLHistogramEnds& ends);
// Whether PLFitHistogramGridToEnds may move the grid (its bins are capped), so that a caller need
// measure the ends before the grid only then.
bool PLHistogramGridCapped(const QVHistogramParameter& parameters);

// An automatic grid of no width, where the images hold one level alone, widened to take in
// [0, 1], as the plain histogram kind's grid is in RGB: the match of one level is had on it (the
// iterative kind's live match, and the tables a stored analysis keeps), not refused. A grid of
// any width stays as it is.
void PLWidenFlatHistogramGrid(QVHistogramParameter* parameters);

// The histogram kinds (kPLTransferHistogram, kPLTransferIterativeHistogram) of the RGB space at
// the full amount, without a mask or parameters, for float frames given by their levels (an
// 8-bit or 16-bit frame's float copy, opaque): output, a float RGBA image of the source ramp's
// size, receives for each level what PLColorTransferRGB writes for the frame's pixels of that
// level, with the same code (the ends placed by PLPlaceHistogramEndsLevels). *decided is false
// (the output then means nothing) where the frames' pixel order would decide a value the levels
// cannot: the general road must then run. The reference's 8-bit or 16-bit frame, when given, is
// walked in order where its pixel order decides the iterative table. Frames that take the rank
// match (in linear light, PLGridMissesLinearLight of spanTop, as PLColorTransferRGB is handed
// it; dark plates, PLGridMissesNarrowSpan; frames of too few pixels, PLHistogramSampleSparse of
// the counts; on the iterative kind, frames whose table misses the source,
// PLIterativeTableMissesSource; on both kinds, frames whose match misses it in a bin the
// source crowds, PLCrowdedBins read from the counts) take it from their levels' counts
// (PLBuildRankMapFromLevels).
int32_t PLColorTransferLevelsRGB(const PLLevelImage& source, const PLLevelImage& reference,
                                 PLImage* output, int32_t kind, bool* decided,
                                 const PLImage* referenceFrame = nullptr, float spanTop = 1.5f);

// PLColorTransfer(source, reference, output, kPLTransferHistogram, nullptr, nullptr, 1.0f,
// kPLSpaceRGB, nullptr) of an 8-bit or 16-bit RGBA source and reference of one type, with any
// alpha and the type's full maxValue, into an 8-bit or 16-bit RGBA output of the source's size,
// by a table of the source's levels: the match runs on a ramp of the levels under each alpha
// class with the frames' counts, and the output is looked up. sourceCounts and sourceAlphas are
// PLCountLevelsByAlpha of the source at the automatic threshold (counted once for several
// transfers of one source). True with the general call's bits; false, with the output untouched,
// where the images do not fit, the levels cannot decide the result or the table cannot be built:
// the general call must then run, and fails as it would have.
bool PLHistogramTransferByLevels(PLImage& source, const uint64_t* sourceCounts,
                                 const uint32_t sourceAlphas[kPLAlphaClasses], PLImage& reference,
                                 PLImage& output);
