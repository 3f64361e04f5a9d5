#pragma once
// The VantrelStereo effect: matches the view of the clip "Target" to the view of the clip
// "MatchTo" of a stereo pair.
//
// One plug-in object serves every instance (the framework builds it at load). Its identity,
// clips, contexts and host answers are in VantrelStereoOFX.cpp, its parameters and page in
// StereoParams.cpp, its parameter-changed handling in StereoInstanceChanged.cpp.
#include "framework/QVOfxErrorHandler.h"
#include "framework/QVOfxHelper.h"
#include "framework/QVOfxPlugin.h"

#include <atomic>
#include <memory>

// Room for a clip name of the effect ("SourceMatchTo" is the longest), terminator included.
inline constexpr int kStereoClipNameLength = 14;

// What a Vegas host's stereoscopic services need: the host, the helper and the host's suite.
// Owned by the plug-in object.
struct VantrelStereoScopicContext {
  HostContext* hostContext;
  qvofx::QVOfxHelper* helper;
  const void* stereoscopicSuite;
};

class PLImage;
// What the match's alpha preparation reads of a view (Match/StereoMatch.h).
struct StereoViewScan;
// A host image the render holds (StereoRender.cpp).
class StereoHostImage;
// What the match render reads of the parameters (StereoRender.cpp).
struct StereoRenderSettings;

// What the render holds of the exclusion matte until the match is done: the host's image, its
// wrapper, and the copy placed over the Target where the matte does not cover it exactly.
struct StereoMatteHolders {
  StereoHostImage& image;
  PLImage& wrapper;
  std::unique_ptr<PLImage>& padded;
};

// The progress object of the render: carries the host's abort request into the match.
using VantrelStereoOFXIdleProgress = qvofx::QVOfxIdleProgress;

// What an instance keeps between actions: whether the user has been told that the exclusion
// mask excluded every pixel (said once per instance, not on every frame). Its renders' working
// memory is one of those the effect's renders share (image/core/WorkingMemory.h).
class VantrelStereoInstanceData : public qvofx::QVOfxInstanceData {
public:
  // Whether the user has been told that the mask left the disparity estimation alone blind.
  std::atomic<bool> toldExclusionMaskUnusedByFlow{false};
  std::atomic<bool> toldExclusionMaskUnused{false};
};

class VantrelStereoPlugin : public qvofx::QVOfxPlugin<qvofx::QVOfxErrorHandler> {
public:
  VantrelStereoPlugin(HostContext* context, qvofx::QVOfxHelper* helper,
                      qvofx::QVOfxErrorHandler* errorHandler);
  // Frees the Vegas stereoscopic record.
  ~VantrelStereoPlugin() override;

  OfxStatus initialize() override;
  OfxStatus getSupportedPixelDepths(OfxImageEffectHandle, int* count,
                                    qvofx::QVOfxNameList& names) override {
    return sharedSupportedPixelDepths(count, names);
  }
  OfxStatus getSupportedContexts(OfxImageEffectHandle effect, int* count,
                                 qvofx::QVOfxNameList& names) override;
  OfxStatus getSupportedComponents(OfxImageEffectHandle, const char*, const char*, int* count,
                                   qvofx::QVOfxNameList& names) override {
    return sharedSupportedComponents(count, names);
  }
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
  OfxStatus actionGetRegionOfDefinition(OfxImageEffectHandle effect, Args inArgs,
                                        Args outArgs) override {
    return actionGetRegionOfDefinitionOfFirstInput(effect, inArgs, outArgs, targetClipName);
  }
  OfxStatus actionGetFramesNeeded(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionIsIdentity(OfxImageEffectHandle effect, Args inArgs, Args outArgs) override;
  OfxStatus actionGetClipPreferences(OfxImageEffectHandle effect, Args inArgs,
                                     Args outArgs) override {
    return actionGetClipPreferencesDiscrete(effect, inArgs, outArgs);
  }

  // Whether the host has the exclusion matte clip (every host but Vegas).
  bool exclusionMatteAllowed() const;

  // The match of the Target to the MatchTo view at a time (snapped to half a frame), written
  // into the output; and the copy of one input clip into the output. OfxStatus values: 0 also
  // when a failure was shown in a signal colour.
  OfxStatus renderVantrelStereo(OfxImageEffectHandle effect, double time, double renderScaleX,
                                double renderScaleY);
  OfxStatus renderCopy(OfxImageEffectHandle effect, const char* clipName, double time);

  // Fields, in order.
  const void* vegasStereoscopicSuite = nullptr;
  VantrelStereoScopicContext* vegasStereoscopicContext = nullptr;
  char targetClipName[kStereoClipNameLength] = {};
  char matchToClipName[kStereoClipNameLength] = {};

private:
  bool vegasHost() const;
  // The parameters of the context are not defined: Resolve's Edit page, where the effect cannot
  // work.
  bool withoutParameters(const char* context) const;
  // The parameter-changed rules of the local match mode and of the exclusion switch.
  void applyLocalModeRule(OfxImageEffectHandle effect);
  void applyExclusionRule(OfxImageEffectHandle effect);

  // The steps of the match render (StereoRender.cpp). The output, wrapped (a failure is told and
  // raised); the two views' sizes, which must agree (else told and PLErr 5 raised); the match of
  // the two views (copies, or the host's images read in place with their scans known) into the
  // output with the settings the render read at its time, the gamma space entered on the copies'
  // straight colour and left on the output's, whose colour is then stored premultiplied where
  // the host wants it so (premultipliedOutput) and straight elsewhere (raises PLErr); and the
  // render's answer for the code it ended with, the output painted in the signal colour of a
  // failure shown there.
  void fetchMatchOutput(OfxImageEffectHandle effect, double time, StereoHostImage& outputImage,
                        PLImage* output) const;
  void requireViewsOfOneSize(OfxImageEffectHandle effect, const PLImage& target,
                             const PLImage& matchTo) const;
  void matchViews(OfxImageEffectHandle effect, double time, double renderScaleX,
                  const StereoRenderSettings& settings, PLImage& output, PLImage& target,
                  PLImage& matchTo, StereoMatteHolders matte, const StereoViewScan knownScans[2],
                  bool premultipliedOutput, VantrelStereoOFXIdleProgress& progress);
  OfxStatus answerMatch(OfxImageEffectHandle effect, int32_t code, PLImage& output) const;

  // Render services (StereoRender.cpp). The image of a connected clip at a time: 1 for a clip
  // that is not connected, the host's status for a refused fetch, 3 when there is no image.
  OfxStatus fetchClipImage(OfxImageEffectHandle effect, const char* clipName, double time,
                           OfxPropertySetHandle* image) const;
  // An input's host pixels are only read (a fix-up of its alpha goes into a copy).
  OfxStatus wrapHostImage(PLImage* wrapper, OfxPropertySetHandle image, bool input) const;
  // The two views read in place: the host's images, wrapped and held in targetImage and
  // matchToImage until the render ends, where the match with the render's settings only
  // reads them (StereoMatchOnlyReadsOpaqueViews: both opaque, no gamma entered, no unusable
  // value) and neither shares memory with the output. A first render then brings in no
  // full-size copy of either, and no frame makes one; scans then holds what was read of them.
  // False, nothing held and scans unknown, where the views are to be copied (copyView), which
  // also tells any failure to fetch them.
  bool viewsInPlace(OfxImageEffectHandle effect, double time, double renderScaleX,
                    const StereoRenderSettings& settings, const PLImage& output,
                    StereoHostImage& targetImage, StereoHostImage& matchToImage,
                    std::unique_ptr<PLImage>* target, std::unique_ptr<PLImage>* matchTo,
                    StereoViewScan scans[2]) const;
  // A copy of a view at the host's depth, made in the reuse image (taken over) where it has the
  // layout; a failure is reported with the text and raised.
  std::unique_ptr<PLImage> copyView(OfxImageEffectHandle effect, const char* clipName, double time,
                                    const char* failure, PLImage* reuse = nullptr) const;
  // The exclusion matte over the Target's pixels: the host's image itself when it covers the
  // Target exactly, else a copy placed by its bounds in the Target's pixel frame (whose origin is
  // targetOrigin in the host's coordinates); null when it covers nothing.
  PLImage* exclusionMatte(OfxImageEffectHandle effect, double time, const PLImage& target,
                          const int targetOrigin[2], StereoHostImage& matteImage, PLImage* wrapper,
                          std::unique_ptr<PLImage>* padded) const;
  // The bottom-left corner of a connected clip's image at a time in the host's pixel
  // coordinates; (0, 0) when the image or its bounds cannot be had.
  void clipImageOrigin(OfxImageEffectHandle effect, const char* clipName, double time,
                       int origin[2]) const;
  // Tells the user, once per instance, that the exclusion mask was left out.
  // byEveryStage: the mask was left out of every stage, else of the disparity estimation alone.
  void tellExclusionMaskUnused(OfxImageEffectHandle effect, bool byEveryStage) const;
  // The instance's record, or null where the host has none for the effect.
  VantrelStereoInstanceData* instanceData(OfxImageEffectHandle effect) const;
};
