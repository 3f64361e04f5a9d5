/*
 * Carries the steps that colour effects' renders have in common, from the host's image to the
 * colour transfer. A clip image is fetched and wrapped, copied into a float RGBA working image,
 * and a stored method is turned into the transfer kind to run. The wrap addresses memory the host
 * owns, so it is usable only between a successful fetch and the release. Host calls answer with an
 * OfxStatus, while library failures are thrown as PLErr codes or returned as integers. When a
 * render is refused, the output is fetched by the same holder and filled with a signal colour.
 */
#include "ColourRender.h"

#include <cmath>
#include <cstring>

#include "colour/ColourOps.h"
#include "colour/ColourTransferEntry.h"
#include "framework/EffectParams.h"
#include "image/ImageAPI.h"
#include "image/statistics/ColourStatistics.h"

namespace vantrel {

OfxStatus WrappedClipImage::fetch(const HostContext& host, const qvofx::QVOfxHelper& helper,
                                  OfxImageEffectHandle effect, const char* clipName, double time) {
  // Must come before suite_ is reassigned, so that an image already held goes back through the
  // suite that gave it.
  release();
  if (!clipName || !helper.isClipConnected(effect, clipName)) return kOfxStatFailed;
  suite_ = host.imageEffectSuite;
  if (!suite_) return kOfxStatErrMissingHostFeature;
  OfxImageClipHandle clip = nullptr;
  OfxStatus status = suite_->clipGetHandle(effect, clipName, &clip, nullptr);
  if (status != kOfxStatOK) return status;
  OfxPropertySetHandle fetched = nullptr;
  status = suite_->clipGetImage(clip, time, nullptr, &fetched);
  if (status != kOfxStatOK) {
    // A host that refuses should hand nothing out; one that does gets it back.
    if (fetched) suite_->clipReleaseImage(fetched);
    return status;
  }
  if (!fetched) return kOfxStatErrUnknown;
  // Ownership is taken before anything below can throw or fail; from here release() or the
  // destructor returns the image.
  hostImage_ = fetched;
  image_ = std::make_unique<PLImage>();
  bool missing = false;
  // Every clip except the one with the standard output name counts as an input.
  const bool input = std::strcmp(clipName, kOfxImageEffectOutputClipName) != 0;
  status = helper.getQVImage(image_.get(), hostImage_, &width, &height, &depth, &hasColour,
                             &premultiplied, &missing, input);
  if (status != kOfxStatOK) {
    // The wrap may already have filled some of the public fields; this resets them along with
    // returning the image.
    release();
    return status;
  }
  return kOfxStatOK;
}

void WrappedClipImage::release() {
  // The wrap goes first because it points into the host's pixels, which may vanish once the image
  // is released. A second call releases nothing, as hostImage_ is null by then.
  image_.reset();
  if (hostImage_ && suite_) suite_->clipReleaseImage(hostImage_);
  hostImage_ = nullptr;
  width = height = depth = 0;
  hasColour = premultiplied = false;
}

void ReadRenderScale(const HostContext& host, OfxPropertySetHandle inArgs, double scale[2]) {
  if (!host.propertySuite || host.propertySuite->propGetDoubleN(
                                 inArgs, kOfxImageEffectPropRenderScale, 2, scale) != kOfxStatOK) {
    // Both values are reset, so a read that failed after writing one of them leaves no mixed
    // scale.
    scale[0] = scale[1] = 1.0;
  }
}

void ThrowFetchStatus(OfxStatus status) {
  const int code = qvofx::QVOfxHelper::ofxStatusToPLErr(status);
  // A status that maps to "no error" must still be thrown as a failure, hence the substitute code.
  PLThrow(code != kPLErrNone ? code : kPLErrInvalid);
}

std::unique_ptr<PLImage> NewImage(int64_t width, int64_t height, int32_t channels,
                                  int32_t pixelType) {
  return std::make_unique<PLImage>(width, height, channels, pixelType, 0);
}

int32_t StraightenColour(PLImage& image) { return QVMultAlpha(&image, kQVAlphaToStraight); }

WorkingImage WorkingFloatRGBA(WorkingImagePool* pool, int64_t width, int64_t height) {
  if (!pool) return WorkingImage(NewImage(width, height, 4, kPLPixelFloat));
  return vantrel::TakeWorkingImage(*pool, width, height, 4, kPLPixelFloat);
}

WorkingImage FloatRGBACopy(PLImage& image, int64_t width, int64_t height, WorkingImagePool* pool) {
  WorkingImage copy = WorkingFloatRGBA(pool, width, height);
  // Where the image does not reach, nothing is seen: no colour and no alpha.
  if (image.width != width || image.height != height) {
    // Needed because the copy fills only the overlap: a 100x50 image in a 120x60 copy leaves 10
    // columns at each side and 5 rows above and below. At equal sizes the copy covers every pixel
    // and the clear is skipped.
    if (const int32_t code = copy->ZeroImage()) PLThrow(code);
  }
  if (const int32_t code = QVCopy(copy.get(), &image)) PLThrow(code);
  return copy;
}

ColourChoices ReadColourChoices(const HostContext& host, const qvofx::EffectParams& params,
                                double time) {
  ColourChoices c;
  // The integer is cast without a range check; TransferKindOf turns a value of no option into
  // kQVTransferNone.
  c.method = static_cast<TransferMethod>(params.intAt(kTransferMethod, time, kMethodNone));
  c.gammaSpace = GammaSpaceAt(host, params, time);
  return c;
}

GammaSpace GammaSpaceAt(const HostContext& host, const qvofx::EffectParams& params, double time) {
  return static_cast<GammaSpace>(params.intAt(kGammaSpace, time, GammaSpaceDefault(host.isNuke())));
}

// The numbering of the histogram methods hides a difference: the first is the iterative transfer,
// the second the direct one.
QVTransferKind TransferKindOf(TransferMethod method) {
  switch (method) {
  case kMethodNone: return kQVTransferCopy;
  case kMethodMeanShift: return kQVTransferMeanShift;
  case kMethodGainOffset: return kQVTransferGainOffset;
  case kMethodHistogram1: return kQVTransferIterativeHistogram;
  case kMethodHistogram2: return kQVTransferHistogram;
  default: return kQVTransferNone;
  }
}

// The transfer's answer is read as the effects' status (RaiseFailedStatus).
static_assert(kQVTransferOutOfMemory == kOfxStatErrMemory);

int32_t TransferColours(MatchInputs inputs, PLImage* destination, PLImage* source,
                        PLImage* reference, PLImage* sourceCopy, PLImage* mask, float amount,
                        int32_t kind, bool windowFlag, int32_t colourMode, int32_t blendMode,
                        bool cutFlag, float cutLow, float cutHigh, float spanTop) {
  if (inputs == MatchInputs::kSpent) {
    return QVColorTransferConsuming(destination, source, reference, sourceCopy, mask, amount, kind,
                                    windowFlag, colourMode, blendMode, cutFlag, cutLow, cutHigh,
                                    spanTop);
  }
  // The argument lists differ: this entry takes an extra 0.0f between blendMode and cutFlag, so
  // the two calls cannot be swapped by name alone.
  return QVColorTransferRange(destination, source, reference, sourceCopy, mask, amount, kind,
                              windowFlag, colourMode, blendMode, 0.0f, cutFlag, cutLow, cutHigh,
                              spanTop);
}

// The returned pointer is borrowed from reference or from holder, so the caller must keep that one
// alive. When reference is returned, holder is left untouched.
PLImage* MatchResultImage(bool inReference, PLImage* reference, int64_t width, int64_t height,
                          WorkingImagePool* pool, WorkingImage& holder) {
  if (inReference && reference && reference->width == width && reference->height == height) {
    return reference;
  }
  holder = WorkingFloatRGBA(pool, width, height);
  return holder.get();
}

bool AlphaFullEverywhere(PLImage& image) { return !QVAlphaIsNotFullOn(&image); }

bool OutputWantsPremultiplied(const HostContext& host, OfxPropertySetHandle outputImage) {
  if (host.isNuke()) return true;
  char* premultiplication = nullptr;
  if (!outputImage || !host.propertySuite ||
      host.propertySuite->propGetString(outputImage, kOfxImageEffectPropPreMultiplication, 0,
                                        &premultiplication) != kOfxStatOK ||
      !premultiplication) {
    return true;
  }
  // Only the exact unpremultiplied string gives false; an image marked opaque is treated as
  // premultiplied.
  return std::strcmp(premultiplication, kOfxImageUnPreMultiplied) != 0;
}

bool CanPaint(const PLImage* image) {
  return image && image->pixels && image->width > 0 && image->height > 0;
}

bool PaintSignalColour(PLImage* output, const float rgba[4]) {
  if (!CanPaint(output)) return false;
  return QVFillColor(output, rgba[0], rgba[1], rgba[2], rgba[3]) == 0;
}

// Choices are tested in the order given and the first bad one ends the search. The value and label
// are written only then, and the label is not copied: it points to the host's string or to the
// choice's name.
const char* ChoiceOutsideOptions(const HostContext& host, OfxImageEffectHandle effect,
                                 std::initializer_list<ChoiceRead> choices, int* value,
                                 const char** label) {
  const qvofx::EffectParams params(&host, effect);
  for (const auto& [name, v] : choices) {
    OfxPropertySetHandle props = params.properties(name);
    if (!props) continue;
    // A choice's options; an integer standing for a choice (where hosts cannot animate choices)
    // has them as its range.
    int low = 0, high = -1, options = 0;
    char* type = nullptr;
    if (host.propertySuite->propGetDimension(props, kOfxParamPropChoiceOption, &options) ==
            kOfxStatOK &&
        options > 0) {
      // Options count from 0, so five options allow 0 to 4 and a read value of 5 is reported.
      high = options - 1;
    } else if (host.propertySuite->propGetString(props, kOfxParamPropType, 0, &type) ==
                   kOfxStatOK &&
               type && std::strcmp(type, kOfxParamTypeInteger) == 0) {
      if (host.propertySuite->propGetInt(props, kOfxParamPropMin, 0, &low) != kOfxStatOK ||
          host.propertySuite->propGetInt(props, kOfxParamPropMax, 0, &high) != kOfxStatOK) {
        continue;
      }
    }
    // A parameter that is neither a choice nor an integer keeps the starting range of 0 to -1 and
    // is passed over here, as is an integer with an inverted range.
    if (high < low) continue;
    if (v >= low && v <= high) continue;
    char* text = nullptr;
    if (host.propertySuite->propGetString(props, kOfxPropLabel, 0, &text) != kOfxStatOK || !text ||
        !*text) {
      // The cast only fits the pointer's type; nothing is written through it.
      text = const_cast<char*>(name);
    }
    *value = v;
    *label = text;
    return name;
  }
  return nullptr;
}

OfxStatus PaintRefusedOutput(const HostContext& host, const qvofx::QVOfxHelper& helper,
                             OfxImageEffectHandle effect, double time, const float rgba[4]) {
  // The local holder returns the output to the host on both exits, after the painting is done.
  WrappedClipImage output;
  if (output.fetch(host, helper, effect, kOfxImageEffectOutputClipName, time) == kOfxStatOK &&
      PaintSignalColour(output.get(), rgba)) {
    return kOfxStatOK;
  }
  return kOfxStatFailed;
}

bool HasMeasuredPixels(const PLImage& image) {
  if (image.pixelType != kPLPixelFloat || image.channels != 4) return true;
  if (image.width <= 0 || image.height <= 0 || !image.pixels) return false;
  // The threshold of the transfers' statistics.
  constexpr float kCountedAlpha = 9.9999997e-05f;
  // One flag per colour channel, kept across pixels: red may be found in one pixel and blue in
  // another.
  bool found[3] = {false, false, false};
  for (int64_t y = 0; y < image.height; ++y) {
    // The address is taken anew for each row, so rows may have padding between them.
    const float* p = reinterpret_cast<const float*>(image.PixelAddress(0, y));
    for (int64_t x = 0; x < image.width; ++x, p += 4) {
      // Written as a negated comparison so that a NaN alpha, which fails every comparison, is
      // skipped too.
      if (!(kCountedAlpha <= p[3])) continue;
      // NaN and infinity both fail this test, while negative values count by their magnitude.
      for (int k = 0; k < 3; ++k) found[k] = found[k] || std::fabs(p[k]) <= kPLLargestMeasuredValue;
      // Stops at the first sufficient pixel, so an ordinary picture costs little; only one with
      // nothing to measure is scanned whole.
      if (found[0] && found[1] && found[2]) return true;
    }
  }
  return false;
}

int32_t ScanColourUnderZeroAlpha(PLImage& image, bool* found) {
  // Starts false, so a scan that fails before writing its answer reports nothing found; the code
  // tells that apart from a completed scan.
  bool any = false;
  const int32_t code = QVNotZeroRGBWhereAlphaIsZero(&image, any);
  *found = any;
  return code;
}

} // namespace vantrel
