#include "ColourPlugins.h"

#include <cstring>

namespace vantrel {

void ColourPluginContexts(const HostContext& host, int* count, qvofx::QVOfxNameList& names) {
  if (!count) return;
  *count = 0;
  if (host.hostNameStartsWith("com.sonycreativesoftware.vegas") ||
      host.hostNameStartsWith("DaVinciResolve")) {
    qvofx::AddOfxName(names, count, kOfxImageEffectContextFilter);
    qvofx::AddOfxName(names, count, kOfxImageEffectContextGeneral);
  } else if (host.hostNameIs("com.sony.Catalyst.Edit")) {
    qvofx::AddOfxName(names, count, kOfxImageEffectContextFilter);
  } else {
    qvofx::AddOfxName(names, count, kOfxImageEffectContextGeneral);
  }
}

bool UsesNormalizedPositions(const HostContext& host) {
  return host.hostNameStartsWith("com.sonycreativesoftware.vegas") || host.isFusion() ||
         host.hostNameIs("com.sony.Catalyst.Edit");
}

namespace {

OfxPropertySetHandle EffectPropertySet(const HostContext& host, OfxImageEffectHandle effect) {
  OfxPropertySetHandle properties = nullptr;
  if (!host.imageEffectSuite || !host.propertySuite ||
      host.imageEffectSuite->getPropertySet(effect, &properties) != kOfxStatOK) {
    return nullptr;
  }
  return properties;
}

} // namespace

void* InstanceDataPointer(const HostContext& host, OfxImageEffectHandle effect) {
  OfxPropertySetHandle properties = EffectPropertySet(host, effect);
  void* data = nullptr;
  if (!properties || host.propertySuite->propGetPointer(properties, kOfxPropInstanceData, 0,
                                                        &data) != kOfxStatOK) {
    return nullptr;
  }
  return data;
}

const char* EffectContext(const HostContext& host, OfxImageEffectHandle effect) {
  OfxPropertySetHandle properties = EffectPropertySet(host, effect);
  char* context = nullptr;
  if (!properties ||
      host.propertySuite->propGetString(properties, kOfxImageEffectPropContext, 0, &context) !=
          kOfxStatOK ||
      !context) {
    return "";
  }
  return context;
}

void ProjectGeometry(const HostContext& host, OfxImageEffectHandle effect, double size[2],
                     double offset[2]) {
  size[0] = size[1] = offset[0] = offset[1] = 0.0;
  OfxPropertySetHandle properties = EffectPropertySet(host, effect);
  if (!properties) return;
  double v[2] = {0.0, 0.0};
  if (host.propertySuite->propGetDoubleN(properties, kOfxImageEffectPropProjectSize, 2, v) ==
      kOfxStatOK) {
    size[0] = v[0];
    size[1] = v[1];
  }
  if (host.propertySuite->propGetDoubleN(properties, kOfxImageEffectPropProjectOffset, 2, v) ==
      kOfxStatOK) {
    offset[0] = v[0];
    offset[1] = v[1];
  }
}

HostImage::HostImage(const HostContext& host, OfxImageEffectHandle effect, const char* clipName,
                     double time)
    : suite_(host.imageEffectSuite) {
  if (!suite_ || !clipName) {
    status_ = kOfxStatErrMissingHostFeature;
    return;
  }
  OfxImageClipHandle clip = nullptr;
  status_ = suite_->clipGetHandle(effect, clipName, &clip, nullptr);
  if (status_ != kOfxStatOK) return;
  status_ = suite_->clipGetImage(clip, time, nullptr, &image_);
  if (status_ != kOfxStatOK) image_ = nullptr;
}

HostImage::~HostImage() {
  if (image_) suite_->clipReleaseImage(image_);
}

} // namespace vantrel
