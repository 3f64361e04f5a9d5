// Clip questions, field rules and the abort-carrying progress object. The operations that move
// host pixels into library images live in QVOfxHelperImages.cpp.
#include <cmath>
#include <cstring>

#include "QVOfxHelper.h"
#include "image/core/PLErr.h"

namespace qvofx {

namespace {

// Null matches nothing, not even another null, so a property the host does not give fails each
// comparison and the caller lands on its default.
bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// A string property (null when the host does not give it).
const char* GetString(const OfxPropertySuiteV1* props, OfxPropertySetHandle set, const char* name) {
  char* value = nullptr;
  if (!props || !set || props->propGetString(set, name, 0, &value) != kOfxStatOK) return nullptr;
  return value;
}

} // namespace

bool QVOfxHelper::isClipConnected(OfxImageEffectHandle effect, const char* clipName) const {
  if (!hasSuites() || !clipName) return false;
  OfxImageClipHandle clip = nullptr;
  OfxPropertySetHandle properties = nullptr;
  if (hostContext->imageEffectSuite->clipGetHandle(effect, clipName, &clip, &properties) !=
          kOfxStatOK ||
      !clip) {
    return false;
  }
  // The handle call can leave the property set null although it found the clip; then the set is
  // asked for separately.
  if (!properties &&
      hostContext->imageEffectSuite->clipGetPropertySet(clip, &properties) != kOfxStatOK) {
    return false;
  }
  int connected = 0;
  if (hostContext->propertySuite->propGetInt(properties, kOfxImageClipPropConnected, 0,
                                             &connected) != kOfxStatOK) {
    return false;
  }
  return connected != 0;
}

OfxStatus QVOfxHelper::getImageBoundsSize(OfxPropertySetHandle image, int* width,
                                          int* height) const {
  // Either output may be null: a local stands in, so the zeros and the results below can be
  // written without further tests.
  int unusedWidth = 0, unusedHeight = 0;
  if (!width) width = &unusedWidth;
  if (!height) height = &unusedHeight;
  *width = 0;
  *height = 0;
  if (!hostContext || !hostContext->propertySuite) return kOfxStatErrMissingHostFeature;
  // The order is left, bottom, right, top: 10, 20, 1930, 1100 gives 1920 by 1080. Bounds need not
  // start at 0, hence the subtraction.
  int bounds[4] = {0, 0, 0, 0};
  const OfxStatus status =
      hostContext->propertySuite->propGetIntN(image, kOfxImagePropBounds, 4, bounds);
  if (status != kOfxStatOK) return status;
  *width = bounds[2] - bounds[0];
  *height = bounds[3] - bounds[1];
  return kOfxStatOK;
}

namespace {

// A scale pair from a property, each value 1 unless the host gives a positive finite one.
void ReadScale(const OfxPropertySuiteV1* props, OfxPropertySetHandle set, const char* name,
               double scale[2]) {
  // Each axis is judged alone: a host pair of 2 and 0 gives 2 and 1. The results are positive and
  // finite, which the divisions in getInteractPixelScale rely on.
  for (int i = 0; i < 2; ++i) {
    double v = 1.0;
    if (props && set && props->propGetDouble(set, name, i, &v) == kOfxStatOK && std::isfinite(v) &&
        v > 0.0) {
      scale[i] = v;
    } else {
      scale[i] = 1.0;
    }
  }
}

} // namespace

void QVOfxHelper::getInteractPixelScale(OfxPropertySetHandle interactArgs, double* x,
                                        double* y) const {
  const OfxPropertySuiteV1* props = hostContext ? hostContext->propertySuite : nullptr;
  double pixel[2];
  ReadScale(props, interactArgs, kOfxInteractPropPixelScale, pixel);
  double result[2] = {pixel[0], pixel[1]};
  // Natron already gives the pixel scale in canvas units of the rendered image.
  if (!hostContext || !hostContext->isNatron()) {
    double render[2];
    ReadScale(props, interactArgs, kOfxImageEffectPropRenderScale, render);
    // Assimilator before 8.6.939 takes the reciprocal form. With a pixel scale of 2 and a render
    // scale of 0.5 it gets 1 / (0.5 x 2) = 1, where other hosts get 2 / 0.5 = 4.
    const bool oldAssimilator = hostContext && hostContext->isAssimilator() &&
                                CompareVersions(hostContext->hostVersion, "8.6.939", kVersionLess);
    for (int i = 0; i < 2; ++i) {
      result[i] = oldAssimilator ? 1.0 / (render[i] * pixel[i]) : pixel[i] / render[i];
    }
  }
  if (x) *x = result[0];
  if (y) *y = result[1];
}

bool QVOfxHelper::isOpaque(OfxPropertySetHandle hostImage) const {
  if (!hostContext) return false;
  return Equal(
      GetString(hostContext->propertySuite, hostImage, kOfxImageEffectPropPreMultiplication),
      kOfxImageOpaque);
}

int QVOfxHelper::pixelDepthFromName(const char* name) {
  if (Equal(name, kOfxBitDepthShort)) return kDepthShort;
  if (Equal(name, kOfxBitDepthFloat)) return kDepthFloat;
  if (Equal(name, kOfxBitDepthHalf)) return kDepthHalf;
  return kDepthByte;
}

int QVOfxHelper::getClipFieldOrder(OfxImageEffectHandle effect, const char* clipName) const {
  if (!hasSuites() || !clipName) return kFieldOrderNone;
  OfxImageClipHandle clip = nullptr;
  OfxPropertySetHandle properties = nullptr;
  if (hostContext->imageEffectSuite->clipGetHandle(effect, clipName, &clip, &properties) !=
      kOfxStatOK) {
    return kFieldOrderNone;
  }
  // A set that is still null afterwards needs no test here: GetString answers null for it, which
  // ends in kFieldOrderNone.
  if (!properties && clip) hostContext->imageEffectSuite->clipGetPropertySet(clip, &properties);
  const char* order =
      GetString(hostContext->propertySuite, properties, kOfxImageClipPropFieldOrder);
  if (Equal(order, kOfxImageFieldLower)) return kFieldOrderLowerFirst;
  if (Equal(order, kOfxImageFieldUpper)) return kFieldOrderUpperFirst;
  return kFieldOrderNone;
}

int QVOfxHelper::getImageField(OfxImageEffectHandle effect, OfxPropertySetHandle hostImage,
                               const char* clipName, double time, int* field) const {
  int unused = 0;
  // The whole-frame value is stored before any return, so the caller has a defined field even with
  // an error code.
  if (!field) field = &unused;
  *field = kFieldWholeFrame;
  // Only Vegas hands the effects single fields.
  if (!hostContext || !hostContext->isVegas() || !hostContext->propertySuite) return kPLErrNone;
  char* value = nullptr;
  const OfxStatus status =
      hostContext->propertySuite->propGetString(hostImage, kOfxImagePropField, 0, &value);
  if (status != kOfxStatOK) return ofxStatusToPLErr(status);
  // What the image itself says is final; the clip's order is consulted when the image names
  // neither field.
  if (Equal(value, kOfxImageFieldLower)) {
    *field = kFieldLower;
    return kPLErrNone;
  }
  if (Equal(value, kOfxImageFieldUpper)) {
    *field = kFieldUpper;
    return kPLErrNone;
  }
  // The image does not say: whole frames show the clip's first field, half frames the second.
  const double t = time + 0.00001;
  // Snapped to half frames and rounded to whole ones, 12.0 gives 12 both times, while 12.5 gives
  // 12.5 and 13. Multiples of a half are exact in a double, so the comparison with 0.0 works.
  const bool wholeFrame = SnapTimeToHalfFrame(t) - RoundHalfUp(t) == 0.0;
  // A lower-first clip gives its lower field at 12.0 and its upper at 12.5; an upper-first clip
  // the reverse. An unknown order leaves kFieldWholeFrame.
  switch (getClipFieldOrder(effect, clipName)) {
  case kFieldOrderLowerFirst: *field = wholeFrame ? kFieldLower : kFieldUpper; break;
  case kFieldOrderUpperFirst: *field = wholeFrame ? kFieldUpper : kFieldLower; break;
  default: break;
  }
  return kPLErrNone;
}

void QVOfxIdleProgress::SetProgress(float fraction) {
  if (!imageEffectSuite || !imageEffectSuite->abort || !imageEffectSuite->abort(effect)) return;
  // Set ahead of the base call because control leaves by exception from there on; a mark made
  // later would not be reached.
  SetAbort(true);
  // The base raises the abort code itself; the throw below only makes sure of it.
  QVIdleAndProgressClass::SetProgress(fraction);
  PLThrow(kPLErrAborted);
}

} // namespace qvofx
