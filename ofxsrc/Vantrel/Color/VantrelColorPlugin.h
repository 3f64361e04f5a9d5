#pragma once
// The VantrelColor effect: matches the colours of a Target clip to a GetColorFrom clip, or to up
// to four stills of it with a dissolve between them, optionally inside two windows, and can keep
// an analysis as text in a hidden parameter to apply it again later.
//
// One plug-in object serves every instance (the framework builds it at load); each instance
// keeps a VantrelColorData. Where the parts live: the class and the host-facing actions in
// VantrelColorOFX.cpp, the stored text in ColorStoredData.cpp (the text itself is shared with
// VantrelColorBasic in Common/StoredTransferText.cpp), the
// parameters and pages in ColorParams.cpp and ColorPages.cpp, enabling in ColorEnabling.cpp,
// still times in ColorStills.cpp, parameter changes in ColorInstanceChanged.cpp, windows in
// ColorWindows.cpp, the overlay in VantrelColorOverlay.cpp, the render in ColorRender.cpp, the
// colour pipeline of one transfer in ColorProcess.cpp, Store Analysis and the apply of a stored
// analysis in ColorAnalysis.cpp, and the image operations they use in ColorImageOps.h.
#include <atomic>
#include <mutex>

#include "ColorParamNames.h"
#include "framework/QVOfxErrorHandler.h"
#include "framework/QVOfxHelper.h"
#include "framework/QVOfxPlugin.h"
#include "ofxsrc/Vantrel/Common/ColourChoices.h"
#include "ofxsrc/Vantrel/Common/ColourPlugins.h"
#include "ofxsrc/Vantrel/Common/StoredTransferParam.h"
#include "ofxsrc/Vantrel/Common/WorkingImages.h"

// Room for a clip name of the effect, terminator included.
inline constexpr int kColorClipNameLength = 20;

class VantrelColorOverlayData;
class PLImage;
class QVIdleAndProgressClass;
namespace vantrel {
class WrappedClipImage;
struct PointwiseTransfer;
enum class MatchInputs;
template <class Data> struct ShorterRoad;
} // namespace vantrel
namespace qvofx {
class EffectParams;
}

namespace color {
// "blendWithOriginal" and "adjustmentAmount" at a time as fractions, their defaults where they
// cannot be read: as a render's settings and Store Analysis read them.
double BlendWithOriginalAt(const qvofx::EffectParams& params, double time);
float AdjustmentAmountAt(const qvofx::EffectParams& params, double time);
// "limitAmount" at a time as a fraction, its default where it cannot be read.
double LimitAmountAt(const qvofx::EffectParams& params, double time);
} // namespace color

// What one instance remembers between actions. Renders, parameter changes and the overlay come
// on different host threads: the flags are atomics, and the fields mirrored by the stored text
// (an analysis table among them) are read and written only under storedLock.
class VantrelColorData : public vantrel::StoredTransferInstance {
public:
  // The one-time warning about an analysis stored at another bit depth is still to be posted.
  std::atomic<bool> depthWarningPending{true};
  // The window controls are secret (hosts without groups, while window match is off).
  std::atomic<bool> windowParamsHidden{false};
  // The one-time check for colour under zero alpha is still to run.
  std::atomic<bool> alphaCheckPending{true};
  // The stored text has been read at a first render (Vegas).
  std::atomic<bool> storedDataLoaded{false};
  // The overlay draws and edits windows; the target pair, else the source pair.
  std::atomic<bool> overlayEnabled{false};
  std::atomic<bool> overlayTargetWindow{false};
  std::atomic<bool> overlaySourceWindow{false};
  // The frame size cached in the overlay's interact record belongs to its time.
  std::atomic<bool> sourceBoundsValid{false};

  // Still times under the lock.
  double stillTime(int i) const;
  bool stillTimeSet(int i) const { return stillTime(i) > kStillTimeUnset; }
  void setStillTime(int i, double time);
};

// A window in image pixels, lower-left origin: its first and second corner.
struct WindowRect {
  double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
};
// The target window ("targetTopLeft", "targetBottomRight") and the source window
// ("sourceBottomLeft", "sourceTopRight").
struct WindowCorners {
  WindowRect target;
  WindowRect source;
};
// The window corners as the parameters hold them, in kWindowCorners' order, and the origin they
// are measured from: what placeWindows puts into an image.
struct WindowPlacement {
  double corners[4][2] = {};
  int origin = 0; // ImageOriginKind
};

// What a VantrelColor render reads of its parameters, once at its time (readRenderSettings), and
// hands to every road and step it runs, with the reference times worked out from them once. A
// value that cannot be read holds the parameter's default; a choice holds the value read, also
// one of no option (the render refuses it).
struct ColorRenderSettings : vantrel::ColourChoices {
  color::ColorSpace colorSpace = color::kSpaceRGB;
  color::PreAdjustmentMode preAdjustment = color::kPreAdjustNone;
  color::FrameToMatch frameToMatch = color::kMatchEveryFrame;
  int imageOrigin = 0;               // "imageOrigin" as chosen
  float amount = 1.0f;               // "adjustmentAmount" as a fraction
  double blend = 1.0;                // "blendWithOriginal" as a fraction
  double limit = 0.0;                // "limitAmount" as a fraction
  bool windows = false;              // "windowMatch"
  bool invertWindows = false;        // read with windows
  bool drawOverlay = false;          // read with windows on Vegas, which draws their outline
  WindowPlacement placement;         // read with windows
  double referenceTimes[2] = {0, 0}; // the colour frames' times (getMatchTimes)
  double dissolveTimes[2] = {0, 0};  // the keys a dissolve runs between
};

class VantrelColorPlugin : public vantrel::ColourEffect {
public:
  VantrelColorPlugin(HostContext* context, qvofx::QVOfxHelper* helper,
                     qvofx::QVOfxErrorHandler* errorHandler);

  OfxStatus initialize() override;
  OfxStatus actionRender(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus defineParameters(OfxImageEffectHandle effect, const char* context,
                             OfxParamSetHandle paramSet) override;
  OfxStatus setParameterPageLayout(OfxImageEffectHandle effect, const char* context,
                                   OfxParamSetHandle paramSet) override;
  OfxStatus instanceChanged(OfxImageEffectHandle effect, bool initializing, double time,
                            const char* reason, const char* type, const char* name) override;
  OfxStatus getInputClips(OfxImageEffectHandle effect, const char* context, int* count,
                          qvofx::QVOfxClipList& clips) override;

  OfxStatus actionLoad(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionDescribe(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionCreateInstance(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionDestroyInstance(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override {
    return actionDestroyInstanceWithData(effect, inArgs, outArgs);
  }
  OfxStatus actionSyncPrivateData(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionGetRegionOfDefinition(OfxImageEffectHandle effect, Args inArgs,
                                        Args outArgs) override {
    return actionGetRegionOfDefinitionOfFirstInput(effect, inArgs, outArgs, clip1Name(effect));
  }
  OfxStatus actionGetFramesNeeded(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionIsIdentity(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionGetClipPreferences(OfxImageEffectHandle effect, Args inArgs,
                                     Args outArgs) override {
    return actionGetClipPreferencesDiscrete(effect, inArgs, outArgs);
  }

  // ---- Stored transfer text -------------------------------------------------------------------
  // Defines the hidden custom parameter that holds the text. Always 0.
  OfxStatus defineStoredTransferDataParam(OfxParamSetHandle paramSet);
  // Writes the record's text into the parameter: the host's status of the write.
  OfxStatus writeStoredTransferData(OfxImageEffectHandle effect, VantrelColorData* data);
  // Reads the parameter's text into the instance's record. 1 without a record or without a
  // text (null); else 0. An analysis the text cannot give soundly is dropped, and the user is
  // told.
  OfxStatus readStoredTransferData(OfxImageEffectHandle effect);

  // ---- Enabling and window visibility ----------------------------------------------------------
  // Each returns 0, or the first failing status of a set call, where it stops.
  OfxStatus updateParamEnabling(OfxImageEffectHandle effect, double time, VantrelColorData* data);
  OfxStatus applyWindowMatch(OfxImageEffectHandle effect, double time, VantrelColorData* data);
  // The same for a "transferMethod" and "windowMatch" already read (a render's).
  OfxStatus updateParamEnabling(OfxImageEffectHandle effect, VantrelColorData* data, int method,
                                bool windowMatch);
  OfxStatus applyWindowMatch(OfxImageEffectHandle effect, VantrelColorData* data, int method,
                             bool windowMatch);
  OfxStatus disableWindowParams(OfxImageEffectHandle effect);
  // Enables the corners of the window being looked at: the source window's while the colour
  // source is shown by "transferMethod", else the target window's (both on Fusion).
  OfxStatus enableWindowParams(OfxImageEffectHandle effect, int method);
  OfxStatus showWindowParams(OfxImageEffectHandle effect);
  OfxStatus hideWindowParams(OfxImageEffectHandle effect);

  // ---- Still times ------------------------------------------------------------------------------
  // The two times the colour source is read at for a render time, and the two key times a
  // dissolve runs between ((t, t) without one). Always 0.
  int getMatchTimes(OfxImageEffectHandle effect, double time, double referenceTimes[2],
                    double dissolveTimes[2]) const;
  // The same for the "transferMethod" and "frameToMatch" a render has read.
  int matchTimes(OfxImageEffectHandle effect, double time, int method, int frameToMatch,
                 double referenceTimes[2], double dissolveTimes[2]) const;
  int getDissolveTimes(OfxImageEffectHandle effect, double time, double referenceTimes[2],
                       double dissolveTimes[2]) const;
  // Clears stills 2 to 4 and the keys of the frame to match after an input changed. Always 0.
  int resetStills(OfxImageEffectHandle effect);

  // ---- Windows ----------------------------------------------------------------------------------
  // The origin of the corners: the host's where it is known, else the user's "imageOrigin".
  int imageOriginMode(OfxImageEffectHandle effect, double time) const;
  // The full-scale size the default corners are made for: clip 1's image, or without it the
  // project size on Nuke (0 by 0 elsewhere). Throws the library code of a failed fetch.
  int setDefaultPositions(OfxImageEffectHandle effect, double time, int* width, int* height);
  // Puts the corners on the image edges. 0, or 1 when the size cannot be had.
  int resetWindowCorners(OfxImageEffectHandle effect, double time);
  // The windows in pixels of an image of width x height rendered at renderScale, lower-left
  // origin, clamped to [0, width] x [0, height]. Always 0.
  int getWindowCorners(OfxImageEffectHandle effect, double time, int width, int height,
                       const double renderScale[2], WindowCorners* corners) const;
  // Its two halves: the corners read at a time with the origin given (imageOriginMode's), and
  // their place in an image.
  WindowPlacement windowPlacement(OfxImageEffectHandle effect, double time, int origin) const;
  void placeWindows(const WindowPlacement& placement, int width, int height,
                    const double renderScale[2], WindowCorners* corners) const;
  // No corner has keys and every coordinate is still (within 1e-5 of) 0.
  bool windowCornersUnset(OfxImageEffectHandle effect, double time) const;
  // Refreshes the frame size the overlay's record caches for a time.
  void updateSourceBounds(OfxImageEffectHandle effect, VantrelColorOverlayData* record,
                          double time);

  // ---- Render -----------------------------------------------------------------------------------
  // Copies a clip's image at fetchTime into the output (resized to it with resize, else refused
  // when the sizes differ), with the source window's outline on Vegas where sourceWindow is set
  // (drawWindowOutline, by the render's settings). 0 after a copy or a failure painted into the output; 8 when memory
  // runs out; otherwise a failure status.
  OfxStatus renderCopy(OfxImageEffectHandle effect, const char* clipName, double renderTime,
                       double fetchTime, bool resize, bool sourceWindow,
                       const double renderScale[2], const ColorRenderSettings& settings);
  // The matching render: clip 1 matched to the colour clip at the reference time (or to two, with
  // a dissolve between the matches), or to the stored analysis. A failure paints the output with
  // its signal colour and answers 0; running out of memory answers 8.
  OfxStatus renderVantrelColor(OfxImageEffectHandle effect, double time,
                               const double renderScale[2], const ColorRenderSettings& settings);
  // The settings of a render at its time.
  ColorRenderSettings readRenderSettings(OfxImageEffectHandle effect, double time) const;

  // ---- Colour pipeline of one transfer --------------------------------------------------------
  // Matches the prepared source (float RGBA, straight alpha; changed in place) to the prepared
  // colour image (changed in place; none for "Use stored analysis") into destination, with the
  // render's settings; spent inputs are left holding working values, and the destination may then
  // be the colour image. 0, or a failure status (never 0 for a failure).
  OfxStatus process(OfxImageEffectHandle effect, PLImage* destination, PLImage* source,
                    PLImage* colour, const ColorRenderSettings& settings,
                    const double renderScale[2], vantrel::MatchInputs inputs);

  // ---- Analysis ---------------------------------------------------------------------------------
  // Measures the analysis of Store Analysis into the instance's record. 0, or 1 on failure, with
  // the stored analysis as it was.
  int computeStats(OfxImageEffectHandle effect, double time);
  // Applies the instance's stored analysis to source into destination, mixed with the source
  // copy (when given) by blend: 0, or the code that stopped it.
  PLErr applyStoredAnalysis(OfxImageEffectHandle effect, PLImage* destination, PLImage* source,
                            PLImage* sourceCopy, double blend);

  bool isVegasOrFusion() const;
  VantrelColorData* instanceData(OfxImageEffectHandle effect) const;
  // The name of an instance's clip 1: clipName1, but "Source" in the filter context of Vegas
  // and Resolve, whose only input is the base Source clip.
  const char* clip1Name(OfxImageEffectHandle effect) const;

  // Fields, in order.
  char clipName1[kColorClipNameLength] = "Target";       // the clip whose colours change
  char clipName2[kColorClipNameLength] = "GetColorFrom"; // the clip colours come from
  // Window corners are fractions 0..1 of the image: Vegas (Movie Studio included) and Catalyst
  // Edit; pixels elsewhere.
  bool normalizedPositions = false;

private:
  // The host lets this build load (Vegas and Fusion; every host in the test build).
  bool loadsOnHost() const;
  // Parameter-changed steps.
  void updateOverlayFlags(OfxImageEffectHandle effect, double time, VantrelColorData* data);
  OfxStatus handleWindowMatch(OfxImageEffectHandle effect, double time, VantrelColorData* data);
  OfxStatus handleClip1Change(OfxImageEffectHandle effect, double time, VantrelColorData* data);
  OfxStatus handleStoreAnalysis(OfxImageEffectHandle effect, double time, VantrelColorData* data);
  void handleSetStillTime(OfxImageEffectHandle effect, double time, VantrelColorData* data);
  void handleFrameToMatchSelector(OfxImageEffectHandle effect);
  // The pipeline of process, its failures raised as PLErr.
  void processSteps(OfxImageEffectHandle effect, PLImage* destination, PLImage* source,
                    PLImage* colour, const ColorRenderSettings& settings,
                    const double renderScale[2], vantrel::MatchInputs inputs);
  // Alpha 0 outside the target window of image and outside the source window, placed by the
  // ratio of the sizes, of reference (inside them with invert): the windows at a time, or as a
  // render read them.
  void maskWindows(OfxImageEffectHandle effect, double time, PLImage& image, PLImage& reference,
                   const double renderScale[2], bool invert) const;
  void maskWindows(const WindowPlacement& placement, PLImage& image, PLImage& reference,
                   const double renderScale[2], bool invert) const;
  // Refuses (PLErr 5, one message naming the clip) an image the transfer would measure nothing
  // of.
  void requireMeasuredPixels(OfxImageEffectHandle effect, const PLImage& image,
                             const char* clipName) const;
  // The matching render's steps, failures raised as PLErr; output holds the host's output.
  void matchSteps(OfxImageEffectHandle effect, double time, const double renderScale[2],
                  const ColorRenderSettings& settings, vantrel::WrappedClipImage& output);
  // The general road's steps. Premultiplied colour made straight (a failure told under the
  // effect's process with its text, and raised).
  void straighten(OfxImageEffectHandle effect, PLImage& image, const char* failure) const;
  // The Source (given back to the host) as a straight float RGBA copy at the Output's size,
  // after the once-per-instance check of colour under zero alpha; *opaque tells whether its
  // alpha is full everywhere.
  vantrel::WorkingImage prepareSource(OfxImageEffectHandle effect, VantrelColorData& data,
                                      vantrel::WrappedClipImage& source,
                                      const vantrel::WrappedClipImage& output, bool* opaque);
  // The colour frame at a time as a straight float RGBA copy of its own size.
  vantrel::WorkingImage prepareColourFrame(OfxImageEffectHandle effect, double at,
                                           const char* straightenFailure);
  // process, its failure raised: an abort as such, memory as memory, any other as bad input.
  void runProcess(OfxImageEffectHandle effect, PLImage* target, PLImage* source, PLImage* colour,
                  const ColorRenderSettings& settings, const double renderScale[2],
                  vantrel::MatchInputs inputs);
  // The prepared source through the stored analysis, or matched to the colour frame (two,
  // blended, in a dissolve; the still to match refused when it was never set). The result is the
  // Output where it is float RGBA, else held (a working image, or a colour frame's copy that the
  // match built it in). The prepared source is spent.
  PLImage* matchStoredAnalysis(OfxImageEffectHandle effect, const double renderScale[2],
                               const ColorRenderSettings& settings, VantrelColorData& data,
                               int depth, PLImage& source, PLImage& out,
                               vantrel::WorkingImage& held);
  PLImage* matchColourFrames(OfxImageEffectHandle effect, double time, const double renderScale[2],
                             const VantrelColorData& data, const ColorRenderSettings& settings,
                             vantrel::WorkingImage& prepared, PLImage& out,
                             vantrel::WorkingImage& held, QVIdleAndProgressClass& progress);
  // The shorter roads (ShorterRoads.h), tried in turn on a render's road before the general one.
  using Road = vantrel::ShorterRoad<VantrelColorData>;
  // The match of an opaque Source whose steps are all per channel and pointwise, without the
  // float working images (PointwiseMatch.h): false, having changed nothing, for any other.
  bool matchPointwise(OfxImageEffectHandle effect, double time, const double renderScale[2],
                      const Road& road, const ColorRenderSettings& settings,
                      vantrel::WrappedClipImage& source, vantrel::WrappedClipImage& output);
  // Its two kinds: a stored analysis's (its own coefficients for a float Output, taken by
  // TakeStoredPointwise), and a live mean shift or gain and offset's. Neither draws the windows.
  bool matchStoredPointwise(OfxImageEffectHandle effect, VantrelColorData& data,
                            vantrel::WrappedClipImage& source, vantrel::WrappedClipImage& output,
                            const vantrel::PointwiseTransfer& transfer, int gammaSpace,
                            double blend);
  bool matchLivePointwise(OfxImageEffectHandle effect, double time, VantrelColorData& data,
                          const ColorRenderSettings& settings, vantrel::WrappedClipImage& source,
                          vantrel::WrappedClipImage& output, bool gainOffset);
  // The histogram methods on the levels of an opaque 8-bit or 16-bit Source
  // (HistogramLevelRoad.h): false, having written nothing, where the general road must run.
  bool matchHistogramLevels(OfxImageEffectHandle effect, double time, const double renderScale[2],
                            const Road& road, const ColorRenderSettings& settings,
                            vantrel::WrappedClipImage& source);
  // The histogram methods on a float Source and colour frame that need no straightening,
  // without a gamma space: the process reads them where they lie instead of float copies. False,
  // having written nothing, for any other.
  bool matchHistogramFloat(OfxImageEffectHandle effect, double time, const double renderScale[2],
                           const Road& road, const ColorRenderSettings& settings,
                           vantrel::WrappedClipImage& source, vantrel::WrappedClipImage& output);
  // The colour frame at a time, fetched as the matching render fetches it (a failure told and
  // thrown).
  void fetchColourFrame(OfxImageEffectHandle effect, double at,
                        vantrel::WrappedClipImage& frame) const;
  // The copy road's steps, failures raised as PLErr.
  void copySteps(OfxImageEffectHandle effect, const char* clipName, double renderTime,
                 double fetchTime, bool resize, bool sourceWindow, const double renderScale[2],
                 const ColorRenderSettings& settings, vantrel::WrappedClipImage& output);
  // On Vegas, with window match and the outline on: the target window (or the source window)
  // outlined in yellow in the rendered image.
  void drawWindowOutline(const ColorRenderSettings& settings, PLImage& image,
                         const double renderScale[2], bool sourceWindow) const;
  // The frame to match's keys walked from one key towards the first (step -1) or last (+1)
  // until a key that is no dissolve: its time and the reference time it gives.
  void walkDissolveKeys(OfxImageEffectHandle effect, int start, int step, int keyCount,
                        double* keyTime, double* referenceTime) const;
};
