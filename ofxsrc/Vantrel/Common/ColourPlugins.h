#pragma once
// Answers the colour effects give alike: the contexts they offer, whether positions are kept as
// fractions of the image, and their per-instance record.
#include <cstdio>

#include "framework/HostContext.h"
#include "framework/QVOfxErrorHandler.h"
#include "framework/QVOfxHelper.h"
#include "framework/QVOfxParamDefs.h"
#include "framework/QVOfxPlugin.h"
#include "platform/ofx/ofx.h"

namespace vantrel {

// Vegas and Resolve: Filter and General; Catalyst Edit: Filter; every other host: General.
void ColourPluginContexts(const HostContext& host, int* count, qvofx::QVOfxNameList& names);

// Vegas (Movie Studio included), Fusion and Catalyst Edit keep window and region positions as
// fractions 0..1 of the image rather than in pixels.
bool UsesNormalizedPositions(const HostContext& host);

// The "Transfer Method" and "Gamma Space" choices of the effects that keep a stored analysis
// (VantrelColor, VantrelColorBasic): the same options in the same order, which projects store by
// index; the gamma space starts at "Delinearize" on Nuke, elsewhere at "Ignore".
qvofx::ChoiceParamDef StoredAnalysisTransferMethodChoice(const char* name);
qvofx::ChoiceParamDef GammaSpaceChoice(const char* name, bool nuke);

// The record an instance keeps in "OfxPropInstanceData", or null.
void* InstanceDataPointer(const HostContext& host, OfxImageEffectHandle effect);
template <class T> T* InstanceData(const HostContext& host, OfxImageEffectHandle effect) {
  return static_cast<T*>(static_cast<qvofx::QVOfxInstanceData*>(InstanceDataPointer(host, effect)));
}
inline bool InstanceDataMissing(const HostContext& host, OfxImageEffectHandle effect) {
  return InstanceDataPointer(host, effect) == nullptr;
}

// A push button press, or on hosts without push buttons its boolean turned on (and turned off again
// here, so that it acts once).
bool ButtonPressed(const HostContext& host, OfxImageEffectHandle effect, const char* name);

// A choice keyed from its selector, an integer choice of the same options plus one that picks
// nothing (index optionCount, the selector's value at rest), for hosts that cannot animate
// choices: a selector at rest does nothing and answers -1; otherwise the choice takes the picked
// option (0 for a value out of range), as a key at time when it has keys, and the selector goes
// back to rest. The picked option is answered.
int KeyChoiceFromSelector(const HostContext& host, OfxImageEffectHandle effect, double time,
                          const char* selector, const char* choice, int optionCount);

// Copies a name into a fixed field, cut to fit.
template <int N> void CopyName(char (&field)[N], const char* name) {
  std::snprintf(field, N, "%s", name ? name : "");
}

// The image origin kind of an effect's corner positions at a time: the host's where it is known
// (HostContext::imageOriginType), else the user's "imageOrigin" choice (Lower left, Upper left,
// anything else Center).
int ImageOriginAt(const HostContext& host, OfxImageEffectHandle effect, double time);
// The same for an "imageOrigin" value already read.
int ImageOriginOf(const HostContext& host, int chosen);
// The "imageOrigin" choice the effects with corner positions define where the host's origin is
// unknown: at the top level, "Lower left" first, enabled by the effect where it applies.
qvofx::ChoiceParamDef ImageOriginChoice();

// The effect's context ("" when unknown).
const char* EffectContext(const HostContext& host, OfxImageEffectHandle effect);

// The effect's "OfxImageEffectPropProjectSize" and "OfxImageEffectPropProjectOffset" (0 where
// the host does not give them).
void ProjectGeometry(const HostContext& host, OfxImageEffectHandle effect, double size[2],
                     double offset[2]);

// The size of an image's bounds at full scale: divided by the image's render scale where that
// is not 1 (and usable), truncated.
void FullScaleImageSize(const HostContext& host, const qvofx::QVOfxHelper& helper,
                        OfxPropertySetHandle image, int* width, int* height);

// The full-scale size of a clip's image at a time. A disconnected clip gives the project size
// where projectSizeWhenDisconnected is set, else 0 by 0. A failed fetch throws PLErr 6 when the
// host asks to abort; otherwise it posts "clipGetImage failed for <clip>." under functionName
// and throws the library code of the host's status (PLErr 5 when it has none). A host that
// answers a fetch with success but no image counts as a failed fetch.
template <class ErrorHandler>
void ClipSizeAtFullScale(const HostContext& host, const qvofx::QVOfxHelper& helper,
                         const ErrorHandler& errors, OfxImageEffectHandle effect,
                         const char* clipName, double time, bool projectSizeWhenDisconnected,
                         const char* functionName, int* width, int* height);

// The base of the colour effects: their identity and describe flags (version 2.1, group "Talvix
// Effects", several clip depths and resolutions, temporal clip access, no tiles), the pixel depths,
// contexts and components they all answer, the input clips of the effects with a source and a
// reference clip, and the library's overlay object, freed with the plug-in object. One form per
// error handler the effects post through.
template <class ErrorHandler> class ColourEffectWith : public qvofx::QVOfxPlugin<ErrorHandler> {
public:
  using Base = qvofx::QVOfxPlugin<ErrorHandler>;
  ColourEffectWith(HostContext* context, qvofx::QVOfxHelper* helper, ErrorHandler* errorHandler,
                   const char* effectName);
  ~ColourEffectWith() override;

  OfxStatus getSupportedPixelDepths(OfxImageEffectHandle effect, int* count,
                                    qvofx::QVOfxNameList& names) override;
  OfxStatus getSupportedContexts(OfxImageEffectHandle effect, int* count,
                                 qvofx::QVOfxNameList& names) override;
  OfxStatus getSupportedComponents(OfxImageEffectHandle effect, const char* context,
                                   const char* clipName, int* count,
                                   qvofx::QVOfxNameList& names) override;

  // The clip an instance reads as the named source: the base "Source" clip in the filter context
  // of Vegas and Resolve, whose only input it is; the named clip everywhere else. Per instance,
  // since one library serves instances of both contexts.
  const char* sourceClipOf(OfxImageEffectHandle effect, const char* sourceName) const;

protected:
  // The input clips of an effect that changes the colours of a source clip from those of a
  // reference clip: the base clips of the context (a failure is told under functionName and
  // returned), the source clip, required, in the general context, and the optional reference
  // clip, except in the filter context of Vegas and Resolve, whose base Source is the only input.
  OfxStatus getSourceAndReferenceClips(OfxImageEffectHandle effect, const char* context, int* count,
                                       qvofx::QVOfxClipList& clips, const char* sourceName,
                                       const char* referenceName, const char* functionName);
};

// The colour effects that post through the framework's first handler and may have an overlay.
class ColourEffect : public ColourEffectWith<qvofx::QVOfxErrorHandler> {
public:
  using ColourEffectWith::ColourEffectWith;

protected:
  // The base describe, then the overlay entry; failures are told under functionName.
  OfxStatus describeWithOverlay(OfxImageEffectHandle effect, Args inArgs, Args outArgs,
                                const char* functionName);
};

// A host image fetched from a clip, released when the holder goes.
class HostImage {
public:
  HostImage() = default;
  // Fetches the clip's image at a time; status() tells how it went.
  HostImage(const HostContext& host, OfxImageEffectHandle effect, const char* clipName,
            double time);
  ~HostImage();
  HostImage(const HostImage&) = delete;
  HostImage& operator=(const HostImage&) = delete;

  OfxPropertySetHandle get() const { return image_; }
  OfxStatus status() const { return status_; }

private:
  const OfxImageEffectSuiteV1* suite_ = nullptr;
  OfxPropertySetHandle image_ = nullptr;
  OfxStatus status_ = kOfxStatFailed;
};

} // namespace vantrel
