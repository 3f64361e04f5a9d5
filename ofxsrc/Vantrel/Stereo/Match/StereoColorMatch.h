#pragma once
// The local stage of the stereo match: the view colour-match pipeline.
//
// Working on float copies of the two views at a working level (full size, or 1/2^power of it):
//   1. the optical flow from the MatchTo view to the Target moves the MatchTo view onto the
//      Target's geometry with the forward mesh warp (the aligned view);
//   2. the aligned view's edges and holes are filled, and, when asked, the areas where it and
//      the Target disagree by more than a threshold (the flag image, StereoMasks.h), honouring
//      an exclusion mask;
//   3. the aligned view and the Target, blurred by the local block radius, differ by the local
//      colour, which is brought to full size and added to the full-size Target
//      (LocalColorTransfer.h);
//   4. the result, or a view of the mismatch mask, is written into the output.
//
// Masks are one-channel images of the views' size in which 255 excludes a pixel. Results are 0
// or a PLErr code; the output is written only by a run that succeeds.
#include <cstdint>
#include <memory>

#include "image/core/PLImage.h"
#include "image/core/Progress.h"
#include "image/core/QVMem.h"

namespace stereo {

// Function codes of the local stage.
enum LocalFunction : int32_t {
  kFunctionNormal = 0,        // align, edge fill, refine, local transfer
  kFunctionNoEdgeFill = 4,    // as normal without the edge fill of the aligned view
  kFunctionNoAlignment = 5,   // the aligned view is the Target itself
  kFunctionNoAlignNoFill = 6, // no alignment, no edge fill, no hole fill but the reinclude one
  kFunctionAlignedOnly = 7,   // the filled aligned view at full size, without local transfer
  kFunctionMatchToAlpha = 8,  // normal, then the inverse of the mask in alpha
  kFunctionMismatchToRed = 9, // normal, then the mask in red and green and blue at 70 %
  kFunctionMismatchToRed2 = 10,
};

// Where the exclusion mask enters the local stage.
enum MatteCode : int32_t {
  kMatteNone = 12,
  kMatteFlowOnly = 13,
  kMatteRefinementOnly = 14,
  kMatteBoth = 15,
};

// Local levels: no local stage, local transfer filling the holes only, local transfer with the
// mismatched areas refined.
enum LocalLevel : int32_t {
  kLocalLevelOff = 0,
  kLocalLevelTransfer = 1,
  kLocalLevelRefine = 2,
};

// The fewest columns and rows of a working level for which the local stage runs: the fill of the
// aligned view works on images of at least 3 x 3. Smaller views skip the local stage.
inline constexpr int32_t kMinLocalLevelSize = 3;

} // namespace stereo

struct ApartHold;

// The working state of one run of the pipeline; owned by StereoColorMatch.
class StereoColorMatcher : public QVMem {
public:
  StereoColorMatcher() = default;
  virtual ~StereoColorMatcher() { release(); }
  StereoColorMatcher(const StereoColorMatcher&) = delete;
  StereoColorMatcher& operator=(const StereoColorMatcher&) = delete;

  // The working level for views of width x height at 1/2^power (a level narrower or lower than 5
  // pixels works at half size instead) and its mask; nothing without a local stage (level 0).
  // The level views, the aligned view and the full-size images are made by run() when a step
  // first needs them, and run() releases each image once nothing reads it. 0 or a PLErr
  // code; on failure nothing stays allocated. Allocated already for the same views and working
  // level with a local stage, the images it holds stay (every step writes its image whole before
  // reading it).
  int32_t allocate(int32_t width, int32_t height, int32_t power, int32_t localLevel);
  // The pipeline; 8 when not allocated.
  int32_t run(PLImage* target, PLImage* mask, PLImage* matchTo, PLImage* secondMask,
              PLImage* output, int32_t localLevel, int32_t functionCode, int32_t matteCode,
              int32_t radius, float mismatchThreshold, float reincludeThreshold, int32_t filterKind,
              QVIdleAndProgressClass* progress);
  // Deletes every image (flow, level Target, level MatchTo, aligned, level Target copy, guide,
  // mask, full Target, full result) and clears allocated; safe on a partly allocated record.
  void release();
  // Deletes every image but the level Target and the mask: what the next run of the same size
  // would make again at its start. The aligned view goes too: first written by the warp, kept
  // resident it would lift the peak of the next run's flow.
  void keepLevelImages();

  // The working level for views of width x height at 1/2^power: its size and the scale factor.
  static void levelFor(int32_t width, int32_t height, int32_t power, int32_t* levelWidth,
                       int32_t* levelHeight, int32_t* scaleFactor);

  // Fields, in order.
  PLImage* flow = nullptr;
  PLImage* levelTarget = nullptr;
  PLImage* fullTarget = nullptr;
  PLImage* fullResult = nullptr;
  PLImage* levelMatchTo = nullptr;
  PLImage* aligned = nullptr;
  PLImage* levelTargetCopy = nullptr;
  PLImage* guide = nullptr; // stays null: the level Target serves as the fill's guide
  PLImage* mask = nullptr;
  uint8_t allocated = 0;
  int32_t levelWidth = 0;
  int32_t levelHeight = 0;
  int32_t scaleFactor = 1;
  float flowScale = 1.0f;
  int32_t fillIterations = 0; // 0: 75 at a reduced level, 100 at full size
  // run() frees the MatchTo view's pixels once the alignment has read them (the caller's copy,
  // which nothing reads after).
  bool releaseMatchTo = false;
  // The views hold values beyond [0, 1]: the fill of the aligned view keeps the colour it solves
  // for where it leaves [0, 1].
  bool viewsBeyondUnit = false;

private:
  int32_t fullWidth_ = 0;
  int32_t fullHeight_ = 0;
  // What the refinement reads as the level Target during a run, and the fill's guide: the level
  // Target, or a float Target of the level's layout itself, of which the blur then makes the
  // level Target (a reduced level's blur or matte refinement changes it in place as the guide).
  PLImage* levelRead_ = nullptr;
  // The views as the flow and the warp read them where they are float views at full size: a
  // header over each one's pixels in place of its level image (null where the level image serves).
  struct LevelViews {
    std::unique_ptr<PLImage> matchTo;
    std::unique_ptr<PLImage> target;
  };
  // The steps of run(), in order.
  LevelViews takeViewsToLevel(PLImage* target, PLImage* matchTo, bool aligning);
  void holdLevelViews(const ApartHold& targetHold, const ApartHold& matchToHold, LevelViews& views);
  int32_t alignViews(PLImage* target, PLImage* mask, PLImage* secondMask, int32_t matteCode,
                     bool aligning, LevelViews& views, QVIdleAndProgressClass& steps);
  void coverAndFillEdges(int32_t functionCode);
  std::unique_ptr<PLImage> takeLevelTargetAgain(PLImage* target, int32_t functionCode, bool reduced,
                                                float r);
  void refine(PLImage* mask, int32_t functionCode, int32_t matteCode, float r, int32_t iterations,
              float mismatchThreshold, float reincludeThreshold, bool reduced);
  void fillHoles(int32_t functionCode, float r, int32_t iterations, bool reduced);
  void holdApartValues(const ApartHold& targetHold, const ApartHold& matchToHold,
                       std::unique_ptr<PLImage>& targetLevel);
  void alignedAtFullSize();
  void blurForTransfer(float r, bool reduced, std::unique_ptr<PLImage>& targetLevel);
  int32_t transferIntoOutput(PLImage* target, PLImage* output, float r, bool reduced,
                             std::unique_ptr<PLImage>& targetLevel, int32_t filterKind);
  int32_t transferIntoResult(PLImage* target, float r, bool reduced,
                             std::unique_ptr<PLImage>& targetLevel, int32_t filterKind);
  void showMask(int32_t functionCode);
};

// Whether StereoColorMatch runs its local stage, and so writes every pixel of the output, for
// views of this size and channel count: a local level is asked, the views fit the stage, and
// their working level is at least kMinLocalLevelSize.
bool StereoColorMatchRuns(int64_t width, int64_t height, int32_t channels, int32_t power,
                          int32_t localLevel);

// The local stage: allocates a matcher for matchTo's size and runs it. The matcher of the last
// call is taken up again with its level images (a concurrent call makes its own), so that a
// sequence of frames does not fault those pages in anew on every frame.
// target and matchTo are 4-channel images of one size and pixel type, the output of their size;
// mask (excluding where 255) enters the flow estimation for matte codes 13 and 15 (then 8-bit and
// one-channel) and the refinement for 14 and 15; secondMask is the Target's mask in the flow.
// Views whose working level would be smaller than kMinLocalLevelSize leave the output as it is
// and give 0. With releaseMatchTo, matchTo's pixels are freed once the alignment has read them
// (StereoMatchOptions::releaseMatchTo). viewsBeyondUnit: StereoColorMatcher::viewsBeyondUnit.
// Returns 0 or a PLErr code.
int32_t StereoColorMatch(PLImage* target, PLImage* mask, PLImage* matchTo, PLImage* secondMask,
                         PLImage* output, int32_t localLevel, int32_t functionCode,
                         int32_t matteCode, int32_t power, int32_t radius, float mismatchThreshold,
                         float reincludeThreshold, int32_t filterKind,
                         QVIdleAndProgressClass* progress, bool releaseMatchTo = false,
                         bool viewsBeyondUnit = false);

// Flow between A and B, then a warp of A into B's geometry: forward (the flow from A to B,
// A's pixels pushed) or inverse (the flow from B to A, A sampled). Masks (255 excludes) must be
// 8-bit and one-channel, else 5 before any work; they are inverted for the flow and inverted back
// on every path. Returns 0, 5, the warp's code or the code of a failure.
int32_t FlowWarpView(PLImage* imageA, PLImage* maskA, PLImage* imageB, PLImage* maskB,
                     PLImage* flow, PLImage* output, int32_t proxyLevel, uint8_t inverse,
                     float flowScale, QVIdleAndProgressClass* progress);

// Moves source by amount x the flow into destination: the inverse warp (bilinear, no edge
// holding, no coverage, no wrap) or the forward mesh warp (average of every contribution, one
// vertex per pixel, rows as mesh lines, bilinear, no mask, no coverage, no wrap). 5 for missing
// or empty images, sizes that differ, a flow that is not float, or a warp that refused its
// inputs (the destination then unwritten); the code of a PLErr the warp raised; else 0.
int32_t WarpImageByVectors(PLImage* destination, PLImage* source, PLImage* flow, float amount,
                           uint8_t inverse, QVIdleAndProgressClass* progress);

// The view in the level image (4-channel float) with values 0..1: a converting copy for scale
// factor 1, else PLResize with the filter kind and the values divided by the source's maximum.
// 0 or the resize's code.
int32_t NormalizeViewToLevel(PLImage* source, PLImage* level, int32_t scaleFactor,
                             int32_t sourcePixelType, int32_t filterKind);

// The aligned view's alpha copied into the 8-bit coverage mask (QVCopyChannel) and its colour
// made straight (QVMultAlpha kQVAlphaToStraight), in one pass with the same values. False, with nothing
// written, where either step would not take its CPU form on these images (a float view of
// maximum 1, a one-channel 8-bit mask of maximum 255 and the view's size).
bool CoverageAndStraighten(PLImage& aligned, PLImage& mask);
