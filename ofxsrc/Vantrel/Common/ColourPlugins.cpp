/*
 * Gives the colour effects their shared identity, clip lists and choice definitions, and reads
 * per-instance facts from the host. The property lookups go through EffectPropertySet and fall
 * back to null, an empty context or zeros, whereas ClipSizeAtFullScale throws a PLErr when an
 * image cannot be fetched. That size is found by holding the clip's image in a HostImage and
 * passing it to FullScaleImageSize, which undoes the render scale. The base constructor clears the
 * global overlay pointer and the destructor deletes the object, so an effect must install its
 * overlay after the base is built and before describeWithOverlay runs.
 */
#include "ColourPlugins.h"

#include <cmath>
#include <cstring>

#include "ColourChoices.h"
#include "ColourOverlay.h"
#include "framework/EffectParams.h"
#include "image/core/PLErr.h"

namespace vantrel {

namespace {

bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

} // namespace

template <class EH>
ColourEffectWith<EH>::ColourEffectWith(HostContext* context, qvofx::QVOfxHelper* helper,
                                       EH* errorHandler, const char* effectName)
    : Base(context, helper, errorHandler) {
  // The base class depends on the template parameter, so its members are found only when named
  // through this-> or Base::.
  Base::setText(this->name, effectName);
  Base::setText(this->grouping, "Talvix Effects");
  this->version = 20100;
  Base::setText(this->label, effectName);
  this->fieldRenderTwiceAlways = 0;
  this->multipleClipDepths = 1;
  this->supportsMultiResolution = 1;
  this->supportsTiles = 0;
  this->hostFrameThreading = 0;
  this->sequentialRender = 0;
  this->temporalClipAccess = 1;
  // This runs before the body of a derived constructor, so an overlay installed there is kept; an
  // effect that installs none is described without an overlay.
  gColourOverlay = nullptr;
}

template <class EH> ColourEffectWith<EH>::~ColourEffectWith() { RemoveOverlay(); }

template <class EH>
OfxStatus ColourEffectWith<EH>::getSupportedPixelDepths(OfxImageEffectHandle, int* count,
                                                        qvofx::QVOfxNameList& names) {
  return Base::sharedSupportedPixelDepths(count, names);
}

template <class EH>
OfxStatus ColourEffectWith<EH>::getSupportedContexts(OfxImageEffectHandle, int* count,
                                                     qvofx::QVOfxNameList& names) {
  ColourPluginContexts(*this->hostContext, count, names);
  return kOfxStatOK;
}

template <class EH>
OfxStatus ColourEffectWith<EH>::getSupportedComponents(OfxImageEffectHandle, const char*,
                                                       const char*, int* count,
                                                       qvofx::QVOfxNameList& names) {
  return Base::sharedSupportedComponents(count, names);
}

template <class EH>
const char* ColourEffectWith<EH>::sourceClipOf(OfxImageEffectHandle effect,
                                               const char* sourceName) const {
  const HostContext& h = *this->hostContext;
  if ((h.isVegas() || h.isResolve()) &&
      Equal(EffectContext(h, effect), kOfxImageEffectContextFilter)) {
    return kOfxImageEffectSimpleSourceClipName;
  }
  return sourceName;
}

// Clips are appended behind the base ones, source before reference. The general context therefore
// gets base, source and reference; the filter context gets base and reference, or the base clips
// alone on Vegas and Resolve.
template <class EH>
OfxStatus ColourEffectWith<EH>::getSourceAndReferenceClips(
    OfxImageEffectHandle effect, const char* context, int* count, qvofx::QVOfxClipList& clips,
    const char* sourceName, const char* referenceName, const char* functionName) {
  const OfxStatus status = Base::getBaseInputClips(effect, context, count, clips, functionName);
  if (status != kOfxStatOK) return status;
  if (Equal(context, kOfxImageEffectContextGeneral)) {
    Base::appendInputClip(count, clips, sourceName, true);
  }
  const HostContext& h = *this->hostContext;
  if (Equal(context, kOfxImageEffectContextFilter) && (h.isVegas() || h.isResolve())) {
    return kOfxStatOK;
  }
  Base::appendInputClip(count, clips, referenceName, false);
  return kOfxStatOK;
}

// The member definitions live in this source file, so other files can link only against the forms
// instantiated here; an effect with another error handler type needs its own line.
template class ColourEffectWith<qvofx::QVOfxErrorHandler>;
template class ColourEffectWith<qvofx::QVOfxErrorHandlerV2>;

// The overlay is attached only after the base describe succeeds; a failure there is returned as it
// is, with nothing further posted here.
OfxStatus ColourEffect::describeWithOverlay(OfxImageEffectHandle effect, Args inArgs, Args outArgs,
                                            const char* functionName) {
  const OfxStatus status = QVOfxPlugin::actionDescribe(effect, inArgs, outArgs);
  if (status != kOfxStatOK) return status;
  return DescribeOverlay(*hostContext, *errorHandler, effect, functionName);
}

void ColourPluginContexts(const HostContext& host, int* count, qvofx::QVOfxNameList& names) {
  // A null count leaves names untouched. Otherwise the count restarts at zero, because AddOfxName
  // is handed it with each name and an old value would carry over.
  if (!count) return;
  *count = 0;
  if (host.isVegas() || host.isResolve()) {
    qvofx::AddOfxName(names, count, kOfxImageEffectContextFilter);
    qvofx::AddOfxName(names, count, kOfxImageEffectContextGeneral);
  } else if (host.isCatalystEdit()) {
    qvofx::AddOfxName(names, count, kOfxImageEffectContextFilter);
  } else {
    qvofx::AddOfxName(names, count, kOfxImageEffectContextGeneral);
  }
}

// The position of an option is the value a project stores, so inserting or reordering entries
// would change what saved projects mean.
qvofx::ChoiceParamDef StoredAnalysisTransferMethodChoice(const char* name) {
  return qvofx::ChoiceParamDef{
      .name = name,
      .label = "Transfer Method",
      .hint = "Specify transfer method.",
      .options = {"None", "Mean shift", "GainOffset", "Histogram 1", "Histogram 2",
                  "Use stored analysis", "Show image used to get color from"},
      .defaultIndex = kTransferMethodDefault,
  };
}

qvofx::ChoiceParamDef GammaSpaceChoice(const char* name, bool nuke) {
  return qvofx::ChoiceParamDef{
      .name = name,
      .label = "Gamma Space",
      .hint = "Specify gamma space.",
      .options = {"Ignore", "Delinearize", "Linearize"},
      .defaultIndex = GammaSpaceDefault(nuke),
  };
}

bool UsesNormalizedPositions(const HostContext& host) {
  return host.isVegas() || host.isFusion() || host.isCatalystEdit();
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

// The stored pointer has to be a QVOfxInstanceData pointer, since InstanceData casts back through
// that type before reaching the effect's own record.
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
  // With real push buttons the call itself is the press, so no parameter is read or reset.
  if (host.supportsPushButtons()) return true;
  const qvofx::EffectParams params(&host, effect);
  if (params.intValue(name) == 0) return false;
  params.setInt(name, 0);
  return true;
}

// With seven options the selector rests at 7. A selector of 7 changes nothing and gives -1, a
// selector of 3 sets the choice to 3, and a selector of 9 or -2 sets it to 0.
int KeyChoiceFromSelector(const HostContext& host, OfxImageEffectHandle effect, double time,
                          const char* selector, const char* choice, int optionCount) {
  const qvofx::EffectParams params(&host, effect);
  int v = params.intAt(selector, time, optionCount);
  if (v == optionCount) return -1;
  if (v < 0 || v > optionCount) v = 0;
  // A choice that already has keys gets one at this time; one without keys is set as a plain
  // value, which keeps it from becoming animated.
  if (params.keyCount(choice) > 0) {
    params.setIntAt(choice, time, v);
  } else {
    params.setInt(choice, v);
  }
  // The selector goes back to rest last, after its pick has been stored, so the next call at rest
  // returns -1 and does not write the choice again.
  params.setInt(selector, optionCount);
  return v;
}

int ImageOriginAt(const HostContext& host, OfxImageEffectHandle effect, double time) {
  // Returning early avoids reading the "imageOrigin" parameter, which effects define only where
  // the host's origin is unknown.
  if (host.imageOriginType() != kOriginUnknown) return host.imageOriginType();
  const qvofx::EffectParams params(&host, effect);
  return ImageOriginOf(host, params.intAt(kImageOrigin, time));
}

int ImageOriginOf(const HostContext& host, int chosen) {
  const int type = host.imageOriginType();
  if (type != kOriginUnknown) return type;
  return chosen == kOriginLowerLeft || chosen == kOriginUpperLeft ? chosen : kOriginCentre;
}

// ImageOriginOf compares the stored index directly with kOriginLowerLeft and kOriginUpperLeft, so
// the order of these options must stay in step with those constants.
qvofx::ChoiceParamDef ImageOriginChoice() {
  return qvofx::ChoiceParamDef{
      .name = kImageOrigin,
      .label = "Image Origin",
      .shortLabel = "Origin",
      .hint = "Specify image origin.",
      .options = {"Lower left", "Upper left", "Center"},
      .defaultIndex = kOriginLowerLeft,
      .enabled = false,
      .animates = false,
  };
}

// The result is never null, so callers can compare it without a test. The string belongs to the
// host and must not be freed.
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

// Size and offset are read independently: if the host refuses one, that pair stays at zero while
// the other is still filled in.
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
  // An image of 960 by 540 at scale 0.5 gives 1920 by 1080. The tolerance matters because the
  // result is truncated: dividing 1920 by 1.000001 would yield 1919. Requiring positive scales
  // rules out a division by zero.
  if (host.propertySuite->propGetDoubleN(image, kOfxImageEffectPropRenderScale, 2, scale) ==
          kOfxStatOK &&
      std::fabs(scale[0] - 1.0) >= 1e-5 && scale[0] > 0.0 && scale[1] > 0.0) {
    *width = static_cast<int>(*width / scale[0]);
    *height = static_cast<int>(*height / scale[1]);
  }
}

template <class ErrorHandler>
void ClipSizeAtFullScale(const HostContext& host, const qvofx::QVOfxHelper& helper,
                         const ErrorHandler& errors, OfxImageEffectHandle effect,
                         const char* clipName, double time, bool projectSizeWhenDisconnected,
                         const char* functionName, int* width, int* height) {
  *width = 0;
  *height = 0;
  // A disconnected clip is settled before any fetch, so it does not count as an error. If the host
  // gives no project size, the result is 0 by 0 even with projectSizeWhenDisconnected set.
  if (!helper.isClipConnected(effect, clipName)) {
    if (projectSizeWhenDisconnected) {
      double size[2], offset[2];
      ProjectGeometry(host, effect, size, offset);
      *width = static_cast<int>(size[0]);
      *height = static_cast<int>(size[1]);
    }
    return;
  }
  // The holder keeps the image until its bounds have been read and releases it on return as well
  // as when PLThrow leaves the function.
  const HostImage image(host, effect, clipName, time);
  if (!image.get()) {
    // Abort is asked first, so a render the user cancelled ends without an error message.
    if (host.imageEffectSuite->abort(effect)) PLThrow(kPLErrAborted);
    const OfxStatus status = image.status() == kOfxStatOK ? kOfxStatFailed : image.status();
    errors.postErrorMessage(effect, status, functionName, "clipGetImage failed for %s.", clipName);
    const int code = qvofx::QVOfxHelper::ofxStatusToPLErr(status);
    // A status that maps to kPLErrNone is replaced, so a failed fetch is never thrown as a success
    // code.
    PLThrow(code != kPLErrNone ? code : kPLErrInvalid);
  }
  FullScaleImageSize(host, helper, image.get(), width, height);
}

template void ClipSizeAtFullScale(const HostContext&, const qvofx::QVOfxHelper&,
                                  const qvofx::QVOfxErrorHandler&, OfxImageEffectHandle,
                                  const char*, double, bool, const char*, int*, int*);
template void ClipSizeAtFullScale(const HostContext&, const qvofx::QVOfxHelper&,
                                  const qvofx::QVOfxErrorHandlerV2&, OfxImageEffectHandle,
                                  const char*, double, bool, const char*, int*, int*);

HostImage::HostImage(const HostContext& host, OfxImageEffectHandle effect, const char* clipName,
                     double time)
    : suite_(host.imageEffectSuite) {
  // Without a suite or clip name no host call is made, and image_ stays null, so the destructor
  // has nothing to release.
  if (!suite_ || !clipName) {
    status_ = kOfxStatErrMissingHostFeature;
    return;
  }
  OfxImageClipHandle clip = nullptr;
  status_ = suite_->clipGetHandle(effect, clipName, &clip, nullptr);
  if (status_ != kOfxStatOK) return;
  status_ = suite_->clipGetImage(clip, time, nullptr, &image_);
  // Whatever a failed fetch may have written is dropped, because the destructor releases any
  // non-null image_ and must hand back only images that were really obtained.
  if (status_ != kOfxStatOK) image_ = nullptr;
}

HostImage::~HostImage() {
  if (image_) suite_->clipReleaseImage(image_);
}

} // namespace vantrel
