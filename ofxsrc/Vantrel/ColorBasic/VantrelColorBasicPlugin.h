#pragma once
// The VantrelColorBasic effect: transfers the colours of a Reference clip onto a Source clip with
// a transfer method, a colour space, a gamma space, a match mode (every frame or one fixed
// reference frame), an apply amount and a change limit, and can keep an analysed transfer as
// text in a hidden parameter to apply it later without the Reference.
//
// One plug-in object serves every instance (the framework builds it at load); each instance keeps
// a VantrelColorBasicInstanceData. Messages go through the framework's second handler. Where the
// parts live: the class and the host-facing actions in VantrelColorBasicOFX.cpp, the parameters
// and the page in ColorBasicParams.cpp, parameter and clip changes in
// ColorBasicInstanceChanged.cpp, the stored text and Store Analysis in ColorBasicAnalysis.cpp,
// the renders in ColorBasicRender.cpp and the colour process in ColorBasicProcess.cpp.
#include <atomic>
#include <cstdint>

#include "ColorBasicParamNames.h"
#include "framework/QVOfxErrorHandler.h"
#include "framework/QVOfxHelper.h"
#include "framework/QVOfxPlugin.h"
#include "ofxsrc/Vantrel/Common/ColourChoices.h"
#include "ofxsrc/Vantrel/Common/ColourPlugins.h"
#include "ofxsrc/Vantrel/Common/StoredTransferParam.h"
#include "ofxsrc/Vantrel/Common/WorkingImages.h"

class PLImage;
namespace vantrel {
class WrappedClipImage;
struct MatchReference;
enum class MatchInputs;
template <class Data> struct ShorterRoad;
} // namespace vantrel
namespace qvofx {
class EffectParams;
}

// Room for a clip name of the effect, terminator included.
inline constexpr int kColorBasicClipNameLength = 20;

namespace colorbasic {
// "applyAmount" and "limitChange" at a time as fractions, their defaults where they cannot be
// read.
double ApplyAmountAt(const qvofx::EffectParams& params, double time);
double LimitChangeAt(const qvofx::EffectParams& params, double time);
} // namespace colorbasic

// What a VantrelColorBasic render reads of its parameters, once at its time (readRenderSettings),
// and hands to every road and step it runs, with the reference frame worked out from them once. A
// value that cannot be read holds the parameter's default; a choice holds the value read, also
// one of no option (the render refuses it).
struct ColorBasicRenderSettings : vantrel::ColourChoices {
  colorbasic::ColorSpace colorSpace = colorbasic::kSpaceRGB;
  colorbasic::MatchMode matchMode = colorbasic::kMatchEveryFrame;
  double amount = 1.0;        // "applyAmount" as a fraction
  double limit = 0.0;         // "limitChange" as a fraction
  double referenceTime = 0.0; // the reference frame's time (getReferenceFrameRange)
};

// What one instance remembers between actions. The stored analysis and the Source size it
// mirrors into the stored text are the shared record's (transfer: headerValue is formatVersion,
// hasAnalysis analysisStored, gains and offsets stats[0..2] and stats[3..5], colorMode
// analysisColorMode, lutEntries lutLastIndex, sourceWidth, sourceHeight and sourceDepth
// projectWidth, projectHeight and bitDepth), read and written under its lock. Renders and
// parameter changes come on different host threads: the render's flags are atomics.
class VantrelColorBasicInstanceData : public vantrel::StoredTransferInstance {
public:
  // The one-time check for colour under zero alpha is still to run.
  std::atomic<bool> alphaCheckPending{true};
  // The stored text has been read at a first render (Catalyst Edit).
  std::atomic<bool> storedDataLoaded{false};
};

class VantrelColorBasicPlugin : public vantrel::ColourEffectWith<qvofx::QVOfxErrorHandlerV2> {
public:
  VantrelColorBasicPlugin(HostContext* context, qvofx::QVOfxHelper* helper,
                          qvofx::QVOfxErrorHandlerV2* errorHandler);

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
  OfxStatus actionDescribe(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override {
    return actionDescribeExceptOldResolve(effect, inArgs, outArgs);
  }
  OfxStatus actionCreateInstance(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionDestroyInstance(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override {
    return actionDestroyInstanceWithData(effect, inArgs, outArgs);
  }
  OfxStatus actionSyncPrivateData(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionGetRegionOfDefinition(OfxImageEffectHandle effect, Args inArgs,
                                        Args outArgs) override {
    return actionGetRegionOfDefinitionOfFirstInput(effect, inArgs, outArgs, sourceClip(effect));
  }
  OfxStatus actionGetFramesNeeded(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionIsIdentity(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionGetClipPreferences(OfxImageEffectHandle effect, Args inArgs,
                                     Args outArgs) override {
    return actionGetClipPreferencesDiscrete(effect, inArgs, outArgs);
  }

  // ---- Shared answers ---------------------------------------------------------------------------
  // The frames a render at t reads: the Source at (t, t) and the reference at (r, r), r = t
  // except in Single Frame mode, where it is "referenceFrame" as it is (not rounded). The
  // parameters are read at t. Always 0.
  int getReferenceFrameRange(OfxImageEffectHandle effect, double t, double referencePair[2],
                             double sourcePair[2]) const;
  // The same for the "transferMethod" and "matchMode" a render has read.
  int referenceFrameRange(OfxImageEffectHandle effect, double t, int method, int matchMode,
                          double referencePair[2], double sourcePair[2]) const;
  // The clip an instance matches to: the Reference when connected, else the Source itself.
  const char* referenceClip(OfxImageEffectHandle effect) const;
  // The clip an instance changes (the base Source in the filter context of Resolve).
  const char* sourceClip(OfxImageEffectHandle effect) const {
    return sourceClipOf(effect, sourceClipName);
  }
  VantrelColorBasicInstanceData* instanceData(OfxImageEffectHandle effect) const;

  // ---- Parameter changes ------------------------------------------------------------------------
  // Enables the controls that feed a new analysis unless "Use stored analysis" is chosen,
  // "referenceFrame" only in Single Frame mode (always where positions are fractions). Always 0.
  OfxStatus updateParamStates(OfxImageEffectHandle effect, double time);
  // The same for the "transferMethod" and "matchMode" a render has read.
  OfxStatus updateParamStates(OfxImageEffectHandle effect, int method, int matchMode);
  // Retires a reference frame in use after a clip change: disabled and set to 0. Always 0.
  OfxStatus resetReferenceFrame(OfxImageEffectHandle effect);
  // The Source's size at full scale at a time (without a Source the project size on Nuke, else 0
  // by 0). Failures are thrown as PLErr, after their message. Always 0.
  int getSourceDimensions(OfxImageEffectHandle effect, double time, int* width, int* height) const;

  // ---- Stored transfer text and analysis -------------------------------------------------------
  OfxStatus writeStoredTransferData(OfxImageEffectHandle effect,
                                    VantrelColorBasicInstanceData* data);
  // 1 without a record or a text; else 0 (a damaged analysis is dropped and the user told).
  OfxStatus readStoredTransferData(OfxImageEffectHandle effect);
  // Measures the analysis of the chosen method into the instance's record: 0, or 1 with the
  // record as it was (a method without an analysis is refused with a message).
  int computeStats(OfxImageEffectHandle effect, double time);
  // Applies the stored analysis to source into destination, mixed towards the source copy (when
  // given) by amount: 0, or the code that stopped it. sourceRedGreen: as
  // ApplyColorTransferStats.
  PLErr applyStoredAnalysis(OfxImageEffectHandle effect, PLImage* destination, PLImage* source,
                            PLImage* sourceCopy, double amount, bool sourceRedGreen = false);

  // ---- Render -----------------------------------------------------------------------------------
  // One input clip copied into the Output: at inputTime, resized to the Output when allowed,
  // else refused when the sizes differ. A failure paints (0.5, 0, 0, 0.5) and answers 0; 8 when
  // memory runs out.
  OfxStatus renderCopy(OfxImageEffectHandle effect, const char* clipName, double outputTime,
                       double inputTime, bool allowResize);
  // The Source matched to the reference clip, or to the stored analysis. A failure paints the
  // Output with its signal colour and answers 0; 8 when memory runs out.
  OfxStatus renderVantrelColorBasic(OfxImageEffectHandle effect, double time,
                                    const ColorBasicRenderSettings& settings);
  // The settings of a render at its time.
  ColorBasicRenderSettings readRenderSettings(OfxImageEffectHandle effect, double time) const;
  // The colour work of one matching render on straight float RGBA images (source and reference
  // changed in place; no reference for the stored analysis), with the render's settings; spent
  // inputs are left holding working values, and the destination may then be the reference. 0, or
  // the library code that stopped it (the destination red when the transfer failed).
  int32_t process(OfxImageEffectHandle effect, PLImage* destination, PLImage* source,
                  PLImage* reference, const ColorBasicRenderSettings& settings,
                  vantrel::MatchInputs inputs);

  // Fields, in order.
  char sourceClipName[kColorBasicClipNameLength] = "Source";
  char referenceClipName[kColorBasicClipNameLength] = "Reference";

private:
  // The host lets this build load (every host in the test build).
  bool refusesHost() const;
  OfxStatus handleSourceChange(OfxImageEffectHandle effect, double time,
                               VantrelColorBasicInstanceData* data);
  OfxStatus handleStoreAnalysis(OfxImageEffectHandle effect, double time,
                                VantrelColorBasicInstanceData* data);
  void renderCopySteps(OfxImageEffectHandle effect, const char* clipName, double outputTime,
                       double inputTime, bool allowResize, vantrel::WrappedClipImage& output);
  void matchSteps(OfxImageEffectHandle effect, double time,
                  const ColorBasicRenderSettings& settings, vantrel::WrappedClipImage& output);
  // The Source as the general road matches it: a straight float RGBA copy at the Output's size,
  // and whether its alpha is full everywhere.
  struct PreparedSource {
    vantrel::WorkingImage image;
    bool opaque = false;
  };
  // Fetches the Source and tries the shorter roads on it: false when one of them matched the
  // render, else the Source prepared for the general road.
  bool prepareSource(OfxImageEffectHandle effect, double time,
                     const ColorBasicRenderSettings& settings, VantrelColorBasicInstanceData& data,
                     vantrel::WrappedClipImage& output, PreparedSource& prepared);
  // The general road's result premultiplied where the Output wants it, and copied into the
  // Output unless it is the Output.
  void finishMatch(OfxImageEffectHandle effect, PLImage& result, bool sourceOpaque,
                   vantrel::WrappedClipImage& output);
  // Where a render's match reads its reference: the reference frame in the match modes that hold
  // one.
  vantrel::MatchReference matchReference(OfxImageEffectHandle effect,
                                         const ColorBasicRenderSettings& settings) const;
  // The shorter roads (ShorterRoads.h), tried in turn on a render's road before the general one.
  using Road = vantrel::ShorterRoad<VantrelColorBasicInstanceData>;
  // The match of an opaque Source whose steps are all per channel and pointwise, without the
  // float working images (PointwiseMatch.h): false, having changed nothing, for any other.
  bool matchPointwise(OfxImageEffectHandle effect, const Road& road,
                      const ColorBasicRenderSettings& settings, vantrel::WrappedClipImage& source,
                      vantrel::WrappedClipImage& output);
  // The histogram methods on an opaque 8-bit or 16-bit Source and reference in RGB: the match
  // runs on the levels (each frame as the count of each of its levels) and the Output is looked
  // up from the Source. False, having changed nothing the general road reads, for any other.
  bool matchHistogramLevels(OfxImageEffectHandle effect, const Road& road,
                            const ColorBasicRenderSettings& settings,
                            vantrel::WrappedClipImage& source);
  // The histogram methods on a float Source and reference that need no straightening, in RGB
  // without a gamma space: the process reads the host's images where they lie instead of float
  // copies of them. False, having changed nothing the general road reads, for any other.
  bool matchHistogramFloat(OfxImageEffectHandle effect, const Road& road,
                           const ColorBasicRenderSettings& settings,
                           vantrel::WrappedClipImage& source, vantrel::WrappedClipImage& output);
  void processSteps(OfxImageEffectHandle effect, PLImage* destination, PLImage* source,
                    PLImage* reference, const ColorBasicRenderSettings& settings,
                    vantrel::MatchInputs inputs);
};
