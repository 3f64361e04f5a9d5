// The OpenCL path of the inverse warp. The shared rules of the OpenCL variants (device, images,
// launches) are in image/OpenCL/OCLLaunch.h; the kernels compute what the CPU path computes.
#include "image/OpenCL/OCLLaunch.h"
#include "image/pixels/PixelRows.h"
#include "warp/inverse/InverseWarp.h"
#include "warp/inverse/InverseWarpInternal.h"

using plpix::Need;

// Runs the inverse warp on an OpenCL device. The entry checks the images, sends some cases down
// other routes, then RunInvWarpKernel binds images and scale factors and launches one of nine
// kernels, chosen by coverage, mip-map, edge rule and 360-degree wrap. CalcDArrayOCL fills a level
// image from the flow with a kernel of its own. Kernel arguments are positional, so the order of
// the builder calls is part of the contract with each kernel. Warp and level images whose row
// orientations differ go to the CPU routines instead.
int32_t ImageInvWarpOCL(PLImage* destination, PLImage* source, PLImage* flow, float amount,
                        bool holdEdges, PLImage* coverage, int32_t interpolation, bool wrap360) {
  using namespace invwarp;
  // InputsFit must come first: the short circuit keeps *destination from being formed for
  // CoverageFits until the inputs have passed.
  if (!InputsFit(destination, source, flow, true) || !CoverageFits(coverage, *destination))
    return Refuse();
  const int32_t bottomUp = destination->bottomUp;
  // The kernel receives a single bottomUp flag, the destination's, so it cannot describe images of
  // mixed orientation.
  if (source->bottomUp != bottomUp || flow->bottomUp != bottomUp ||
      (coverage && coverage->bottomUp != bottomUp))
    return ImageInvWarpCPU(destination, source, flow, amount, holdEdges, coverage, interpolation,
                           wrap360);
  if (NearZero(amount, *source, *flow)) {
    CopyThrough(*destination, *source, coverage);
    return 1;
  }
  // The kernel does not write the coverage under these two rules, so it is filled here;
  // RunInvWarpKernel tests the same condition when it picks its targets.
  if (coverage && (holdEdges || wrap360)) ImageClearCoverageToFull(coverage);
  // mip owns the map and the level image, and the launch borrows raw pointers to them, so it has
  // to stay in scope until the kernel call returns.
  MipSetUp mip(*source, *flow, amount, interpolation);
  RunInvWarpKernel(destination, source, mip.mipMap.get(), mip.level.get(), flow, amount, holdEdges,
                   wrap360, coverage);
  return 1;
}

namespace {

// Kernel names by 4 × (coverage given) + 2 × (mip-map given) + (hold edges on).
const char* const kWarpKernels[8] = {
    "OCLImageInvWarp_NoCov_Bilinear_NoHoldEdges",
    "OCLImageInvWarp_NoCov_Bilinear_HoldEdges",
    "OCLImageInvWarp_NoCov_MipMapSample_NoHoldEdges",
    "OCLImageInvWarp_NoCov_MipMapSample_HoldEdges",
    "OCLImageInvWarp_Cov_Bilinear_NoHoldEdges",
    "OCLImageInvWarp_Cov_Bilinear_HoldEdges",
    "OCLImageInvWarp_Cov_MipMapSample_NoHoldEdges",
    "OCLImageInvWarp_Cov_MipMapSample_HoldEdges",
};
const char* const kWarpKernel360 = "OCLImageInvWarp_NoCov_Bilinear360";

} // namespace

void RunInvWarpKernel(PLImage* destination, PLImage* source, PLMipMap* mipMap, PLImage* level,
                      PLImage* flow, float amount, bool holdEdges, bool wrap360,
                      PLImage* coverage) {
  PLImage& dst = Need(destination);
  PLImage& src = Need(source);
  PLImage& f = Need(flow);
  // There is one 360-degree kernel and it samples without a mip-map, so the combination is
  // rejected before any device work.
  if (wrap360 && mipMap) PLThrow(kPLErrInvalid);
  ComputeDevice& device = OCLRequireDevice();
  if (mipMap && !level) PLThrow(kPLErrInvalid);

  cl_mem dstCL = OCLTargetImage(dst);
  cl_mem srcCL = OCLInputImage(src, false);
  cl_mem flowCL = OCLInputImage(f, false);
  cl_mem levelCL = level ? OCLInputImage(*level, false) : nullptr;
  cl_mem levels[12] = {};
  int32_t levelCount = 0;
  // Called on the class, not through the pointer, because mipMap may be null here.
  PLMipMap::getCLLevels(mipMap, levels, &levelCount);
  // A coverage is written by the kernel only where the edge rule can leave it short of full.
  PLImage* covered = coverage && !holdEdges && !wrap360 ? coverage : nullptr;
  cl_mem coverageCL = covered ? OCLTargetImage(*covered) : nullptr;

  // Flow pixels per destination pixel, last index onto last index: a flow 101 wide under a
  // destination 201 wide gives 100 / 200 = 0.5, and amount / rx then doubles the flow vectors into
  // destination pixels.
  const float rx = static_cast<float>(f.width - 1) / static_cast<float>(dst.width - 1);
  const float ry = static_cast<float>(f.height - 1) / static_cast<float>(dst.height - 1);
  OCLKernelArgs args;
  // The 360-degree kernel takes an extra sampler in front, which shifts every later argument by
  // one.
  if (wrap360) args.Sampler(device, 0);
  args.Sampler(device, 1)
      .Image(dstCL)
      .Int(dst.width)
      .Int(dst.height)
      .Int(dst.bottomUp)
      .Image(srcCL)
      .Image(flowCL)
      .Int(f.width)
      .Int(f.height);
  if (covered) args.Image(coverageCL);
  args.Float(amount).Float(rx).Float(ry).Float(amount / rx).Float(amount / ry);
  if (mipMap) {
    args.Float(static_cast<float>(levelCount)).Image(levelCL);
    // All twelve slots are bound whatever the map's depth, so the argument count stays fixed;
    // levelCount tells the kernel how many count.
    for (cl_mem l : levels) args.Image(l);
  }
  // Must follow the order of kWarpKernels: a mip-map with held edges and no coverage gives 0 + 2 +
  // 1 = 3. With wrap360 the index is ignored.
  const int32_t index = (coverage ? 4 : 0) + (mipMap ? 2 : 0) + (holdEdges ? 1 : 0);
  args.Run(device, wrap360 ? kWarpKernel360 : kWarpKernels[index], dst.width, dst.height);
}

void CalcDArrayOCL(PLMipMap* mipMap, PLImage* flow, PLImage* level, float amount, float bias) {
  if (!mipMap) PLThrow(kPLErrInvalid);
  PLImage& f = Need(flow);
  PLImage& out = Need(level);
  // As in the warp, one orientation flag serves both images, so a mixed pair is computed on the
  // CPU.
  if (out.bottomUp != f.bottomUp) {
    CalcDArrayCPU(mipMap, flow, level, amount, bias);
    return;
  }
  mipMap->ThrowIfFailed();
  ComputeDevice& device = OCLRequireDevice();
  cl_mem flowCL = OCLInputImage(f, false);
  cl_mem levelCL = OCLTargetImage(out);
  // The ratios below are taken against the mip-map's size, while the launch covers the level
  // image's size.
  const int32_t w = mipMap->width, h = mipMap->height;
  OCLKernelArgs()
      .Sampler(device, 1)
      .Image(flowCL)
      .Image(levelCL)
      .Float(static_cast<float>(f.width - 1) / static_cast<float>(w - 1))
      .Float(static_cast<float>(f.height - 1) / static_cast<float>(h - 1))
      .Int(f.width)
      .Int(f.height)
      .Int(w)
      .Int(h)
      .Float(static_cast<float>(mipMap->levelCount - 1))
      .Float(bias)
      .Int(out.bottomUp)
      .Run(device, "OCLCalcDArray", out.width, out.height);
}

void ImageClearCoverageToFullOCL(PLImage* coverage) {
  PLImage& c = Need(coverage);
  ComputeDevice& device = OCLRequireDevice();
  cl_mem image = OCLInputImage(c, true);
  OCLKernelArgs().Image(image).Run(device, "OCLImageClearCoverageToFull", c.width, c.height);
}
