// OpenCL variant of the resize. The shared rules are in image/OpenCL/OCLLaunch.h.
#include <memory>
#include <vector>

#include "image/OpenCL/OCLLaunch.h"
#include "image/filtering/Resize.h"
#include "image/pixels/ImageCopy.h"

namespace {

constexpr int64_t kTableWidth = 1024;

// The taps of every output position along one axis, as the resize kernels read them: per
// position a header pixel (first, last, offset of its weights, 0) in a four-channel float image,
// and the weights, len per position, in a one-channel float image; both 1024 values wide, entry i
// at column i mod 1024 of row i / 1024.
struct AxisTables {
  std::unique_ptr<PLImage> headers;
  std::unique_ptr<PLImage> weights;
};

float* TableEntry(PLImage& table, int64_t i) {
  return reinterpret_cast<float*>(table.PixelAddress(i % kTableWidth, i / kTableWidth));
}

AxisTables BuildAxisTables(int32_t n, int32_t d, int32_t kind, float blur) {
  const float ratio = static_cast<float>(d) / static_cast<float>(n);
  const float inverse = 1.0f / ratio;
  const float filterScale = (inverse > 1.0f ? inverse : 1.0f) * blur;
  std::unique_ptr<FilterContribution> record(new FilterContribution());
  // The window at a centre clear of the left edge gives the number of taps per position.
  const float q = static_cast<float>(n) / static_cast<float>(d);
  const float probe =
      d <= n ? (static_cast<float>(static_cast<int32_t>(q)) + 1.5f) * q : FilterSupport(kind);
  ComputeContributions(probe, n, filterScale, kind, *record);
  int64_t len = record->window > 0 ? record->window : 1;

  std::vector<int32_t> first(static_cast<size_t>(d)), count(static_cast<size_t>(d));
  std::vector<float> taps;
  for (int32_t j = 0; j < d; ++j) {
    ComputeContributions((static_cast<float>(j) + 0.5f) / ratio, n, filterScale, kind, *record);
    first[j] = record->first;
    count[j] = record->last - record->first;
    // The window's width moves with the fraction of the centre: a position with more taps
    // than the probe widens every position's share, so that no tap is dropped.
    if (count[j] > len) len = count[j];
    taps.insert(taps.end(), record->weights, record->weights + count[j]);
  }

  AxisTables t;
  t.headers.reset(new PLImage(kTableWidth, d / kTableWidth + 1, 4, kPLPixelFloat, 0));
  const int64_t weightCount = static_cast<int64_t>(d) * len;
  t.weights.reset(new PLImage(kTableWidth, weightCount / kTableWidth + 1, 1, kPLPixelFloat, 0));
  t.weights->ZeroImageCPU();
  size_t next = 0;
  for (int32_t j = 0; j < d; ++j) {
    const int64_t offset = static_cast<int64_t>(j) * len;
    float* h = TableEntry(*t.headers, j);
    h[0] = static_cast<float>(first[j]);
    h[1] = static_cast<float>(first[j] + count[j]);
    h[2] = static_cast<float>(offset);
    h[3] = 0.0f;
    for (int32_t k = 0; k < count[j]; ++k) *TableEntry(*t.weights, offset + k) = taps[next++];
  }
  return t;
}

bool ResizableLayout(const PLImage& image) {
  return image.channels >= 1 && image.channels <= 4 && image.pixelType >= kPLPixel8 &&
         image.pixelType <= kPLPixelFloat && image.width <= INT32_MAX && image.height <= INT32_MAX;
}

} // namespace

int32_t PLResizeOCL(PLImage& source, PLImage& destination, int32_t kind, float blur,
                    bool clearFirst) {
  std::unique_ptr<PLImage> spare;
  PLImage* sourceSecond = nullptr;
  PLImage* destinationSecond = nullptr;
  try {
    ComputeDevice& device = OCLRequireDevice();
    if (kind == kPLFilterNarrowGaussianBlur1) {
      kind = kPLFilterNarrowGaussian;
      blur = 1.0f;
    }
    if (destination.height <= 0) return 0;
    if (clearFirst) {
      if (int32_t r = destination.ZeroImage()) return r;
    }
    if (OCLNoPixels(source) || destination.width <= 0) return kPLErrIncompatible;
    if (!ResizableLayout(source) || !ResizableLayout(destination) ||
        !(blur > 0.0f && blur <= 3.4028235e38f))
      return kPLErrInvalid;
    const int32_t sw = static_cast<int32_t>(source.width);
    const int32_t sh = static_cast<int32_t>(source.height);
    const int32_t dw = static_cast<int32_t>(destination.width);
    const int32_t dh = static_cast<int32_t>(destination.height);

    AxisTables columns = BuildAxisTables(sw, dw, kind, blur);
    AxisTables rows = BuildAxisTables(sh, dh, kind, blur);
    cl_mem columnHeaders = OCLInputImage(*columns.headers, false);
    cl_mem columnWeights = OCLInputImage(*columns.weights, false);
    cl_mem rowHeaders = OCLInputImage(*rows.headers, false);
    cl_mem rowWeights = OCLInputImage(*rows.weights, false);

    // The horizontal pass writes dw x sh pixels: into the source's second image when the width
    // shrinks, else into the destination's when that is at least as high as the source. A wider
    // and lower destination fits neither, and gets an image of its own.
    cl_mem intermediate;
    if (dw <= sw) {
      sourceSecond = &source;
      intermediate = OCLOutputImage(source);
    } else if (dh >= sh) {
      destinationSecond = &destination;
      intermediate = OCLOutputImage(destination);
    } else {
      spare.reset(
          new PLImage(dw, sh, destination.channels, destination.pixelType, destination.bottomUp));
      intermediate = OCLTargetImage(*spare);
    }
    cl_mem sourceImage = OCLInputImage(source, false);
    OCLKernelArgs()
        .Sampler(device, 0)
        .Image(sourceImage)
        .Image(intermediate)
        .Image(columnHeaders)
        .Image(columnWeights)
        .Run(device, "resizeCLImageHImageKernels", dw, sh);
    cl_mem destinationImage = OCLTargetImage(destination);
    OCLKernelArgs()
        .Sampler(device, 0)
        .Image(intermediate)
        .Image(destinationImage)
        .Image(rowHeaders)
        .Image(rowWeights)
        .Run(device, "resizeCLImageVImageKernels", dw, dh);
    if (sourceSecond) source.ReleaseCLOutImage();
    if (destinationSecond) destination.ReleaseCLOutImage();
    return 0;
  } catch (PLErr e) {
    try {
      if (sourceSecond) source.ReleaseCLOutImage();
      if (destinationSecond) destination.ReleaseCLOutImage();
    } catch (PLErr) {
      // The first failure is the one reported.
    }
    return e;
  }
}

int32_t PLResizeOCLAcrossOrientations(PLImage& source, PLImage& destination, int32_t kind,
                                      float blur) {
  try {
    // The temporary takes the smaller of the two sizes, in the other image's orientation.
    if (source.width * source.height < destination.width * destination.height) {
      std::unique_ptr<PLImage> copy(new PLImage(source.width, source.height, source.channels,
                                                source.pixelType, destination.bottomUp));
      if (int32_t r = PLCopyImage(copy.get(), &source)) return r;
      return PLResizeOCL(*copy, destination, kind, blur, true);
    }
    std::unique_ptr<PLImage> resized(new PLImage(destination.width, destination.height,
                                                 destination.channels, destination.pixelType,
                                                 source.bottomUp));
    if (int32_t r = PLResizeOCL(source, *resized, kind, blur, true)) return r;
    return PLCopyImage(&destination, resized.get());
  } catch (PLErr e) {
    return e;
  }
}
