// OpenCL variants of the whole-image operations, the rectangle and channel copies, the clamping
// conversion and the pixel and alpha operations. The shared rules (device, images, argument
// order, output images) are in OCLLaunch.h.
#include <optional>

#include "image/OpenCL/OCLLaunch.h"
#include "image/core/PLImage.h"
#include "image/pixels/ImageCopy.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/PixelRows.h"

namespace {

// Value ratio of a converting copy: OpenCL delivers 8-bit and 16-bit values normalised to 0..1,
// so the ratio of the maxima is corrected by the nominal maxima of the two pixel types.
float ConvertRatio(const PLImage& dst, const PLImage& src) {
  return (dst.maxValue * PLNominalMax(src.pixelType)) /
         (src.maxValue * PLNominalMax(dst.pixelType));
}

void RectCopyKernel(PLImage& dst, int64_t dstX, int64_t dstY, PLImage& src, int64_t srcX,
                    int64_t srcY, int64_t w, int64_t h, float ratio) {
  ComputeDevice& device = OCLRequireDevice();
  if (w <= 0 || h <= 0) return;
  cl_mem source = OCLInputImage(src, false);
  // A rectangle that covers the whole destination from the origin overwrites every pixel: the
  // destination's present content need not be uploaded.
  const bool whole = dstX == 0 && dstY == 0 && w == dst.width && h == dst.height;
  cl_mem destination = whole ? OCLTargetImage(dst) : OCLInputImage(dst, true);
  OCLKernelArgs()
      .Sampler(device, 0)
      .Image(source)
      .Image(destination)
      .Int(srcX)
      .Int(srcY)
      .Int(dstX)
      .Int(dstY)
      .Int(w)
      .Int(h)
      .Float(ratio)
      .Int(src.width)
      .Int(src.height)
      .Int(src.bottomUp)
      .Int(dst.width)
      .Int(dst.height)
      .Int(dst.bottomUp)
      .Run(device, "OCLImageRectCopy", w, h);
}

bool AlphaTestKernel(PLImage& image, const char* kernel, int32_t start) {
  ComputeDevice& device = OCLRequireDevice();
  if (OCLNoPixels(image)) return start == 1;
  OCLFlagBuffer flag(device, start);
  cl_mem input = OCLInputImage(image, false);
  OCLKernelArgs()
      .Sampler(device, 0)
      .Handle(flag.Buffer())
      .Image(input)
      .Run(device, kernel, image.width, image.height);
  return flag.Read() == 1;
}

} // namespace

// ---- whole-image operations ---------------------------------------------------------------------

void PLImage::CompositePreMultOCL(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX0,
                                  int64_t srcY0, int64_t srcX1, int64_t srcY1) {
  OCLRequireDevice();
  if (!source) PLThrow(kPLErrInvalid);
  PLImage& src = *source;
  if (srcX1 < srcX0 || srcY1 < srcY0) return;
  OCLRunOverImage(*this, "OCLImageCompositePreMult", [&](OCLKernelArgs& args) {
    args.Image(OCLInputImage(src, false))
        .Int(dstX)
        .Int(dstY)
        .Int(srcX0)
        .Int(srcY0)
        .Int(srcX1 - srcX0 + 1)
        .Int(srcY1 - srcY0 + 1)
        .Int(src.width)
        .Int(src.height)
        .Int(src.bottomUp)
        .Int(width)
        .Int(height)
        .Int(bottomUp);
  });
}

void PLImage::ImageRectCopyOCL(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX,
                               int64_t srcY, int64_t rectWidth, int64_t rectHeight) {
  RectCopyOCL(dstX, dstY, source, srcX, srcY, rectWidth, rectHeight);
}

void PLImage::RectCopyOCL(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX, int64_t srcY,
                          int64_t rectWidth, int64_t rectHeight) {
  if (!source) PLThrow(kPLErrInvalid);
  const float ratio = PLNominalMax(source->pixelType) / PLNominalMax(pixelType);
  RectCopyKernel(*this, dstX, dstY, *source, srcX, srcY, rectWidth, rectHeight, ratio);
}

void PLImage::RectCopyConvertOCL(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX,
                                 int64_t srcY, int64_t rectWidth, int64_t rectHeight) {
  if (!source) PLThrow(kPLErrInvalid);
  RectCopyKernel(*this, dstX, dstY, *source, srcX, srcY, rectWidth, rectHeight,
                 ConvertRatio(*this, *source));
}

void PLImage::CopyCHannelIntoCHannelOCL(int32_t dstChannel, PLImage* source, int32_t srcChannel) {
  OCLRequireDevice();
  if (!source) PLThrow(kPLErrInvalid);
  PLImage& src = *source;
  // The destination's other channels survive: its present content is uploaded.
  OCLRunOverImage(*this, "OCLCopyChannelIntoChannel", [&](OCLKernelArgs& args) {
    args.Int(bottomUp)
        .Int(dstChannel)
        .Image(OCLInputImage(src, false))
        .Int(src.bottomUp)
        .Int(srcChannel)
        .Int(height)
        .Float(ConvertRatio(*this, src));
  });
}

void PLImage::ScaleFloatOCL(float factor) {
  OCLRunOverImage(*this, "OCLImageScaleFloat", [&](OCLKernelArgs& args) { args.Float(factor); });
}

void PLImage::ZeroImageOCL() {
  ComputeDevice& device = OCLRequireDevice();
  if (OCLNoPixels(*this)) return;
  cl_mem image = OCLTargetImage(*this);
  OCLKernelArgs().Image(image).Run(device, "OCLImageZeroImage", width, height);
}

void PLImage::Invert1ChannelOCL() {
  OCLRunOverImage(*this, "OCLImageInvert1Channel",
                  [&](OCLKernelArgs& args) { args.Int(bottomUp).Int(height); });
}

void PLImage::NonPreMultToPreMultOCL() {
  OCLRunOverImage(*this, "OCLImageNonPreMultToPreMult", [](OCLKernelArgs&) {});
}

void PLImage::PreMultToNonPreMultOCL() {
  OCLRunOverImage(*this, "OCLImagePreMultToNonPreMult", [](OCLKernelArgs&) {});
}

// ---- pixel and alpha operations -----------------------------------------------------------------

void PLImageClamp01OCL(PLImage* image) {
  if (!image) PLThrow(kPLErrInvalid);
  OCLRunOverImage(*image, "OCLImageClamp01", [](OCLKernelArgs&) {});
}

void PLImageClearColorOCL(PLImage* image, float c0, float c1, float c2, float c3) {
  ComputeDevice& device = OCLRequireDevice();
  if (!image) PLThrow(kPLErrInvalid);
  if (OCLNoPixels(*image)) return;
  cl_mem target = OCLTargetImage(*image);
  OCLKernelArgs().Image(target).Float(c0).Float(c1).Float(c2).Float(c3).Run(
      device, "OCLImageClearColor", image->width, image->height);
}

void PLImageClearChannelOCL(PLImage* image, int32_t channel, float value) {
  if (!image) PLThrow(kPLErrInvalid);
  // The kernel's output becomes the image's content, so the CPU copy is stale afterwards (kept
  // current, a later read-back would be skipped and the cleared channel lost).
  OCLRunOverImage(*image, "OCLImageClearChannel",
                  [&](OCLKernelArgs& args) { args.Int(channel).Float(value); });
}

void PLScaleChannelOCL(PLImage* image, int32_t channel, float factor) {
  if (!image) PLThrow(kPLErrInvalid);
  const int32_t clamp =
      (image->pixelType == kPLPixelFloat || image->pixelType == kPLPixelHalf || channel == 3) ? 0
                                                                                              : 1;
  OCLRunOverImage(*image, "OCLPLScaleChannel",
                  [&](OCLKernelArgs& args) { args.Int(channel).Float(factor).Int(clamp); });
}

void PLConvertNonPreMultToPreMultScaleOCL(PLImage* destination, PLImage* source, float scale) {
  ComputeDevice& device = OCLRequireDevice();
  if (!destination) PLThrow(kPLErrInvalid);
  PLImage& dst = *destination;
  if (OCLNoPixels(dst)) return;
  // colour x alpha / (maximum x scale), with the kernel's values normalised to the type's range.
  const float full = PLNominalMax(dst.pixelType);
  const float factor = static_cast<float>(1.0 / static_cast<double>(dst.maxValue * scale / full));
  const char* kernel = "OCLImagePLConvertNonPreMultToPreMultScale";
  if (!source || source == destination) {
    OCLRunOverImage(dst, kernel, [&](OCLKernelArgs& args) { args.Float(factor); });
    return;
  }
  OCLReleasingOutputs({&dst}, [&] {
    cl_mem output = OCLTargetImage(dst);
    cl_mem input = OCLInputImage(*source, false);
    OCLKernelArgs().Sampler(device, 0).Image(output).Image(input).Float(factor).Run(
        device, kernel, dst.width, dst.height);
  });
}

bool PLAlphaIsFullOffOCL(PLImage* image) {
  if (!image) PLThrow(kPLErrInvalid);
  return AlphaTestKernel(*image, "OCLPLAlphaIsFullOff", 1);
}

bool PLAlphaIsNotFullOnOCL(PLImage* image) {
  if (!image) PLThrow(kPLErrInvalid);
  return AlphaTestKernel(*image, "OCLAlphaIsNotFullOn", 0);
}

// ---- channel copy without scaling ---------------------------------------------------------------

void PLImage::CopyCHannelIntoCHannelUnscaledOCL(int32_t dstChannel, PLImage* source,
                                                int32_t srcChannel) {
  if (!source) PLThrow(kPLErrInvalid);
  PLImage& src = *source;
  ComputeDevice& device = OCLRequireDevice();
  if (OCLNoPixels(*this)) return;
  // The kernel sees 8-bit and 16-bit values normalised to 0..1: the ratio of the full values
  // keeps the numbers as they are.
  const float ratio = PLNominalMax(src.pixelType) / PLNominalMax(pixelType);
  OCLRunIntoOutput(*this, [&] {
    // One-channel images go to the kernel as pooled buffers of their pixels.
    cl_mem output, destination;
    if (channels == 1) {
      const OCLBufferPair buffers = OCLImageBuffers(device, *this);
      destination = buffers.current;
      output = buffers.output;
    } else {
      output = OCLOutputImage(*this);
      destination = OCLInputImage(*this, true);
    }
    std::optional<OCLPixelBuffer> sourceBuffer;
    if (src.channels == 1) sourceBuffer.emplace(device, src);
    cl_mem sourceMem = sourceBuffer ? sourceBuffer->Buffer() : OCLInputImage(src, false);
    OCLKernelArgs()
        .Sampler(device, 0)
        .Handle(output)
        .Handle(destination)
        .Int(bottomUp)
        .Int(dstChannel)
        .Handle(sourceMem)
        .Int(src.bottomUp)
        .Int(srcChannel)
        .Int(height)
        .Float(ratio)
        .Run(device, "OCLCopyChannelIntoChannel", width, height);
  });
}

void PLMultiChanClampOCL(PLImage* destination, PLImage* source, float low, float high) {
  OCLRunFromSource(plpix::Need(destination), plpix::Need(source), "OCLPLMultiChanClamp",
                   [&](OCLKernelArgs& args) { args.Float(low).Float(high); });
}
