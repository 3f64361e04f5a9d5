// Host images into library images: the render output wrapped in place, the inputs copied.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "QVOfxHelper.h"
#include "image/ImageAPI.h"
#include "image/core/PLErr.h"
#include "image/core/PLImage.h"
#include "image/pixels/PixelOps.h"

namespace qvofx {

namespace {

bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

template <class T> void Put(T* out, T value) {
  if (out) *out = value;
}

// What the helpers read of a host image.
struct HostImage {
  void* data = nullptr;
  int32_t rowBytes = 0;
  int depth = kDepthByte;
  bool hasColour = true;
  int64_t width = 0;
  int64_t height = 0;
  int channels() const { return hasColour ? 4 : 1; }
  // No pixels to read or write: a zero width or height (an empty render window).
  bool empty() const { return width == 0 || height == 0; }
};

// Reads a host image's pixels, row bytes, depth, components and bounds. PLErr 5 for a non-empty
// image without pixels, with components of another channel count, without bounds, with inverted
// bounds, or whose size does not fit its rows: such an image would make a wrapper read outside
// the host's memory. An empty image (zero width or height) needs no pixels.
HostImage ReadHostImage(const OfxPropertySuiteV1* props, OfxPropertySetHandle image) {
  HostImage h;
  if (props->propGetPointer(image, kOfxImagePropData, 0, &h.data) != kOfxStatOK) {
    PLThrow(kPLErrInvalid);
  }
  if (props->propGetInt(image, kOfxImagePropRowBytes, 0, &h.rowBytes) != kOfxStatOK) {
    PLThrow(kPLErrInvalid);
  }
  char* depth = nullptr;
  if (props->propGetString(image, kOfxImageEffectPropPixelDepth, 0, &depth) == kOfxStatOK) {
    h.depth = QVOfxHelper::pixelDepthFromName(depth);
  }
  char* components = nullptr;
  if (props->propGetString(image, kOfxImageEffectPropComponents, 0, &components) == kOfxStatOK) {
    if (Equal(components, kOfxImageComponentRGB)) PLThrow(kPLErrInvalid);
    h.hasColour = !Equal(components, kOfxImageComponentAlpha);
  }
  int bounds[4] = {};
  if (props->propGetIntN(image, kOfxImagePropBounds, 4, bounds) != kOfxStatOK) {
    PLThrow(kPLErrInvalid);
  }
  h.width = int64_t{bounds[2]} - bounds[0];
  h.height = int64_t{bounds[3]} - bounds[1];
  if (h.width < 0 || h.height < 0) PLThrow(kPLErrInvalid);
  const int64_t rowLength = h.width * h.channels() * kPLBytesPerChannel[h.depth];
  if (h.empty()) {
    // Packed rows of nothing: whatever the host said about data and row bytes is never used.
    if (rowLength > INT32_MAX) PLThrow(kPLErrInvalid);
    h.data = nullptr;
    h.rowBytes = static_cast<int32_t>(rowLength);
    return h;
  }
  if (!h.data || std::llabs(int64_t{h.rowBytes}) < rowLength) PLThrow(kPLErrInvalid);
  return h;
}

} // namespace

bool QVOfxHelper::treatAsPremultiplied(OfxPropertySetHandle hostImage, PLImage* image) const {
  if (!hostContext) return true;
  if (hostContext->isNuke()) return true;
  char* premultiplication = nullptr;
  if (!hostContext->propertySuite ||
      hostContext->propertySuite->propGetString(hostImage, kOfxImageEffectPropPreMultiplication, 0,
                                                &premultiplication) != kOfxStatOK) {
    return true;
  }
  return !(Equal(premultiplication, kOfxImageUnPreMultiplied) && QVAlphaIsNotFullOn(image));
}

// A failure is never answered with 0, also for codes the status table maps to 0.
static OfxStatus FailureStatus(const QVOfxHelper& helper, int code) {
  const OfxStatus status = helper.plErrToOfxStatus(code);
  return status == kOfxStatOK ? kOfxStatFailed : status;
}

// On Nuke an RGBA image marked opaque may come with alpha zero everywhere: it is made full. The
// host's pixels of an image it lent to be read are not written (the host may cache them, share
// them with other effects or map them read-only): the image then takes a copy of its own.
static void FixNukeOpaqueAlpha(const QVOfxHelper& helper, OfxPropertySetHandle hostImage,
                               PLImage* image, bool hostPixelsReadOnly) {
  if (image->channels != 4 || !helper.isOpaque(hostImage) || !helper.hostContext->isNuke()) return;
  if (!PLAlphaIsFullOff(image)) return;
  if (hostPixelsReadOnly) {
    auto own = std::make_unique<PLImage>(image->width, image->height, 4, image->pixelType, 0);
    own->ThrowIfFailed();
    if (const int32_t code = QVCopy(own.get(), image)) PLThrow(code);
    if (const int32_t code =
            QVSetImageData(image, own->pixels, static_cast<int32_t>(own->width),
                           static_cast<int32_t>(own->height), own->rowBytes, 0, own->pixelType))
      PLThrow(code);
    image->ownsPixels = own->ownsPixels;
    own->ownsPixels = kPLPixelsForeign;
  }
  const int32_t code = PLImageClearChannel(image, 3, 1.0f);
  if (code != 0) PLThrow(code);
}

OfxStatus QVOfxHelper::getQVImage(PLImage* target, OfxPropertySetHandle hostImage, int* width,
                                  int* height, int* depth, bool* hasColour, bool* premultiplied,
                                  bool* missing, bool hostPixelsReadOnly) const {
  Put(missing, false);
  if (!target) return kOfxStatFailed;
  if (!hostImage) {
    Put(missing, true);
    return kOfxStatFailed;
  }
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  try {
    const HostImage h = ReadHostImage(hostContext->propertySuite, hostImage);
    Put(depth, h.depth);
    Put(hasColour, h.hasColour);
    Put(width, static_cast<int>(h.width));
    Put(height, static_cast<int>(h.height));
    // An alpha-only image is wrapped as what it is, one channel: four would reach past it.
    int32_t code = 0;
    if (h.hasColour) {
      code = QVSetImageData(target, h.data, static_cast<int32_t>(h.width),
                            static_cast<int32_t>(h.height), h.rowBytes, 0, h.depth);
    } else {
      code = target->WrapSingleChannel(h.data, h.width, h.height, h.rowBytes, 0, h.depth);
    }
    if (code != 0) PLThrow(code);
    Put(premultiplied, treatAsPremultiplied(hostImage, target));
    FixNukeOpaqueAlpha(*this, hostImage, target, hostPixelsReadOnly);
  } catch (PLErr code) {
    return FailureStatus(*this, code);
  }
  return kOfxStatOK;
}

// The reuse image's pixels under a new image's header where they have the layout a new image of
// the size would have; null (the image freed) otherwise.
static PLImage* ReusedImage(std::unique_ptr<PLImage> reuse, int64_t width, int64_t height,
                            int32_t channels, int32_t pixelType) {
  if (!reuse) return nullptr;
  const int64_t rowBytes = width * channels * kPLBytesPerChannel[pixelType];
  if (reuse->width != width || reuse->height != height || reuse->channels != channels ||
      reuse->pixelType != pixelType || reuse->bottomUp != 0 || reuse->rowBytes != rowBytes ||
      !reuse->ownsPixels || !reuse->pixels || reuse->cpuCurrent != 1 || reuse->clBuffer ||
      reuse->clOutBuffer || reuse->clImage || reuse->clOutImage || rowBytes > INT32_MAX)
    return nullptr;
  auto image = std::make_unique<PLImage>(reuse->pixels, width, height,
                                         static_cast<int32_t>(rowBytes), channels, pixelType, 0);
  if (image->status != 0) return nullptr;
  image->ownsPixels = reuse->ownsPixels;
  reuse->ownsPixels = kPLPixelsForeign;
  return image.release();
}

OfxStatus QVOfxHelper::copyHostImage(PLImage** image, OfxImageEffectHandle effect,
                                     const char* clipName, double time,
                                     OfxPropertySetHandle hostImage, int forcedDepth,
                                     bool useForcedDepth, bool singleChannel, int sourceChannel,
                                     int* width, int* height, int* field, bool* hasColour,
                                     bool* premultiplied, PLImage* reuse) const {
  std::unique_ptr<PLImage> reused(reuse);
  Put<PLImage*>(image, nullptr);
  Put(width, 0);
  Put(height, 0);
  Put(hasColour, false);
  Put(premultiplied, false);
  if (!image) return kOfxStatFailed;
  if (!hostImage) return kOfxStatFailed;
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  PLImage* copy = nullptr;
  try {
    const HostImage h = ReadHostImage(hostContext->propertySuite, hostImage);
    getImageField(effect, hostImage, clipName, time, field);
    Put(width, static_cast<int>(h.width));
    Put(height, static_cast<int>(h.height));
    Put(hasColour, h.hasColour);
    const int pixelType = useForcedDepth ? forcedDepth : h.depth;
    if (pixelType < kDepthByte || pixelType > kDepthHalf) PLThrow(kPLErrInvalid);
    if (singleChannel && h.hasColour && (sourceChannel < 0 || sourceChannel > 3)) {
      PLThrow(kPLErrInvalid);
    }
    if (h.empty()) {
      // Nothing to copy: an image of the same (empty) size, with no pixels to hold.
      const int32_t channels = singleChannel ? 1 : 4;
      const int64_t rowLength = h.width * channels * kPLBytesPerChannel[pixelType];
      if (rowLength > INT32_MAX) PLThrow(kPLErrInvalid);
      copy = new PLImage();
      copy->SetData(nullptr, h.width, h.height, static_cast<int32_t>(rowLength), channels,
                    pixelType, 0);
      if (singleChannel) Put(hasColour, false);
      Put(premultiplied, true);
      *image = copy;
      return kOfxStatOK;
    }

    const int32_t channels = singleChannel ? 1 : 4;
    copy = ReusedImage(std::move(reused), h.width, h.height, channels, pixelType);
    if (!copy) {
      copy = new PLImage(0, h.width, h.height, channels, pixelType, 0);
      copy->ThrowIfFailed();
    }
    PLImage host(h.data, h.width, h.height, h.rowBytes, h.channels(), h.depth, 0);
    Put(premultiplied, treatAsPremultiplied(hostImage, &host));
    auto check = [](int32_t code) {
      if (code != 0) PLThrow(code);
    };
    if (singleChannel) {
      check(h.hasColour ? QVCopyChannel(copy, 0, &host, sourceChannel) : QVCopy(copy, &host));
      Put(hasColour, false);
    } else if (h.hasColour) {
      check(QVCopy(copy, &host));
    } else {
      // An alpha-only image widens to a white matte: its coverage in every channel.
      for (int32_t channel = 0; channel < 4; ++channel) {
        check(QVCopyChannel(copy, channel, &host, 0));
      }
    }
    FixNukeOpaqueAlpha(*this, hostImage, copy, false);
  } catch (PLErr code) {
    delete copy;
    return FailureStatus(*this, code);
  }
  *image = copy;
  return kOfxStatOK;
}

OfxStatus QVOfxHelper::getClipImageCopy(PLImage** image, OfxImageEffectHandle effect,
                                        const char* clipName, double time, int forcedDepth,
                                        bool useForcedDepth, bool singleChannel, int sourceChannel,
                                        int* width, int* height, int* field, bool* hasColour,
                                        bool* premultiplied, bool* connected, bool* missing,
                                        PLImage* reuse) const {
  std::unique_ptr<PLImage> reused(reuse);
  Put<PLImage*>(image, nullptr);
  Put(width, 0);
  Put(height, 0);
  Put(field, static_cast<int>(kFieldWholeFrame));
  Put(hasColour, false);
  Put(premultiplied, false);
  Put(connected, false);
  Put(missing, false);
  if (!image) return kOfxStatFailed;
  const bool isConnected = isClipConnected(effect, clipName);
  Put(connected, isConnected);
  if (!isConnected) return kOfxStatFailed;

  const OfxImageEffectSuiteV1* effects = hostContext->imageEffectSuite;
  OfxImageClipHandle clip = nullptr;
  OfxStatus status = effects->clipGetHandle(effect, clipName, &clip, nullptr);
  if (status != kOfxStatOK) return status;
  OfxPropertySetHandle hostImage = nullptr;
  status = effects->clipGetImage(clip, time, nullptr, &hostImage);
  // Whatever the host handed out goes back on every path below.
  struct Release {
    const OfxImageEffectSuiteV1* effects;
    OfxPropertySetHandle image;
    ~Release() {
      if (image) effects->clipReleaseImage(image);
    }
  } release{effects, hostImage};
  if (status != kOfxStatOK) return status;
  if (!hostImage) {
    Put(missing, true);
    return FailureStatus(*this, kPLErrInvalid);
  }
  const OfxStatus copied = copyHostImage(image, effect, clipName, time, hostImage, forcedDepth,
                                         useForcedDepth, singleChannel, sourceChannel, width,
                                         height, field, hasColour, premultiplied, reused.release());
  // Running out of memory stays what it is; any other failure of the copy is a plain failure.
  if (copied != kOfxStatOK) return FailureStatus(*this, ofxStatusToPLErr(copied));
  return kOfxStatOK;
}

} // namespace qvofx
