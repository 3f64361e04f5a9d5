// The image API wrappers. Shared rules: ImageAPI.h.
#include "ImageAPI.h"

#include <climits>
#include <memory>

#include "image/filtering/Resize.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ImageCopy.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/WholeImage.h"
#include "image/pyramids/AlphaFill.h"

bool QVAlphaIsNotFullOn(PLImage* image) { return image ? PLAlphaIsNotFullOn(image) : true; }

int32_t QVFillColor(PLImage* image, float red, float green, float blue, float alpha) {
  if (!image) return 0;
  try {
    return PLImageClearColor(image, red, green, blue, alpha);
  } catch (PLErr e) {
    return e;
  }
}

int32_t QVCompositeOver(PLImage* destination, PLImage* source, bool clearFirst) {
  if (!destination || !source) return 0;
  if (clearFirst) {
    // The fill covers the whole destination, including what the source does not reach, and a
    // refusal here ends the call before anything is composited.
    if (int32_t r = PLImageClearColor(destination, 0.0f, 0.0f, 0.0f, 1.0f)) return r;
  }
  // The part of the source that lies on the destination.
  int64_t w = source->width < destination->width ? source->width : destination->width;
  int64_t h = source->height < destination->height ? source->height : destination->height;
  // The last column and row are inclusive, hence the minus 1: a 1920-wide source on a 1280-wide
  // destination ends at column 1279.
  return destination->CompositePreMult(0, 0, source, 0, 0, w - 1, h - 1);
}

int32_t QVBlend(PLImage* a, PLImage* b, float factor) { return PLBlendImages(a, b, factor); }

int32_t QVCopy(PLImage* destination, PLImage* source) { return PLCopyImage(destination, source); }

int32_t QVCopyChannel(PLImage* destination, int32_t destinationChannel, PLImage* source,
                      int32_t sourceChannel) {
  if (!destination || !source) return 0;
  return destination->CopyCHannelIntoCHannel(destinationChannel, source, sourceChannel);
}

int32_t QVInvert1Channel(PLImage* image) {
  if (!image || image->channels != 1) return kPLErrInvalid;
  try {
    return image->Invert1Channel();
  } catch (PLErr e) {
    return e;
  }
}

int32_t QVMultAlpha(PLImage* image, int32_t mode) {
  if (!image) return kPLErrInvalid;
  if (mode == kQVAlphaToStraight) return image->PreMultToNonPreMult();
  if (mode == kQVAlphaToPremultiplied) return image->NonPreMultToPreMult();
  return 0;
}

int32_t QVFillNonFullAlpha(PLImage* image) {
  if (!image || image->width < 1 || image->height < 1) return kPLErrInvalid;
  try {
    // Held by a unique_ptr so that the early return and a PLErr from the fill both free the copy.
    std::unique_ptr<PLImage> working(
        new PLImage(image->width, image->height, image->channels, image->pixelType, 0));
    if (int32_t r = PLCopyConvertCentered(working.get(), image)) return r;
    return PLFillNonFullAlpha(image, working.get());
  } catch (PLErr e) {
    return e;
  }
}

int32_t QVSetImageData(PLImage* image, void* data, int32_t width, int32_t height, int32_t rowBytes,
                       int32_t bottomUp, int32_t depthCode) {
  // Half-float host images are not declared by the effects; their bytes would be misread.
  if (!image || depthCode < kPLPixel8 || depthCode > kPLPixelFloat) return kPLErrInvalid;
  // A negative rowBytes is accepted, but INT32_MIN is not, as its positive counterpart does not
  // fit in 32 bits. Null data passes when either side is 0.
  if (width < 0 || height < 0 || rowBytes == INT32_MIN || (!data && width > 0 && height > 0))
    return kPLErrInvalid;
  // Computed in 64 bits, so a large width cannot overflow. For 1920 pixels of 8 bits a row packs
  // 1920 x 4 x 1 = 7680 bytes, and a rowBytes of 7680 or -7680 passes.
  const int64_t packed = static_cast<int64_t>(width) * 4 * kPLBytesPerChannel[depthCode];
  const int64_t rows = rowBytes < 0 ? -static_cast<int64_t>(rowBytes) : rowBytes;
  if (height > 0 && rows < packed) return kPLErrInvalid;
  try {
    return image->SetData(data, width, height, rowBytes, 4, depthCode, bottomUp);
  } catch (PLErr e) {
    return e;
  }
}

void PLResizeOrThrow(PLImage* destination, PLImage* source, int32_t filterKind) {
  if (!destination || !source) PLThrow(kPLErrInvalid);
  // PLResize takes the source first, the reverse of this function's own order, so the two are
  // swapped here on purpose.
  if (int32_t r = PLResize(*source, *destination, filterKind, 1.0f)) PLThrow(r);
}

void PLMultiplyChannel(PLImage* image, float factor, int32_t channel) {
  // The channel goes before the factor in PLScaleChannel, the other way round from this function's
  // parameters.
  if (int32_t r = PLScaleChannel(image, channel, factor)) PLThrow(r);
}
