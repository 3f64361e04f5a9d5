#pragma once
// Answers the colour effects give alike: the contexts they offer, whether positions are kept as
// fractions of the image, and their per-instance record.
#include "framework/HostContext.h"
#include "framework/QVOfxPlugin.h"
#include "platform/ofx/ofx.h"

namespace vantrel {

// Vegas and Resolve: Filter and General; Catalyst Edit: Filter; every other host: General.
void ColourPluginContexts(const HostContext& host, int* count, qvofx::QVOfxNameList& names);

// Vegas (Movie Studio included), Fusion and Catalyst Edit keep window and region positions as
// fractions 0..1 of the image rather than in pixels.
bool UsesNormalizedPositions(const HostContext& host);

// The record an instance keeps in "OfxPropInstanceData", or null.
void* InstanceDataPointer(const HostContext& host, OfxImageEffectHandle effect);
template <class T> T* InstanceData(const HostContext& host, OfxImageEffectHandle effect) {
  return static_cast<T*>(static_cast<qvofx::QVOfxInstanceData*>(InstanceDataPointer(host, effect)));
}
inline bool InstanceDataMissing(const HostContext& host, OfxImageEffectHandle effect) {
  return InstanceDataPointer(host, effect) == nullptr;
}

// The effect's context ("" when unknown).
const char* EffectContext(const HostContext& host, OfxImageEffectHandle effect);

// The effect's "OfxImageEffectPropProjectSize" and "OfxImageEffectPropProjectOffset" (0 where
// the host does not give them).
void ProjectGeometry(const HostContext& host, OfxImageEffectHandle effect, double size[2],
                     double offset[2]);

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
