// OpenCL forms of the flow's steps. The shared rules of the OpenCL variants (device, images,
// argument order, output images) are in image/OpenCL/OCLLaunch.h; the dispatch points that choose
// these forms are in FlowDispatch.h. Samplers: "sampler 1" is the device's first, "sampler 2" its
// second; the forms for lat-long images (kPLEdgeLatLong) take the first.
#include "FlowImages.h"
#include "FlowOps.h"
#include "VectorAdjust.h"
#include "image/OpenCL/OCLLaunch.h"
#include "image/core/Progress.h"
#include "image/filtering/GaussianBlur.h"
#include "image/pixels/PixelRows.h"

using plpix::NeedFloat;
using flowimg::RequireSameSize;

namespace {
// Zero-based indices behind the one-based names used above. The bounded forms of the band-pass
// filter, the mismatch terms and the upsampling take the second sampler. The vector adjustment
// passes bind both, in this order.
constexpr int32_t kSampler1 = 0;
constexpr int32_t kSampler2 = 1;
} // namespace

// ---- grey levels ----------------------------------------------------------------------------

void PLImageCopy1FloatFromChansOCL(PLImage* dst, PLImage* src, bool lumaInput, bool addAlpha) {
  (void)lumaInput; // the dispatch point sends luma input to the CPU form
  NeedFloat(dst, 1);
  if (!src) PLThrow(kPLErrInvalid);
  RequireSameSize(dst, src);
  // The channel count alone picks the kernel; the pixel type goes along as an argument, so one
  // kernel serves the different sample types of a layout. A count with no entry, such as two,
  // leaves the name null and is refused below.
  const char* kernel = src->channels == 4   ? "OCLImageCopy1FloatFrom4Chans"
                       : src->channels == 3 ? "OCLImageCopy1FloatFrom3Chans"
                       : src->channels == 1 ? "OCLImageCopy1FloatFrom1Chans"
                                            : nullptr;
  if (!kernel) {
    // Without a device that is the answer, before the channel count.
    OCLRequireDevice();
    PLThrow(kPLErrInvalid);
  }
  OCLRunIntoTarget(*dst, kSampler1, kernel, [&](OCLKernelArgs& args) {
    // Height goes before width here, while the gradient and term kernels below take width first.
    // Both are plain integers, so swapping them would still compile.
    args.Image(OCLInputImage(*src, false)).Int(dst->height).Int(dst->width).Int(src->pixelType);
    // Only the four-channel kernel is given the alpha flag; OpenCL rejects an argument index that
    // a kernel does not declare.
    if (src->channels == 4) args.Int(addAlpha ? 1 : 0);
  });
}

// Counterpart of PLImageClampCoverageCPU, which turns values below 0.95 into 0 and the others into
// 1. The threshold is not passed, so changing it in the CPU form does not change it here.
void PLImageClampCoverageOCL(PLImage* image) {
  NeedFloat(image, 1);
  OCLRunOverImage(*image, "OCLImageClampCoverage",
                  [&](OCLKernelArgs& args) { args.Int(image->bottomUp).Int(image->height); });
}

// Splits level into bands with a separable filter in two launches, one along the rows and one down
// the columns. Afterwards scratch holds the low-pass and level holds its old values minus that
// low-pass, as after the CPU form.
void PLSubSampleFilterAndDecrementOCL(PLImage* scratch, PLImage* level, int32_t edgeMode) {
  NeedFloat(scratch, 1);
  NeedFloat(level, 1);
  RequireSameSize(scratch, level);
  if (scratch == level) PLThrow(kPLErrInvalid);
  // Asked for before the edge mode is looked at, so the device is required even for the modes
  // handed to the CPU form.
  ComputeDevice& device = OCLRequireDevice();
  // Only the plain and the lat-long filters have kernels; the CPU form serves or refuses others.
  if (edgeMode != kPLEdgeBounded && edgeMode != kPLEdgeLatLong) {
    // Calls the CPU form directly: PLSubSampleFilterAndDecrement could choose this OpenCL form
    // again and recurse.
    PLSubSampleFilterAndDecrementCPU(scratch, level, edgeMode);
    return;
  }
  if (OCLNoPixels(*level)) return;
  const bool wrap = edgeMode == kPLEdgeLatLong;
  const int32_t sampler = wrap ? kSampler1 : kSampler2;
  OCLReleasingOutputs({scratch, level}, [&] {
    // Fetched once and read by both launches. The second one subtracts the low-pass from these
    // unfiltered values, so they must stay intact until the swap.
    cl_mem levelImage = OCLInputImage(*level, true);
    cl_mem scratchOutput = OCLOutputImage(*scratch);
    // Horizontal pass: reads level and writes the half-filtered rows to the scratch's output
    // image. It takes the width, the extent it filters along; the vertical pass takes the height.
    OCLKernelArgs()
        .Sampler(device, sampler)
        .Image(levelImage)
        .Image(scratchOutput)
        .Int(level->width)
        .Run(device, wrap ? "subSampleFilterHCLImage360" : "subSampleFilterHCLImage", level->width,
             level->height);
    // The vertical pass leaves the low-pass in the scratch and the level minus it in the
    // level's second image, which becomes the level.
    cl_mem scratchImage = OCLTargetImage(*scratch);
    cl_mem levelOutput = OCLOutputImage(*level);
    // The half-filtered rows are read from one scratch image while the finished low-pass is
    // written to the other, because a kernel cannot portably read and write the same image.
    OCLKernelArgs()
        .Sampler(device, sampler)
        .Image(scratchOutput)
        .Image(scratchImage)
        .Image(levelImage)
        .Image(levelOutput)
        .Int(level->height)
        .Run(device,
             wrap ? "subSampleFilterVCLImageAndDecrement360"
                  : "subSampleFilterVCLImageAndDecrement",
             level->width, level->height);
    // Only level needs the swap, since the low-pass already went to the scratch's target image. An
    // exception from either launch leaves before this point, with the unfiltered image still
    // current in level.
    level->SwapCLImages();
  });
}

void PLImageEnhanceGammaOCL(PLImage* image, float gamma) {
  NeedFloat(image, 1);
  // The kernel gets the exponent, not gamma. In the CPU form a gamma of 2 gives the exponent 0.5,
  // so grey 63.75, a quarter of 255, becomes 127.5.
  const float inverse = 1.0f / gamma;
  OCLRunOverImage(*image, "OCLImageEnhanceGamma",
                  [&](OCLKernelArgs& args) { args.Float(inverse); });
}

// Blurs image in place, takes the gradients of the blurred grey into work, then mixes their
// strength into image, so the former contents of both are lost. There is no edge mask parameter
// because PLImageEnhanceEdges offers this form only for calls without one.
void PLImageEnhanceEdgesOCL(PLImage* image, PLImage* work, int32_t edgeMode) {
  NeedFloat(image, 1);
  NeedFloat(work, 2);
  RequireSameSize(image, work);
  OCLRequireDevice();
  if (OCLNoPixels(*image)) return;
  // The blur and the gradients go through their own dispatchers.
  PLBlurWithEdgeMode(image, 2.0f, kBlurBoth, edgeMode);
  PLImageCalcGrad(work, image, edgeMode);
  OCLRunOverImage(*image, "OCLImageEnhanceEdges", [&](OCLKernelArgs& args) {
    // 0.05 is the 1/20 by which the CPU form scales the gradient length before capping it at 1.
    // There a gradient of (6, 8) has length 10 and strength 0.5, so grey 100 becomes (127.5 + 100)
    // / 2 = 113.75.
    args.Image(OCLInputImage(*work, false)).Int(image->height).Int(image->width).Float(0.05f);
  });
}

// ---- gradients, structure and mismatch terms ------------------------------------------------

void PLImageCalcGradOCL(PLImage* grad, PLImage* grey, int32_t edgeMode) {
  NeedFloat(grad, 2);
  NeedFloat(grey, 1);
  RequireSameSize(grad, grey);
  // Edge modes other than lat-long all get the plain kernel; none is refused here.
  OCLRunIntoTarget(*grad, kSampler1,
                   edgeMode == kPLEdgeLatLong ? "OCLImageCalcGrad360" : "OCLImageCalcGrad",
                   [&](OCLKernelArgs& args) {
                     args.Image(OCLInputImage(*grey, false))
                         .Int(grey->width)
                         .Int(grey->height)
                         .Int(grey->bottomUp);
                   });
}

void PLImageCalcAOCL(PLImage* aTerms, PLImage* grad) {
  NeedFloat(aTerms, 3);
  NeedFloat(grad, 2);
  RequireSameSize(aTerms, grad);
  OCLRunIntoTarget(*aTerms, kSampler1, "OCLImageCalcA", [&](OCLKernelArgs& args) {
    args.Image(OCLInputImage(*grad, false)).Int(grad->width).Int(grad->height).Int(grad->bottomUp);
  });
}

// Does the work of PLImageCalcGradOCL and PLImageCalcAOCL in one launch, without reading the
// gradients back in for a second one.
void PLImageCalcGradAndAOCL(PLImage* grad, PLImage* aTerms, PLImage* grey, int32_t edgeMode) {
  NeedFloat(grad, 2);
  NeedFloat(aTerms, 3);
  NeedFloat(grey, 1);
  RequireSameSize(grad, grey);
  RequireSameSize(aTerms, grey);
  OCLRunIntoTarget(*grad, kSampler1,
                   edgeMode == kPLEdgeLatLong ? "OCLImageCalcGradAndA360" : "OCLImageCalcGradAndA",
                   [&](OCLKernelArgs& args) {
                     // The second output. The launch helper is given grad as its target, so the
                     // structure terms have to be bound here, ahead of the grey input.
                     args.Image(OCLTargetImage(*aTerms))
                         .Image(OCLInputImage(*grey, false))
                         .Int(grey->width)
                         .Int(grey->height)
                         .Int(grey->bottomUp);
                   });
}

void PLImageUserCAdjustOCL(PLImage* grad, PLImage* mask) {
  NeedFloat(grad, 2);
  NeedFloat(mask, 1);
  RequireSameSize(grad, mask);
  OCLRunOverImage(*grad, "OCLImageUserCAdjust", [&](OCLKernelArgs& args) {
    // Both orientations are passed, along with the height, because only the sizes of the two
    // images are compared above.
    args.Int(grad->bottomUp)
        .Image(OCLInputImage(*mask, false))
        .Int(mask->bottomUp)
        .Int(grad->height);
  });
}

void PLImageCalcBOCL(PLImage* bTerms, PLImage* greyA, PLImage* greyB, PLImage* grad, PLImage* disp,
                     int32_t maskFlag, PLImage* maskB, PLImage* maskA, int32_t edgeMode) {
  flowimg::NeedMismatchImages(bTerms, greyA, greyB, grad, disp);
  // The flag decides, not the pointers: when it is zero the masks are neither checked nor bound
  // and may be null.
  if (maskFlag) {
    NeedFloat(maskA, 1);
    NeedFloat(maskB, 1);
    RequireSameSize(greyA, maskA);
    RequireSameSize(greyA, maskB);
  }
  // The output has the same two-float layout as these inputs, so the format checks would let an
  // alias through, and the kernel would then read terms it had just written.
  if (bTerms == disp || bTerms == grad) PLThrow(kPLErrInvalid);
  const bool wrap = edgeMode == kPLEdgeLatLong;
  const char* kernel = maskFlag ? (wrap ? "OCLImageCalcBUserC360" : "OCLImageCalcBUserC")
                                : (wrap ? "OCLImageCalcB360" : "OCLImageCalcB");
  OCLRunIntoTarget(*bTerms, wrap ? kSampler1 : kSampler2, kernel, [&](OCLKernelArgs& args) {
    args.Image(OCLInputImage(*greyA, false)).Image(OCLInputImage(*greyB, false));
    // Mask A is bound before mask B, the reverse of the parameter list. The pair sits between the
    // greys and the gradients, so the later arguments move up by two in the masked kernels.
    if (maskFlag) args.Image(OCLInputImage(*maskA, false)).Image(OCLInputImage(*maskB, false));
    args.Image(OCLInputImage(*grad, false))
        .Image(OCLInputImage(*disp, false))
        .Int(greyA->width)
        .Int(greyA->height)
        .Int(greyA->bottomUp);
  });
}

void PLImageCalcNewDispOCL(int32_t level, PLImage* disp, PLImage* aTerms, PLImage* bTerms) {
  (void)level;
  NeedFloat(disp, 2);
  NeedFloat(aTerms, 3);
  NeedFloat(bTerms, 2);
  RequireSameSize(disp, aTerms);
  RequireSameSize(disp, bTerms);
  // Updates the displacements in place. The mismatch terms were computed from the old
  // displacements, so they have to be computed again before another update.
  OCLRunOverImage(*disp, "OCLImageCalcNewDisp", [&](OCLKernelArgs& args) {
    args.Image(OCLInputImage(*aTerms, false))
        .Image(OCLInputImage(*bTerms, false))
        .Int(disp->width)
        .Int(disp->height)
        .Float(40.0f);
  });
}

// ---- upsampling and constraints ---------------------------------------------------------------

void PLReSampleAndScaleVectorsOCL(int32_t level, PLImage* fine, PLImage* coarse, int32_t edgeMode) {
  (void)level;
  NeedFloat(fine, 2);
  NeedFloat(coarse, 2);
  if (fine == coarse) PLThrow(kPLErrInvalid);
  OCLRequireDevice();
  // Other edge modes return without an error and leave fine as it was.
  if (edgeMode != kPLEdgeBounded && edgeMode != kPLEdgeLatLong) return;
  if (OCLNoPixels(*fine)) return;
  float sx, sy;
  if (edgeMode == kPLEdgeBounded) {
    // Corner-aligned: a coarse level needs two samples on each axis.
    if (coarse->width < 2 || coarse->height < 2) PLThrow(kPLErrInvalid);
    // The last samples of both levels coincide, so the ratio counts intervals: 9 fine and 5 coarse
    // columns give 8 / 4 = 2, and fine column 8 reads coarse column 4. A coarse width of 1 would
    // divide by zero.
    sx = static_cast<float>(fine->width - 1) / static_cast<float>(coarse->width - 1);
    sy = static_cast<float>(fine->height - 1) / static_cast<float>(coarse->height - 1);
  } else {
    if (coarse->width < 1 || coarse->height < 1) PLThrow(kPLErrInvalid);
    // A wrapping image has no last column to align, so the full sizes are compared: 8 fine and 4
    // coarse columns give 2.
    sx = static_cast<float>(fine->width) / static_cast<float>(coarse->width);
    sy = static_cast<float>(fine->height) / static_cast<float>(coarse->height);
  }
  // The scales enlarge the vectors and their reciprocals map fine positions to coarse ones. With
  // sx = 2, fine column 6 reads coarse column 3, and a coarse shift of 1.5 pixels becomes 3.
  const float rx = static_cast<float>(1.0 / static_cast<double>(sx));
  const float ry = static_cast<float>(1.0 / static_cast<double>(sy));
  const bool bounded = edgeMode == kPLEdgeBounded;
  OCLRunIntoTarget(*fine, bounded ? kSampler2 : kSampler1,
                   bounded ? "reSampleAndScaleCLImage2" : "reSampleAndScale360Image2",
                   [&](OCLKernelArgs& args) {
                     // The lat-long kernel takes each image's size and orientation after it.
                     if (!bounded) args.Int(fine->width).Int(fine->height).Int(fine->bottomUp);
                     args.Image(OCLInputImage(*coarse, false));
                     if (!bounded)
                       args.Int(coarse->width).Int(coarse->height).Int(coarse->bottomUp);
                     args.Float(sx).Float(sy).Float(rx).Float(ry);
                   });
}

void PLImageUserAdjustDOCL(PLImage* disp, PLImage* constraintVectors, PLImage* constraintWeights) {
  NeedFloat(disp, 2);
  NeedFloat(constraintVectors, 2);
  NeedFloat(constraintWeights, 1);
  RequireSameSize(disp, constraintVectors);
  RequireSameSize(disp, constraintWeights);
  // The weights need no such test: they have one channel and disp has two, so they cannot be the
  // same image.
  if (disp == constraintVectors) PLThrow(kPLErrInvalid);
  OCLRunOverImage(*disp, "OCLImageUserAdjustD", [&](OCLKernelArgs& args) {
    args.Int(disp->bottomUp);
    args.Image(OCLInputImage(*constraintVectors, false)).Int(constraintVectors->bottomUp);
    args.Image(OCLInputImage(*constraintWeights, false)).Int(constraintWeights->bottomUp);
    args.Int(disp->height);
  });
}

// ---- vector adjustment ------------------------------------------------------------------------

namespace {

// Kernels are looked up by these exact strings, so their uneven spelling has to be kept: pass 1
// has "WCov1" where the others have "WithWCov", and the unmasked lat-long names lack the prefix.
// Only the row passes have lat-long variants. The default case stands for pass 4.
const char* AdjustPassKernel(int32_t pass, bool masks, bool latLong) {
  switch (pass) {
  case 1:
    if (latLong)
      return masks ? "oclImage_AdjustVectorsWCov1_360" : "AdjustVectorsWithBlockMatch1_360";
    return masks ? "oclImage_AdjustVectorsWCov1" : "oclImage_AdjustVectorsWithBlockMatch1";
  case 2:
    if (latLong)
      return masks ? "oclImage_AdjustVectorsWithWCov2_360" : "AdjustVectorsWithBlockMatch2_360";
    return masks ? "oclImage_AdjustVectorsWithWCov2" : "oclImage_AdjustVectorsWithBlockMatch2";
  case 3:
    return masks ? "oclImage_AdjustVectorsWithWCov3" : "oclImage_AdjustVectorsWithBlockMatch3";
  default:
    return masks ? "oclImage_AdjustVectorsWithWCov4" : "oclImage_AdjustVectorsWithBlockMatch4";
  }
}

} // namespace

// Refines disp in four passes, two along rows and then two along columns. The passes must run in
// order, as each starts from the vectors the one before it left in disp.
void AdjustVectorsOCL(PLImage* greyA, PLImage* greyB, PLImage* disp, PLImage* maskA, PLImage* maskB,
                      bool latLong, QVIdleAndProgressClass* progress) {
  NeedFloat(greyA, 1);
  NeedFloat(greyB, 1);
  NeedFloat(disp, 2);
  RequireSameSize(greyA, greyB);
  RequireSameSize(greyA, disp);
  // Masks count only as a pair; a single one is ignored without an error and the unmasked kernels
  // run.
  const bool masks = maskA && maskB;
  if (masks) {
    NeedFloat(maskA, 1);
    NeedFloat(maskB, 1);
    RequireSameSize(greyA, maskA);
    RequireSameSize(greyA, maskB);
  }
  ComputeDevice& device = OCLRequireDevice();
  if (OCLNoPixels(*disp)) return;
  const int64_t w = disp->width, h = disp->height;
  for (int32_t pass = 1; pass <= 4; ++pass) {
    OCLRunIntoOutput(*disp, [&] {
      cl_mem output = OCLOutputImage(*disp);
      // Fetched anew in every launch, so that it is the result of the previous pass or copy and
      // not the vectors the loop started with.
      cl_mem current = OCLInputImage(*disp, true);
      OCLKernelArgs args;
      args.Sampler(device, kSampler1)
          .Sampler(device, kSampler2)
          .Image(output)
          .Image(current)
          .Image(OCLInputImage(*greyA, false))
          .Image(OCLInputImage(*greyB, false));
      if (masks) args.Image(OCLInputImage(*maskA, false)).Image(OCLInputImage(*maskB, false));
      args.Int(w).Int(h).Int(disp->bottomUp);
      // Passes 1 and 2 walk the rows, one work item per row; passes 3 and 4 the columns.
      args.Run1D(device, AdjustPassKernel(pass, masks, latLong), pass <= 2 ? h : w);
    });
    // Each pass is followed by its copy kernel: the scanline copy after the row passes (none on
    // lat-long images, whose rows wrap), the column copy after the column passes.
    const char* copy = pass <= 2 ? (latLong ? nullptr : "OCL_AdjustVectors_CopyTopBottomScanlines")
                                 : "OCL_AdjustVectors_CopyLeftRightColumns";
    if (copy) {
      // The copy runs across the pass it follows: a 640 x 480 field uses 480 work items for a row
      // pass and 640 for its scanline copy. Bounded images take eight launches in all, lat-long
      // images six.
      OCLRunIntoOutput(*disp, [&] {
        cl_mem output = OCLOutputImage(*disp);
        cl_mem current = OCLInputImage(*disp, true);
        OCLKernelArgs()
            .Sampler(device, kSampler1)
            .Image(output)
            .Image(current)
            .Int(w)
            .Int(h)
            .Run1D(device, copy, pass <= 2 ? w : h);
      });
    }
    // Reported once per pass, after its copy, when no launch on disp is being set up.
    if (progress) progress->Idle();
  }
}
