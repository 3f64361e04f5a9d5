// OpenCL variants of the one-channel images derived from colour (ChannelImages.h). The shared
// rules (device, images, argument order, output images) are in OCLLaunch.h.
#include <memory>

#include "image/OpenCL/OCLLaunch.h"
#include "image/core/PLImage.h"
#include "image/pixels/ChannelImages.h"
#include "image/pixels/PixelRows.h"

using plpix::Need;

void MakeFloatFromLuminanceOCL(PLImage* destination, PLImage* source, float factor) {
  // The kernel is told the source's channel count as an argument, where the maximum variant below
  // picks a separate kernel per count.
  const int32_t channels = Need(source).channels;
  OCLRunFromSource(Need(destination), Need(source), "OCLImageMakeFloatFromLuminace",
                   [&](OCLKernelArgs& args) { args.Int(channels).Float(factor); });
}

void MakeFloatFromMaxRGBOCL(PLImage* destination, PLImage* source, float factor) {
  const int32_t channels = Need(source).channels;
  // Refused before any device work, because the choice of kernel below knows just 3 and 4
  // channels: anything but 3 would otherwise run the four-channel one.
  if (channels != 3 && channels != 4) PLThrow(kPLErrInvalid);
  OCLRunFromSource(Need(destination), Need(source),
                   channels == 3 ? "OCLImageMakeFloatFromMaxRGB" : "OCLImageMakeFloatFromMaxRGBX",
                   [&](OCLKernelArgs& args) { args.Float(factor); });
}

void MakeFloatFromSingleChanOCL(PLImage* destination, PLImage* source, float scale,
                                int32_t channel) {
  OCLRunFromSource(Need(destination), Need(source), "OCLImageMakeFloatFromSingleChan",
                   [&](OCLKernelArgs& args) { args.Float(scale).Int(channel); });
}

float PLMaskComputeAverageOCL(PLImage* image) {
  PLImage& im = Need(image);
  ComputeDevice& device = OCLRequireDevice();
  // A negative value marks an image without pixels, so a caller must test for it before using the
  // result as a mean.
  if (OCLNoPixels(im)) return -3.0f;
  // One mean per row into a one-row image, then the mean of those into a single pixel.
  std::unique_ptr<PLImage> rowMeans(new PLImage(im.height, 1, 1, kPLPixelFloat, 0));
  std::unique_ptr<PLImage> result(new PLImage(1, 1, 1, kPLPixelFloat, 0));
  // This handle is the output of the first pass and the input of the second, so the row means stay
  // on the device in between and rowMeans has to live until both have run.
  cl_mem means = OCLTargetImage(*rowMeans);
  cl_mem input = OCLInputImage(im, false);
  // One work item per row. Rows are equally wide, so the mean of their means is the mean of the
  // image: rows (0, 1) and (1, 1) give 0.5 and 1, then 0.75, which is 3 / 4.
  OCLKernelArgs().Sampler(device, 0).Image(means).Image(input).Int(im.width).Int(im.height).Run1D(
      device, "OCLImagePLMaskComputeAverageRows", im.height);
  cl_mem single = OCLTargetImage(*result);
  OCLKernelArgs().Sampler(device, 0).Image(single).Image(means).Int(im.width).Int(im.height).Run1D(
      device, "OCLImagePLMaskComputeAverageAll", 1);
  // The second pass wrote its pixel on the device; it has to be brought to the CPU before the read
  // below.
  result->MoveToCPU(true);
  return *reinterpret_cast<const float*>(result->RawPixelAddress(0, 0));
}

// Both row orders go to the kernel because the two images may be stored in opposite directions,
// while the size comes from the destination alone.
void PLMaskFloatMakeGradientMagOCL(PLImage* destination, PLImage* copy) {
  PLImage& dst = Need(destination);
  PLImage& src = Need(copy);
  ComputeDevice& device = OCLRequireDevice();
  if (OCLNoPixels(dst)) return;
  cl_mem target = OCLTargetImage(dst);
  cl_mem input = OCLInputImage(src, false);
  OCLKernelArgs()
      .Sampler(device, 0)
      .Image(target)
      .Int(dst.bottomUp)
      .Image(input)
      .Int(dst.width)
      .Int(dst.height)
      .Int(src.bottomUp)
      .Run(device, "OCLImagePLMaskFloatMakeGradientMag", dst.width, dst.height);
}
