// OpenCL variants of the hole filling, the mask operations and the colour-transfer fill. The
// shared rules are in OCLLaunch.h.
#include "image/OpenCL/OCLLaunch.h"
#include "image/pixels/PixelRows.h"
#include "image/pyramids/AlphaFill.h"
#include "image/pyramids/HoleFill.h"
#include "image/pyramids/TransferFill.h"

using plpix::Need;

// ---- single-channel hole filling ----------------------------------------------------------------

void PLSingleChanCopyChannelWithRoundOCL(PLImage* destination, int32_t destinationChannel,
                                         PLImage* source, int32_t sourceChannel) {
  PLImage& dst = Need(destination);
  PLImage& src = Need(source);
  // The device is asked for before the empty test, so a call with an empty destination still goes
  // through OCLRequireDevice, and nothing is launched after it.
  ComputeDevice& device = OCLRequireDevice();
  if (OCLNoPixels(dst)) return;
  OCLRunIntoOutput(dst, [&] {
    cl_mem output = OCLOutputImage(dst);
    // A one-channel destination is overwritten whole; others keep their other channels.
    cl_mem current = dst.channels == 1 ? OCLTargetImage(dst) : OCLInputImage(dst, true);
    cl_mem input = OCLInputImage(src, false);
    OCLKernelArgs()
        .Sampler(device, 0)
        .Image(output)
        .Image(current)
        .Int(destinationChannel)
        .Image(input)
        .Int(sourceChannel)
        .Run(device, "OCLImageSingleChanCopyChannelWithRound", dst.width, dst.height);
  });
}

// Two images change in one launch. The new values go through OCLRunIntoOutput, with the old ones
// read as a separate argument, while weights is bound directly as a target image. The range is
// that of values, so weights and mask are expected to have its size; nothing here checks that.
void PLSingleChanZeroWhereHolesOCL(PLImage* values, PLImage* weights, PLImage* mask) {
  PLImage& v = Need(values);
  PLImage& w = Need(weights);
  PLImage& m = Need(mask);
  ComputeDevice& device = OCLRequireDevice();
  if (OCLNoPixels(v)) return;
  OCLRunIntoOutput(v, [&] {
    cl_mem output = OCLOutputImage(v);
    cl_mem weightImage = OCLTargetImage(w);
    cl_mem valueImage = OCLInputImage(v, true);
    cl_mem maskImage = OCLInputImage(m, false);
    OCLKernelArgs()
        .Sampler(device, 0)
        .Image(output)
        .Image(weightImage)
        .Image(valueImage)
        .Image(maskImage)
        .Run(device, "OCLImageSingleChanZeroWhereHoles", v.width, v.height);
  });
}

// The shared launcher takes result, and the lambda only appends the two operands. OpenCL arguments
// are positional, so values must stay ahead of weights.
void PLSingleChanAdjustOCL(PLImage* result, PLImage* values, PLImage* weights) {
  PLImage& r = Need(result);
  PLImage& v = Need(values);
  PLImage& w = Need(weights);
  OCLRunOverImage(r, "OCLImageSingleChanAdjust", [&](OCLKernelArgs& args) {
    args.Image(OCLInputImage(v, false)).Image(OCLInputImage(w, false));
  });
}

// ---- masks --------------------------------------------------------------------------------------

void PLMaskFromAlphaOCL(PLImage* mask) {
  PLImage& m = Need(mask);
  // The kernel sees 8-bit and 16-bit values normalised to 0..1.
  const float level = m.maxValue / PLNominalMax(m.pixelType);
  // With a maxValue of 255 and a nominal maximum of 255 the level is 1.0; a maxValue of 51 would
  // give 0.2.
  OCLRunOverImage(m, "OCLPLZeroFullOneNonFull", [&](OCLKernelArgs& args) { args.Float(level); });
}

// The kernel reports through a one-element flag buffer that is read back after the launch, and
// only the value 1 counts as full off. A mask without pixels answers true before any buffer is
// made.
bool MaskIsFullOffOCL(PLImage* mask) {
  PLImage& m = Need(mask);
  ComputeDevice& device = OCLRequireDevice();
  if (OCLNoPixels(m)) return true;
  OCLFlagBuffer flag(device, 1);
  cl_mem input = OCLInputImage(m, false);
  OCLKernelArgs()
      .Sampler(device, 0)
      .Handle(flag.Buffer())
      .Image(input)
      .Run(device, "OCLMaskIsFullOff", m.width, m.height);
  return flag.Read() == 1;
}

// ---- colour-transfer fill -----------------------------------------------------------------------

void PLColorTransferNextLevelOCL(PLImage* fineTarget, PLImage* coarseTarget, PLImage* coarseInitial,
                                 PLImage* fineMask, uint8_t clamp) {
  PLImage& fine = Need(fineTarget);
  PLImage& coarse = Need(coarseTarget);
  PLImage& initial = Need(coarseInitial);
  PLImage& mask = Need(fineMask);
  ComputeDevice& device = OCLRequireDevice();
  if (OCLNoPixels(fine)) return;
  // 1 / (fine extent / coarse extent): the quotient in single, its reciprocal in double.
  auto step = [](int64_t f, int64_t c) {
    // Corner-aligned mapping: for 101 fine and 51 coarse columns q is 100 / 50 = 2 and the step
    // 0.5, so fine column 100 lands on coarse column 50, the last. A coarse side of 1 would divide
    // by zero; PLColorTransferNextLevel rejects sides below 2 before it gets here. LevelStep in
    // TransferFill.cpp uses the same arithmetic, so change both together.
    const float q = static_cast<float>(f - 1) / static_cast<float>(c - 1);
    return static_cast<float>(1.0 / static_cast<double>(q));
  };
  const float sx = step(fine.width, coarse.width);
  const float sy = step(fine.height, coarse.height);
  OCLRunIntoOutput(fine, [&] {
    cl_mem output = OCLOutputImage(fine);
    // The fine level is both an input and the result, hence the true here; the inputs that are not
    // rewritten pass false.
    cl_mem current = OCLInputImage(fine, true);
    cl_mem coarseImage = OCLInputImage(coarse, false);
    cl_mem initialImage = OCLInputImage(initial, false);
    cl_mem maskImage = OCLInputImage(mask, false);
    // clamp selects a kernel instead of being passed as an argument, so both kernels must accept
    // this same argument list.
    OCLKernelArgs()
        .Sampler(device, 1)
        .Image(output)
        .Image(current)
        .Image(coarseImage)
        .Image(initialImage)
        .Image(maskImage)
        .Float(sx)
        .Float(sy)
        .Run(device, clamp ? "ColorTransferNextLevelClamp" : "ColorTransferNextLevelNoClamp",
             fine.width, fine.height);
  });
}

// One call launches one update; repeating it is up to the caller. The target is read as one
// argument and written through another. Nothing here recomputes targetLaplacian, so the caller
// must supply one that fits the target's present pixels.
void PLPoissonIterateUpdateOCL(PLImage* mask, PLImage* target, PLImage* guideLaplacian,
                               PLImage* targetLaplacian, uint8_t clamp) {
  PLImage& m = Need(mask);
  PLImage& t = Need(target);
  PLImage& gl = Need(guideLaplacian);
  PLImage& tl = Need(targetLaplacian);
  ComputeDevice& device = OCLRequireDevice();
  if (OCLNoPixels(t)) return;
  OCLRunIntoOutput(t, [&] {
    cl_mem output = OCLOutputImage(t);
    cl_mem maskImage = OCLInputImage(m, false);
    cl_mem current = OCLInputImage(t, true);
    cl_mem guideImage = OCLInputImage(gl, false);
    cl_mem targetLapImage = OCLInputImage(tl, false);
    OCLKernelArgs()
        .Sampler(device, 0)
        .Image(output)
        .Image(maskImage)
        .Image(current)
        .Image(guideImage)
        .Image(targetLapImage)
        .Run(device, clamp ? "ColorTransferPoissonIterClamp" : "ColorTransferPoissonIterNoClamp",
             t.width, t.height);
  });
}

// Unlike the updates above, this binds destination directly as the target, without
// OCLRunIntoOutput, so source and destination should be different images.
void PLLaplacianOCL(PLImage* source, PLImage* destination, PLImage* flags) {
  PLImage& src = Need(source);
  PLImage& dst = Need(destination);
  ComputeDevice& device = OCLRequireDevice();
  if (OCLNoPixels(dst)) return;
  cl_mem target = OCLTargetImage(dst);
  cl_mem input = OCLInputImage(src, false);
  OCLKernelArgs args;
  args.Sampler(device, 0).Image(target).Image(input);
  // The optional flags image sits between the input and the two sizes. Without it the later
  // arguments move up one place, which is why the kernel name below depends on the same test.
  if (flags) args.Image(OCLInputImage(*flags, false));
  // The kernel receives the source's size, while the launch covers the destination's.
  args.Int(src.width).Int(src.height);
  args.Run(device, flags ? "LaplacianKernelFlags" : "LaplacianKernelNoFlags", dst.width,
           dst.height);
}
