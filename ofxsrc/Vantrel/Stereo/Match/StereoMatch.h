#pragma once
// The stereo match: makes the Target view of a stereo pair take the colours of the MatchTo view.
//
// The render wraps the host's output, copies both views and calls PrepareStereoPremultiplication,
// then QVVantrelStereo. The match runs a global colour stage (the Target transferred towards the
// MatchTo view's colours, for the wider-baseline kinds against the MatchTo view aligned by
// optical flow and the inverse warp) and a local stage (StereoColorMatch.h) with an exclusion
// mask built from the matte. The output keeps the Target's geometry; the MatchTo view gives the
// colours. The views are the caller's own copies and may be overwritten, or, where the match
// only reads them (StereoMatchOnlyReadsOpaqueViews), the host's images. Results are 0 or a PLErr
// code; nothing is thrown.
#include <cstdint>
#include <memory>

#include "MatchDefaults.h"
#include "StereoColorMatch.h"
#include "image/core/PLImage.h"
#include "image/core/Progress.h"
#include "image/filtering/Resize.h"
#include "image/statistics/GlobalTransfer.h"

namespace stereo {

// The global stage's kind is the library's transfer of the Target towards the MatchTo view as it
// is (PLColorTransfer: kPLTransferCopy, kPLTransferGainOffset, kPLTransferMeanShift or
// kPLTransferHistogram), or one of the two kinds the library does not have, which align the
// MatchTo view first. Their numbers are the match's own: in a global kind, 7 is the wider
// baseline, never the library's iterative histogram (which the match does not run). Its colour
// space is the library's too (kPLSpaceRGB or kPLSpaceLab).
enum WiderBaselineKind : int32_t {
  kGlobalWiderBaseline = 7,
  kGlobalWiderBaselineKeep = 8, // as 7, the first transfer leaving the Target's copy
};
constexpr bool IsWiderBaseline(int32_t globalKind) {
  return globalKind == kGlobalWiderBaseline || globalKind == kGlobalWiderBaselineKeep;
}

// Which channel of the matte (or, without one, of the MatchTo view) excludes.
enum MatteChannel : int32_t {
  kMatteRed = 1,
  kMatteGreen = 2,
  kMatteBlue = 3,
  kMatteAlpha = 4,
  kMatteInvertedAlpha = 5,
};

// How an alpha of unknown meaning is read.
enum HostAlphaMode : int32_t { kHostAlphaStraight = 1, kHostAlphaPremultiplied = 2 };

// The upsampling filter of the local difference.
inline constexpr int32_t kLocalUpsamplingFilter = kPLFilterGaussian;

} // namespace stereo

// The options of one match, in the order of QVVantrelStereo's arguments 5 to 18. The thresholds
// and the radius start at the match's defaults (MatchDefaults.h).
struct StereoMatchOptions {
  int32_t channelCode = stereo::kMatteAlpha;
  int32_t colourSpace = kPLSpaceRGB;
  int32_t globalKind = kPLTransferGainOffset;
  int32_t localLevel = stereo::kLocalLevelOff;
  int32_t functionCode = stereo::kFunctionNormal;
  int32_t power = 1;
  int32_t matteCode = stereo::kMatteNone;
  float blockRadius = static_cast<float>(stereo::kLocalBlockRadiusDefault);
  float mismatchThreshold = stereo::ThresholdFraction(stereo::kMismatchThresholdDefault);
  float reincludeThreshold = stereo::ThresholdFraction(stereo::kReincludeThresholdDefault);
  uint8_t useExclusionMask = 0;
  int32_t premultiplication = 0;
  uint8_t keepTargetAlpha = 0;
  uint8_t fillTransparent = 0;
  // The MatchTo view is the caller's own copy, which the caller does not read after the match:
  // the local stage frees its pixels once its alignment has read them (the image stays, without
  // pixels), so that the later steps find that memory free.
  uint8_t releaseMatchTo = 0;
  // The Target's and the MatchTo view's scans from PrepareStereoPremultiplication (two), or null:
  // the match takes a known one instead of reading the view again.
  const struct StereoViewScan* scans = nullptr;
  // The span the output's values keep within, in the space the match works in (a gamma space the
  // caller enters moves it): where the views hold values beyond it, the local stage's result holds
  // a value beyond it only where the global stage's does, and none further out.
  float withinLow = -0.5f;
  float withinHigh = 1.5f;
  // Null in a render. Otherwise an image of the Target's size and layout, into which the
  // wider-baseline global stage copies the composite whose histograms it transfers the Target to
  // (the aligned MatchTo view over the Target's first match): what a caller holds that transfer to.
  PLImage* widerBaselineComposite = nullptr;
};

// What PrepareStereoPremultiplication read of a float RGBA view in its alpha pass, known where
// the view was opaque and so left as it was: the pixels with a channel the match cannot use and
// the view's PLChannelRange (float).
struct StereoViewScan {
  bool known = false;
  int64_t unusable = 0;
  float low = 0.0f, high = 0.0f;
};

// What a match tells its caller beside its result.
struct StereoMatchReport {
  // The exclusion mask excluded every pixel: it was left out and the match ran as without it.
  uint8_t exclusionMaskUnused = 0;
  // The mask ("Both") excluded every pixel from the flow alone: the flow ran without it, the
  // refinement with it.
  uint8_t exclusionMaskUnusedByFlow = 0;
};

// Detects whether each view carries a meaningful alpha (an unknown one read as straight for
// host alpha mode 1, premultiplied otherwise), sets the colour of fully transparent pixels of a
// view with alpha to 0, gives the output the alpha state of the last such view (MatchTo wins) and
// sets state to 0 when both views are opaque, else to hostAlphaMode. 7 for a missing image, else
// 0 or the code of a failure. With scans (two: Target, MatchTo), a float RGBA view is read once
// for its alpha and for what the match reads of it first (StereoViewScan); a scan already known
// there (StereoViewOpaqueAndUsable's of the view as it is) is taken instead of reading the view.
int32_t PrepareStereoPremultiplication(PLImage* target, PLImage* matchTo, PLImage* output,
                                       int32_t hostAlphaMode, int32_t* state,
                                       StereoViewScan* scans = nullptr);

// Whether a match with these options (all but the premultiplication state) only reads its two
// views where both are opaque and a float view holds no value the match cannot use: then the
// views may be the host's own images, read in place. No gamma is entered on the views here; the
// caller's own step that enters one writes them.
bool StereoMatchOnlyReadsOpaqueViews(const PLImage& target, const StereoMatchOptions& options);

// Whether a view is opaque and, in float, holds no value the match cannot use: what the match
// needs of a view it reads in place (StereoMatchOnlyReadsOpaqueViews). Reads the view only, a
// float RGBA view in the pass PrepareStereoPremultiplication would make: what it read goes into
// scan (where given), which PrepareStereoPremultiplication then takes instead of reading again.
bool StereoViewOpaqueAndUsable(PLImage& view, StereoViewScan* scan = nullptr);

// The match. Arguments in order: output, Target view, MatchTo view, exclusion matte or null,
// channel code, colour space, global kind, local level, function code, working-scale power,
// matte code, local block radius (full-size pixels), mismatch threshold and reinclude threshold
// (fractions), use the exclusion mask, premultiplication state, keep the Target's alpha, fill the
// Target's transparent areas first, progress. An allocation failure of a render the user has
// aborted is answered 6.
int32_t QVVantrelStereo(PLImage* output, PLImage* target, PLImage* matchTo, PLImage* matte,
                        int32_t channelCode, int32_t colourSpace, int32_t globalKind,
                        int32_t localLevel, int32_t functionCode, int32_t power, int32_t matteCode,
                        float blockRadius, float mismatchThreshold, float reincludeThreshold,
                        uint8_t useExclusionMask, int32_t premultiplication,
                        uint8_t keepTargetAlpha, uint8_t fillTransparent,
                        QVIdleAndProgressClass* progress);
// The same arguments from one record, and what the caller may want to tell the user.
int32_t QVVantrelStereo(PLImage* output, PLImage* target, PLImage* matchTo, PLImage* matte,
                        const StereoMatchOptions& options, QVIdleAndProgressClass* progress,
                        StereoMatchReport* report = nullptr);

// The body of QVVantrelStereo, its arguments 5 to 18 in one record: 7 for views, or an output
// and Target, of different size, pixel type or channel count (nothing written); a failure of the
// local stage fills the output with opaque red and is returned.
//
// A float view's pixels with a channel that is not a finite number, or beyond 1e18 in magnitude,
// are holes of that view, filled from their neighbours before anything reads the view, so that
// they reach neither the global stage nor the flow, the warp, the fills or the blurred
// difference; the output takes back the Target's such channels where the Target had them, and is
// finite elsewhere.
// Where the views carry alpha (a premultiplication state other than 0), every stage matches
// straight colour, a semi-transparent pixel as an opaque pixel of its colour (the local stage
// reads the views opaque wherever alpha is above 0, the fully transparent pixels filled), and the
// output holds straight colour under the Target's alpha (its alpha state says so; a copy of the
// Target without a local stage stays as it came, and the mismatch shown in alpha is no coverage).
// Views too small for the local stage's working level (StereoColorMatchRuns) match as with no
// local level and no fill of transparent pixels.
// An exclusion mask that excludes every pixel leaves nothing to match against: it is left out,
// the match runs as without it, and report (when given) says so. A pixel counts as excluded by
// the rule of each stage the matte code sends the mask to: the flow leaves out a mask value of
// 13 or more, the refinement one above 64 (with both, a value above 64).
int32_t MatchStereoViews(PLImage* output, PLImage* target, PLImage* matchTo, PLImage* matte,
                         const StereoMatchOptions& options, QVIdleAndProgressClass* progress,
                         StereoMatchReport* report = nullptr);

// The wider-baseline stage where the views hold values that stand apart from them (beyond
// PLNonOutlyingRange of their cores: a plate's sun, lamps or sky, or values far below). The flow
// reads the views held to the ranges of the values that do not (a highlight of a million grey
// levels swamped its coarse levels and moved the alignment of the whole picture, so a highlight
// is read as white as the picture's whitest), and the aligned view is laid over the first
// transfer's match only where neither holds a value beyond those ranges: the warp blends each
// highlight into up to four pixels of new values (a blend of values within the ranges stays
// within them, so one beyond them took a highlight in), which the composite would hand the
// second transfer as more highlights than the MatchTo view holds, and laid over the match's own
// it would hide the Target's share of them. Where either stands apart the match stays: it places
// the Target's values far out by their rank among the MatchTo view's.
//
// Where the bulk of the float views leaves [-0.5, 1.5], or the narrower span a gamma space gives
// the output (a plate exposed up, a sky, a plateau; with values apart, where the ranges of the
// others do), the flow reads each view's values by their rank instead (grey levels of hundreds or
// thousands are beyond what it measures), each aligned pixel takes the MatchTo pixel nearest to
// where it lands (no blend of neighbours that far apart), and the aligned view is laid only where
// it and the match beneath lie within the output's span, so that every value beyond it is placed
// by its rank.
//
// StereoHeldRanges: per channel the least and greatest values of the float RGBA views that do not
// stand apart, where either view holds one that does; false (nothing written) where neither does
// or the views are not float RGBA. HoldStereoView: a float RGBA copy of a view with each channel
// held to its range (not-a-number as it is). LayAlignedViewWithinRanges: every pixel of the
// aligned view where it or the composite beneath holds a value beyond the ranges becomes
// transparent black, so that laying it over leaves the composite there; the aligned view's colour
// is premultiplied, so that of a pixel with alpha below 1 is held to the ranges scaled by its
// alpha (PLErr 5 for images that are not float RGBA of one size).
bool StereoHeldRanges(PLImage& target, PLImage& matchTo, float (&low)[3], float (&high)[3]);
std::unique_ptr<PLImage> HoldStereoView(PLImage& view, const float (&low)[3],
                                        const float (&high)[3]);
void LayAlignedViewWithinRanges(PLImage& aligned, const PLImage& composite, const float (&low)[3],
                                const float (&high)[3]);
