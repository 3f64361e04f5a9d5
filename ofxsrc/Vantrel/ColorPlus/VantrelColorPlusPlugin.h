#pragma once
// The VantrelColorPlus effect: matches the colours of a Source clip to a Reference clip.
//
// One plug-in object serves every instance (the framework builds it at load); each instance
// keeps a VantrelColorPlusInstanceData. The parameters and their pages are defined in
// ColorPlusParams.cpp and ColorPlusPages.cpp, the parameter-changed handling in
// ColorPlusInstanceChanged.cpp, the overlay in VantrelColorPlusOverlay.cpp, the render and its
// views in ColorPlusRender.cpp, the match in ColorPlusMatch.cpp.
#include <atomic>

#include "ColorPlusParamNames.h"
#include "framework/QVOfxErrorHandler.h"
#include "framework/QVOfxHelper.h"
#include "framework/QVOfxPlugin.h"
#include "ofxsrc/Vantrel/Common/ColourPlugins.h"
#include "ofxsrc/Vantrel/Common/WorkingImages.h"

class PLImage;
class QVIdleAndProgressClass;
namespace vantrel {
class WrappedClipImage;
enum class MatchInputs;
template <class Data> struct ShorterRoad;
} // namespace vantrel

// The four corners of a window or region shape in pixels of the image they mask.
struct ShapeCorners {
  double topLeft[2] = {0.0, 0.0};
  double bottomRight[2] = {0.0, 0.0};
  double bottomLeft[2] = {0.0, 0.0};
  double topRight[2] = {0.0, 0.0};
};

// One side's mask as the match and the views lay it into the alpha of that side's image: off
// until the side's parameters are read.
struct SideMask {
  colorplus::Shape shape = colorplus::kShapeOff;
  bool invert = false;
  double radius = 0.0; // fraction of the image's larger side
  double centerX = colorplus::kCenterDefault;
  double centerY = colorplus::kCenterDefault;
  ShapeCorners corners;
  PLImage* matte = nullptr; // the side's matte, or null
  colorplus::MatteChannel matteChannel = colorplus::kMatteChannelDefault;
};

// Maps a point of an output frame to an input shown fitted into it, centred: the input is scaled
// by s = min(wo / wi, ho / hi) (single precision) and the point moved by the margins.
void mapOutputPointToInput(double inputWidth, double inputHeight, double outputWidth,
                           double outputHeight, double* x, double* y);

// Room for a clip name of the effect, terminator included.
inline constexpr int kClipNameLength = 20;
inline constexpr int kMatteClipNameLength = 30;

// What one instance remembers between actions. The render, the parameter-changed handler, the
// identity action and the overlay come on different host threads: the fields the render
// shares with the others are atomics; the rest belong to the viewer thread (parameter changes
// and the overlay).
class VantrelColorPlusInstanceData : public qvofx::QVOfxInstanceData {
public:
  bool overlayVisible = false;
  // The side the overlay works on (set by the identity action and the overlay).
  std::atomic<bool> editingSource{false};
  std::atomic<bool> editingReference{false};
  // The x and y render scale of the latest render.
  std::atomic<double> lastRenderScale[2] = {1.0, 1.0};
  // Image pixels to canvas units.
  double overlayImageScale[2] = {1.0, 1.0};
  int originKind = 0;
  double sourceOverlayColor[3] = {0.0, 0.0, 0.0};
  double referenceOverlayColor[3] = {0.0, 0.0, 0.0};
  // The one-time check for colour under zero alpha is still to run.
  std::atomic<bool> alphaCheckPending{true};
  int sourceShape = 0;
  int referenceShape = 0;
  double boundsTime = 0.0;
  double sourceSize[2] = {0.0, 0.0};    // canvas units
  double referenceSize[2] = {0.0, 0.0}; // canvas units
  bool warnSourceAspect = true;
  bool warnReferenceAspect = true;
  char sourceClipName[kClipNameLength] = {};
  char referenceClipName[kClipNameLength] = {};
  // An input's pixels are not square: the overlay draws and edits nothing.
  bool overlayDisabled = false;
};

class VantrelColorPlusPlugin : public vantrel::ColourEffect {
public:
  VantrelColorPlusPlugin(HostContext* context, qvofx::QVOfxHelper* helper,
                         qvofx::QVOfxErrorHandler* errorHandler);

  OfxStatus initialize() override;
  OfxStatus actionRender(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus defineParameters(OfxImageEffectHandle effect, const char* context,
                             OfxParamSetHandle paramSet) override;
  OfxStatus setParameterPageLayout(OfxImageEffectHandle effect, const char* context,
                                   OfxParamSetHandle paramSet) override;
  OfxStatus instanceChanged(OfxImageEffectHandle effect, bool initializing, double time,
                            const char* reason, const char* type, const char* name) override {
    return instanceChangedVantrelColorPlus(effect, initializing, time, reason, type, name);
  }
  OfxStatus getInputClips(OfxImageEffectHandle effect, const char* context, int* count,
                          qvofx::QVOfxClipList& clips) override;

  OfxStatus actionLoad(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionDescribe(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionCreateInstance(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionDestroyInstance(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override {
    return actionDestroyInstanceWithData(effect, inArgs, outArgs);
  }
  OfxStatus actionGetRegionOfDefinition(OfxImageEffectHandle effect, Args inArgs,
                                        Args outArgs) override {
    return actionGetRegionOfDefinitionOfFirstInput(effect, inArgs, outArgs, sourceClipName);
  }
  OfxStatus actionGetFramesNeeded(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionIsIdentity(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionGetClipPreferences(OfxImageEffectHandle effect, Args inArgs,
                                     Args outArgs) override {
    return actionGetClipPreferencesDiscrete(effect, inArgs, outArgs);
  }

  // ---- Parameter changes ----------------------------------------------------------------------
  OfxStatus instanceChangedVantrelColorPlus(OfxImageEffectHandle effect, bool initializing,
                                            double time, const char* reason, const char* type,
                                            const char* name);
  int updateParamStates(OfxImageEffectHandle effect, double time);
  int updateSourceMaskControls(OfxImageEffectHandle effect, double time, int display);
  int updateReferenceMaskControls(OfxImageEffectHandle effect, double time, int display);
  int updateSourceShapeControls(OfxImageEffectHandle effect, double time, bool visible, int shape);
  int updateReferenceShapeControls(OfxImageEffectHandle effect, double time, bool visible,
                                   int shape);
  // Puts the four corners of a side on the full extent of its input: 0, or 1 when the input's
  // size cannot be read.
  int resetCornerPositions(OfxImageEffectHandle effect, double time, bool sourceSide);

  // ---- Shared answers -------------------------------------------------------------------------
  // The two times at which the Reference is matched in the Keyframe mode, and the two times
  // that weigh the two matches. Always 0.
  int getReferenceTimes(OfxImageEffectHandle effect, double time, double fetchTimes[2],
                        double blendTimes[2]) const;
  // The reference times the Result render matches the Source at in a match mode: none for
  // Bypass, the time itself for Every Frame, else the reference times, once when they agree. The
  // blend pair weighs two matches. The count of matches; frames needed asks for these frames,
  // so the render fetches nothing else from the reference.
  int getMatchTimes(OfxImageEffectHandle effect, double time, int mode, double matchTimes[2],
                    double blendTimes[2]) const;
  // The size of a side's input at full scale: its image bounds, or the project size on Nuke and
  // Resolve when the clip is not connected. Throws the library code of a failed fetch (6 when
  // the host asks to abort). Returns 0.
  int getInputDimensions(OfxImageEffectHandle effect, double time, int* width, int* height,
                         bool sourceSide) const;
  // The instance has lost its record ("OfxPropInstanceData" is null).
  bool instanceDataMissing(OfxImageEffectHandle effect) const;

  // ---- Render ---------------------------------------------------------------------------------
  // The matched Source (Every Frame, Bypass or Keyframe), the Source with its shape shown, or the
  // Reference fitted to the output frame with its shape shown, by the render's choices (read once
  // at its time, renderChoicesAt). A failure paints the output with the signal colour and answers
  // 0; running out of memory answers kOfxStatErrMemory.
  OfxStatus renderVantrelColorPlus(OfxImageEffectHandle effect, double time,
                                   const double renderScale[2],
                                   const colorplus::RenderChoices& choices);
  OfxStatus renderSourceView(OfxImageEffectHandle effect, double time, const double renderScale[2],
                             const colorplus::RenderChoices& choices);
  OfxStatus renderReferenceView(OfxImageEffectHandle effect, double time, double referenceTime,
                                const double renderScale[2],
                                const colorplus::RenderChoices& choices);
  // Matches source (straight float RGBA) to reference into result by the render's settings (its
  // transfer method among them); source and reference are
  // changed on the way (gamma, masks, filter), and spent inputs are left holding working values
  // (the result may then be the reference, or the source for the colour matrix). The colour
  // matrix's reference may be the host's image where none of those steps changes it: the
  // estimate only reads it. 0, or the status of the library error that stopped the match (an
  // abort and a missing input answer 0). integerSource: the source is the float copy of an 8-bit
  // or 16-bit image, so that none of its values is not a number.
  OfxStatus processMatch(OfxImageEffectHandle effect, const colorplus::RenderChoices& choices,
                         PLImage* result, PLImage* source, PLImage* reference, PLImage* sourceMatte,
                         PLImage* referenceMatte, double renderScaleX,
                         QVIdleAndProgressClass* parent, vantrel::MatchInputs inputs,
                         bool integerSource = false);

  // Fields, in order.
  char sourceClipName[kClipNameLength] = "Source";
  char referenceClipName[kClipNameLength] = "Reference";
  char srcMatteClipName[kMatteClipNameLength] = "SrcMatte";
  char refMatteClipName[kMatteClipNameLength] = "RefMatte";
  bool vegasHost = false;

private:
  VantrelColorPlusInstanceData* instanceData(OfxImageEffectHandle effect) const;
  // The render bodies; failures are raised as PLErr and turned into the answer by the callers.
  void renderResultSteps(OfxImageEffectHandle effect, double time, const double renderScale[2],
                         const colorplus::RenderChoices& choices,
                         vantrel::WrappedClipImage& output);
  // The general road's steps. The Source (given back to the host) as a straight float RGBA copy
  // of its own size, after the once-per-instance check of colour under zero alpha; *opaque tells
  // whether its alpha is full everywhere.
  vantrel::WorkingImage prepareSource(OfxImageEffectHandle effect,
                                      VantrelColorPlusInstanceData& data,
                                      vantrel::WrappedClipImage& source, bool* opaque);
  // The prepared Source matched in the choices' match mode: once, or at two reference times and
  // blended. The result is floatOut where given (a float RGBA output of the Source's size), else
  // held (a working image, or the reference's copy that the match built it in) or, for the colour
  // matrix, the prepared Source itself. The prepared Source is spent; integerSource: it was
  // prepared from an 8-bit or 16-bit image.
  PLImage* matchPrepared(OfxImageEffectHandle effect, double time, const double renderScale[2],
                         const colorplus::RenderChoices& choices, vantrel::WorkingImage& prepared,
                         PLImage* floatOut, vantrel::WorkingImage& held,
                         QVIdleAndProgressClass& progress, bool integerSource);
  // A side's matte at a time; one that cannot be had leaves its side unmasked.
  void fetchMatte(OfxImageEffectHandle effect, const char* clipName, double at,
                  vantrel::WrappedClipImage& matte, QVIdleAndProgressClass& progress) const;
  // One match of source (spent) to the reference at a time, with the render's settings, into
  // target, or (null) into an image of the Source's size that held keeps (the colour
  // matrix: into source itself).
  PLImage* matchOnce(OfxImageEffectHandle effect, double referenceTime, const double renderScale[2],
                     const colorplus::RenderChoices& choices, PLImage* target, PLImage* source,
                     PLImage* sourceMatte, vantrel::WorkingImage& held,
                     QVIdleAndProgressClass& progress, bool integerSource);
  // The result out of the match's gamma space, premultiplied where the output wants it, and put
  // into the output (centred on transparent black where placed).
  void finishResult(OfxImageEffectHandle effect, const colorplus::RenderChoices& choices,
                    PLImage& result, bool sourceOpaque, bool placed,
                    vantrel::WrappedClipImage& output);
  // The shorter roads (ShorterRoads.h), tried in turn on a render's road before the general one.
  using Road = vantrel::ShorterRoad<VantrelColorPlusInstanceData>;
  // The settings at a time (RenderChoices): read once by a render, which hands them to its roads,
  // steps and views.
  colorplus::RenderChoices renderChoicesAt(OfxImageEffectHandle effect, double time) const;
  // The match of an opaque Source whose steps are all per channel and pointwise, without the
  // float working images (PointwiseMatch.h): false, having changed nothing, for any other.
  bool matchPointwise(OfxImageEffectHandle effect, double time, const Road& road,
                      const colorplus::RenderChoices& choices, vantrel::WrappedClipImage& source,
                      vantrel::WrappedClipImage& output);
  // The reference at a time, fetched as the match fetches it: a failed fetch and a reference
  // without pixels are told and thrown.
  void fetchReference(OfxImageEffectHandle effect, double at, const char* clipName,
                      vantrel::WrappedClipImage& reference) const;
  // "Histogram RGB" on the levels of an opaque 8-bit or 16-bit Source (HistogramLevelRoad.h):
  // false, having written nothing, where the general road must run.
  bool matchHistogramLevels(OfxImageEffectHandle effect, double time, const Road& road,
                            const colorplus::RenderChoices& choices,
                            vantrel::WrappedClipImage& source);
  // The histogram methods on a float Source and reference that need no straightening, without a
  // gamma space: the match reads them where they lie instead of float copies. False, having
  // written nothing, for any other.
  bool matchHistogramFloat(OfxImageEffectHandle effect, double time, const double renderScale[2],
                           const Road& road, const colorplus::RenderChoices& choices,
                           vantrel::WrappedClipImage& source, vantrel::WrappedClipImage& output);
  void renderSourceViewSteps(OfxImageEffectHandle effect, double time, const double renderScale[2],
                             const colorplus::RenderChoices& choices,
                             vantrel::WrappedClipImage& output);
  void renderReferenceViewSteps(OfxImageEffectHandle effect, double time, double referenceTime,
                                const double renderScale[2],
                                const colorplus::RenderChoices& choices,
                                vantrel::WrappedClipImage& output);
  OfxStatus finishRender(OfxImageEffectHandle effect, int code,
                         const vantrel::WrappedClipImage& output) const;
  void processMatchSteps(OfxImageEffectHandle effect, const colorplus::RenderChoices& choices,
                         PLImage* result, PLImage* source, PLImage* reference, PLImage* sourceMatte,
                         PLImage* referenceMatte, double renderScaleX,
                         QVIdleAndProgressClass* progress, vantrel::MatchInputs inputs,
                         bool integerSource);
  // A match measured on nothing is no match: the side with nothing to measure (the Source's
  // first) is told under the render's name, and PLErr 5 raised. sourceLevelsEmpty: the filter's
  // levels hold no range of the Source's values to measure.
  void refuseNothingToMeasure(OfxImageEffectHandle effect, const PLImage& source,
                              const PLImage& reference, bool sourceLevelsEmpty = false) const;
  // Fetches the output (an unusable one posts "Empty Output image" under functionName and
  // raises PLErr 5) and an input (a failure posts format with the clip name and raises the
  // fetch's code).
  void fetchOutput(OfxImageEffectHandle effect, double time, vantrel::WrappedClipImage& output,
                   const char* functionName) const;
  void fetchInput(OfxImageEffectHandle effect, double time, const char* clipName,
                  vantrel::WrappedClipImage& image, const char* functionName,
                  const char* format) const;
  // A Source without pixels (a 0 x 0 image) posts the empty-image message and raises PLErr 5:
  // neither the match nor a view has anything to fill the output from.
  void requireSourcePixels(OfxImageEffectHandle effect,
                           const vantrel::WrappedClipImage& source) const;
  // The image origin kind of corner parameters at a time: the host's, or the user's choice
  // where the host's is unknown.
  int originKindAt(OfxImageEffectHandle effect, double time) const;
  // A side's corners as a render read them, in pixels of a frame of width x height at a render
  // scale: converted from the host's origin convention (origin, an ImageOriginKind) as the
  // overlay places them, scaled and clamped to the frame (on Vegas hosts fractions of the frame).
  // Always 0.
  int placeCorners(const colorplus::SideChoices& side, int origin, double width, double height,
                   ShapeCorners* corners, double scale) const;
  // A side's mask by the render's settings; corners in pixels of a frame of width x height. Off
  // without masking.
  SideMask sideMask(const colorplus::RenderChoices& choices, bool sourceSide, double width,
                    double height, double scale) const;
  // The Source or Reference view: image (the side's pixels, 4 channels of the output's pixel
  // type) with the side's mask shown, composed into display (4 channels, image's size and type).
  void composeShapeView(const colorplus::RenderChoices& choices, PLImage& image, PLImage& display,
                        const SideMask& mask);
  // The parameter-changed rules that read or write a few parameters each.
  int applySideCornerRule(OfxImageEffectHandle effect, double time, bool sourceSide);
  void applyFilterRule(OfxImageEffectHandle effect, double time);
  void applyReferenceKeyframeRule(OfxImageEffectHandle effect, int mode);
  // The match mode at a time; one that cannot be read is its definition's default.
  colorplus::MatchMode matchModeAt(OfxImageEffectHandle effect, double time) const;
  int updateMaskControls(OfxImageEffectHandle effect, double time, int display, bool sourceSide);
  int updateShapeControls(OfxImageEffectHandle effect, bool visible, int shape, bool sourceSide);
  int handleSelector(OfxImageEffectHandle effect, double time, const char* selector,
                     const char* target, int optionCount);
  int handleGeometryChange(OfxImageEffectHandle effect, double time,
                           VantrelColorPlusInstanceData* data);
  // A push button press, or on hosts without push buttons the boolean standing for it turned on
  // (and turned off again here).
  bool buttonPressed(OfxImageEffectHandle effect, const char* name) const;
  void readSourceSizeForOverlay(OfxImageEffectHandle effect, double time,
                                VantrelColorPlusInstanceData* data);
  void copyOverlayParams(OfxImageEffectHandle effect, double time,
                         VantrelColorPlusInstanceData* data);
  // True on Resolve's Color page: the General context outside the Fusion page.
  bool onResolveColorPage(OfxImageEffectHandle effect) const;
};
