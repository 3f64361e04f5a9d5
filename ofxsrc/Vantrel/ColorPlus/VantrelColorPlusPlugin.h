#pragma once
// The VantrelColorPlus effect: matches the colours of a Source clip to a Reference clip.
//
// One plug-in object serves every instance (the framework builds it at load); each instance
// keeps a VantrelColorPlusInstanceData. The parameters and their pages are defined in
// ColorPlusParams.cpp and ColorPlusPages.cpp, the parameter-changed handling in
// ColorPlusInstanceChanged.cpp, the overlay in VantrelColorPlusOverlay.cpp.
#include <atomic>

#include "framework/QVOfxErrorHandler.h"
#include "framework/QVOfxHelper.h"
#include "framework/QVOfxPlugin.h"
#include "ofxsrc/Vantrel/Common/ColourPlugins.h"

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
  // The size of a side's input at full scale: its image bounds, or the project size on Nuke and
  // Resolve when the clip is not connected. Throws the library code of a failed fetch (6 when
  // the host asks to abort). Returns 0.
  int getInputDimensions(OfxImageEffectHandle effect, double time, int* width, int* height,
                         bool sourceSide) const;
  bool usesNormalizedPositions() const;
  bool instanceDataMissing(OfxImageEffectHandle effect) const;

  // Fields, in order.
  char sourceClipName[kClipNameLength] = "Source";
  char referenceClipName[kClipNameLength] = "Reference";
  char srcMatteClipName[kMatteClipNameLength] = "SrcMatte";
  char refMatteClipName[kMatteClipNameLength] = "RefMatte";
  bool vegasHost = false;

private:
  VantrelColorPlusInstanceData* instanceData(OfxImageEffectHandle effect) const;
  // The parameter-changed rules that read or write a few parameters each.
  int applySideCornerRule(OfxImageEffectHandle effect, double time, bool sourceSide);
  void applyFilterRule(OfxImageEffectHandle effect, double time);
  void applyReferenceKeyframeRule(OfxImageEffectHandle effect, int mode);
  int matchModeAt(OfxImageEffectHandle effect, double time) const;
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
