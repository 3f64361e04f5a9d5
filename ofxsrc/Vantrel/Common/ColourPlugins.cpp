#include "ColourPlugins.h"

#include <cmath>
#include <cstring>

#include "ColourOverlay.h"
#include "framework/EffectParams.h"
#include "image/core/PLErr.h"

namespace vantrel {

ColourEffect::ColourEffect(HostContext* context, qvofx::QVOfxHelper* helper,
                           qvofx::QVOfxErrorHandler* errorHandler, const char* effectName)
    : QVOfxPlugin(context, helper, errorHandler) {
  setText(name, effectName);
  setText(grouping, "Talvix Effects");
  version = 20100;
  setText(label, effectName);
  fieldRenderTwiceAlways = 0;
  multipleClipDepths = 1;
  supportsMultiResolution = 1;
  supportsTiles = 0;
  hostFrameThreading = 0;
  sequentialRender = 0;
  temporalClipAccess = 1;
  gColourOverlay = nullptr;
}

ColourEffect::~ColourEffect() { RemoveOverlay(); }

OfxStatus ColourEffect::getSupportedPixelDepths(OfxImageEffectHandle, int* count,
                                                qvofx::QVOfxNameList& names) {
  return sharedSupportedPixelDepths(count, names);
}

OfxStatus ColourEffect::getSupportedContexts(OfxImageEffectHandle, int* count,
                                             qvofx::QVOfxNameList& names) {
  ColourPluginContexts(*hostContext, count, names);
  return kOfxStatOK;
}

OfxStatus ColourEffect::getSupportedComponents(OfxImageEffectHandle, const char*, const char*,
                                               int* count, qvofx::QVOfxNameList& names) {
  return sharedSupportedComponents(count, names);
}

OfxStatus ColourEffect::describeWithOverlay(OfxImageEffectHandle effect, Args inArgs, Args outArgs,
                                            const char* functionName) {
  const OfxStatus status = QVOfxPlugin::actionDescribe(effect, inArgs, outArgs);
  if (status != kOfxStatOK) return status;
  return DescribeOverlay(*hostContext, *errorHandler, effect, functionName);
}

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

bool ButtonPressed(const HostContext& host, OfxImageEffectHandle effect, const char* name) {
  if (host.supportsPushButtons()) return true;
  const qvofx::EffectParams params(&host, effect);
  if (params.intValue(name) == 0) return false;
  params.setInt(name, 0);
  return true;
}

int ImageOriginAt(const HostContext& host, OfxImageEffectHandle effect, double time) {
  const int type = host.imageOriginType();
  if (type != kOriginUnknown) return type;
  const qvofx::EffectParams params(&host, effect);
  const int chosen = params.intAt("imageOrigin", time);
  return chosen == kOriginLowerLeft || chosen == kOriginUpperLeft ? chosen : kOriginCentre;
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

void FullScaleImageSize(const HostContext& host, const qvofx::QVOfxHelper& helper,
                        OfxPropertySetHandle image, int* width, int* height) {
  helper.getImageBoundsSize(image, width, height);
  double scale[2] = {1.0, 1.0};
  if (host.propertySuite->propGetDoubleN(image, kOfxImageEffectPropRenderScale, 2, scale) ==
          kOfxStatOK &&
      std::fabs(scale[0] - 1.0) >= 1e-5 && scale[0] > 0.0 && scale[1] > 0.0) {
    *width = static_cast<int>(*width / scale[0]);
    *height = static_cast<int>(*height / scale[1]);
  }
}

void ClipSizeAtFullScale(const HostContext& host, const qvofx::QVOfxHelper& helper,
                         const qvofx::QVOfxErrorHandler& errors, OfxImageEffectHandle effect,
                         const char* clipName, double time, bool projectSizeWhenDisconnected,
                         const char* functionName, int* width, int* height) {
  *width = 0;
  *height = 0;
  if (!helper.isClipConnected(effect, clipName)) {
    if (projectSizeWhenDisconnected) {
      double size[2], offset[2];
      ProjectGeometry(host, effect, size, offset);
      *width = static_cast<int>(size[0]);
      *height = static_cast<int>(size[1]);
    }
    return;
  }
  const HostImage image(host, effect, clipName, time);
  if (!image.get()) {
    if (host.imageEffectSuite->abort(effect)) PLThrow(kPLErrAborted);
    const OfxStatus status = image.status() == kOfxStatOK ? kOfxStatFailed : image.status();
    errors.postErrorMessage(effect, status, functionName, "clipGetImage failed for %s.", clipName);
    const int code = qvofx::QVOfxHelper::ofxStatusToPLErr(status);
    PLThrow(code != kPLErrNone ? code : kPLErrInvalid);
  }
  FullScaleImageSize(host, helper, image.get(), width, height);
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
