// Local colour transfer of the stereo match.
#include "LocalColorTransfer.h"

#include <type_traits>

#include "MatchImages.h"
#include "image/OpenCL/OCLLaunch.h"
#include "image/core/Dispatch.h"
#include "image/filtering/Convolution.h"
#include "image/filtering/GaussianBlur.h"
#include "image/filtering/Resize.h"
#include "image/pixels/PixelRows.h"
#include "image/pixels/PixelSimd.h"

int32_t gOpenCLModeLocalColorTransfer = 0;

namespace {

bool FloatRGBA(const PLImage* image) {
  return image && image->pixelType == kPLPixelFloat && image->channels == 4 && image->pixels;
}

bool SameSize(const PLImage& a, const PLImage& b) {
  return a.width == b.width && a.height == b.height;
}

void CheckLevelImages(PLImage* aligned, PLImage* levelTarget) {
  if (!FloatRGBA(aligned) || !FloatRGBA(levelTarget) || !SameSize(*aligned, *levelTarget))
    PLThrow(kPLErrInvalid);
}

void CheckImages(PLImage* aligned, PLImage* levelTarget, PLImage* fullTarget, PLImage* fullResult) {
  CheckLevelImages(aligned, levelTarget);
  if (!FloatRGBA(fullTarget) || !FloatRGBA(fullResult) || !SameSize(*fullTarget, *fullResult))
    PLThrow(kPLErrInvalid);
}

// The resize filter of the difference: filter kind 7 is kind 8.
int32_t ResizeKind(int32_t filterKind) { return filterKind == 7 ? 8 : filterKind; }

int32_t ResizeDifference(PLImage* aligned, PLImage* fullResult, int32_t filterKind) {
  return PLResize(*aligned, *fullResult, ResizeKind(filterKind), 1.0f);
}

// The level difference of one pixel: colour cleared where alpha is too low to carry any, else
// minus the level Target's colour; alpha kept.
inline void DifferencePixel(const float* a, const float* t, float* d) {
  if (static_cast<double>(a[3]) < kLocalTransferMinAlpha) {
    d[0] = d[1] = d[2] = 0.0f;
  } else {
    d[0] = a[0] - t[0];
    d[1] = a[1] - t[1];
    d[2] = a[2] - t[2];
  }
  d[3] = a[3];
}

void LevelDifference(PLImage& aligned, const PLImage& levelTarget) {
  stereo::ForFloatPixelPairs(aligned, levelTarget,
                             [](float* a, const float* t) { DifferencePixel(a, t, a); });
}

// out = convert(r + t * toFloat) per channel, alpha convert(r): the float sum a float copy of the
// Target would give, then the converting copy into the output's type (toOutput the ratio of the
// output's maximum to the float result's 1). One row of w pixels.
template <class T>
void AddAndConvertRow(const float* r, const T* t, T* o, int64_t w, float toFloat, float toOutput) {
  int64_t x = 0;
#if PL_HAVE_SSE2
  const __m128 vt = _mm_set1_ps(toFloat);
  const __m128 vo = _mm_set1_ps(toOutput);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 full = _mm_set1_ps(static_cast<float>(plpix::kFullValue<T>));
  // Alpha keeps the resized value.
  const __m128 colour = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
  for (; x < w; ++x, r += 4, t += 4, o += 4) {
    const __m128 rv = plsimd::Load4(r);
    const __m128 sum = _mm_add_ps(rv, _mm_mul_ps(vt, plsimd::Load4(t)));
    const __m128 v = _mm_or_ps(_mm_and_ps(colour, sum), _mm_andnot_ps(colour, rv));
    plsimd::Store4(o, plsimd::ClampTrunc4(_mm_add_ps(_mm_mul_ps(vo, v), half), full));
  }
#endif
  for (; x < w; ++x, r += 4, t += 4, o += 4) {
    for (int c = 0; c < 3; ++c) {
      const float sum = r[c] + toFloat * static_cast<float>(t[c]);
      o[c] = plpix::ClampTrunc<T>(toOutput * sum + 0.5f);
    }
    o[3] = plpix::ClampTrunc<T>(toOutput * r[3] + 0.5f);
  }
}

// o = r + t per colour channel, alpha r: the resized difference added to a float Target's colour,
// as the float sum of LocalColorTransferCPU forms it. One row of w pixels.
void AddFloatRow(const float* r, const float* t, float* o, int64_t w) {
  int64_t x = 0;
#if PL_HAVE_SSE2
  const __m128 colour = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
  for (; x < w; ++x, r += 4, t += 4, o += 4) {
    const __m128 rv = plsimd::Load4(r);
    const __m128 sum = _mm_add_ps(rv, plsimd::Load4(t));
    plsimd::Store4(o, _mm_or_ps(_mm_and_ps(colour, sum), _mm_andnot_ps(colour, rv)));
  }
#endif
  for (; x < w; ++x, r += 4, t += 4, o += 4) {
    for (int c = 0; c < 3; ++c) o[c] = r[c] + t[c];
    o[3] = r[3];
  }
}

// What each resized row of the difference is added to and written into.
// With level set, the rows handed over are the aligned view's own (a level of the output's
// size, which the resize copies row by row): the difference is formed as each comes.
struct AddAndConvertJob {
  const PLImage* target;
  PLImage* output;
  float toFloat;
  float toOutput;
  const PLImage* level = nullptr;
};

// add(difference, t, o, n) over a row of w pixels: the handed row itself, or with job.level its
// difference from the level Target's row, a span at a time in a buffer on the stack.
// levelRow, where given, is the level Target's row y in place of job.level's.
template <class T, class Add>
void ForDifferenceSpans(const AddAndConvertJob& job, int32_t y, const float* line, int64_t w,
                        Add&& add, const float* levelRow = nullptr) {
  const T* t = reinterpret_cast<const T*>(job.target->RawPixelAddress(0, y));
  T* o = reinterpret_cast<T*>(job.output->RawPixelAddress(0, y));
  if (!job.level && !levelRow) {
    add(line, t, o, w);
    return;
  }
  constexpr int64_t kSpan = 256;
  alignas(64) float d[4 * kSpan];
  const float* lt =
      levelRow ? levelRow : reinterpret_cast<const float*>(job.level->RawPixelAddress(0, y));
  for (int64_t x = 0; x < w; x += kSpan) {
    const int64_t n = w - x < kSpan ? w - x : kSpan;
    for (int64_t i = 0; i < n; ++i)
      DifferencePixel(line + 4 * (x + i), lt + 4 * (x + i), d + 4 * i);
    add(d, t + 4 * x, o + 4 * x, n);
  }
}

void AddFloatSink(void* context, int32_t y, const float* line, int64_t w) {
  const auto& job = *static_cast<const AddAndConvertJob*>(context);
  ForDifferenceSpans<float>(
      job, y, line, w,
      [](const float* r, const float* t, float* o, int64_t n) { AddFloatRow(r, t, o, n); });
}

template <class T> void AddAndConvertSink(void* context, int32_t y, const float* line, int64_t w) {
  const auto& job = *static_cast<const AddAndConvertJob*>(context);
  ForDifferenceSpans<T>(job, y, line, w, [&job](const float* r, const T* t, T* o, int64_t n) {
    AddAndConvertRow<T>(r, t, o, n, job.toFloat, job.toOutput);
  });
}

// A row of the blurred aligned view (rows[0]) and of the blurred level Target (rows[1]) into
// the output, as the resize hands a level of the output's size to AddFloatSink and
// AddAndConvertSink.
template <class T> void BlurredRowsSink(void* context, int32_t y, const float* const* rows) {
  const auto& job = *static_cast<const AddAndConvertJob*>(context);
  const int64_t w = job.output->width;
  if constexpr (std::is_same_v<T, float>) {
    ForDifferenceSpans<float>(
        job, y, rows[0], w,
        [](const float* r, const float* t, float* o, int64_t n) { AddFloatRow(r, t, o, n); },
        rows[1]);
  } else {
    ForDifferenceSpans<T>(
        job, y, rows[0], w,
        [&job](const float* r, const T* t, T* o, int64_t n) {
          AddAndConvertRow<T>(r, t, o, n, job.toFloat, job.toOutput);
        },
        rows[1]);
  }
}

// Whether the bytes two images' pixels span meet.
bool Overlap(const PLImage& a, const PLImage& b) {
  auto end = [](const PLImage& i) {
    return i.pixels + (i.height - 1) * static_cast<int64_t>(i.rowBytes) + i.width * i.bytesPerPixel;
  };
  return a.pixels < end(b) && b.pixels < end(a);
}

} // namespace

bool LocalColorTransferWritesOutput(const PLImage* target, const PLImage* output) {
  if (!target || !output || target == output || !target->pixels || !output->pixels) return false;
  if (OCLDispatch(gOpenCLModeLocalColorTransfer) != OCLPath::CPU ||
      OCLDispatch(gOpenCLModeResize) != OCLPath::CPU)
    return false;
  if (target->channels != 4 || output->channels != 4 || !SameSize(*target, *output) ||
      target->pixelType != output->pixelType || target->height < 1 || target->width < 1)
    return false;
  // An output over the Target's own pixels would be read after it was written.
  if (Overlap(*target, *output)) return false;
  if (output->pixelType == kPLPixelFloat) return output->maxValue == 1.0f;
  return output->pixelType == kPLPixel8 || output->pixelType == kPLPixel16;
}

int32_t LocalColorTransferToOutput(PLImage* aligned, PLImage* levelTarget, PLImage* target,
                                   PLImage* output, int32_t filterKind) {
  if (!LocalColorTransferWritesOutput(target, output)) PLThrow(kPLErrInvalid);
  CheckLevelImages(aligned, levelTarget);
  aligned->MoveToCPU(true);
  levelTarget->MoveToCPU(true);
  plpix::Prepare(*target, true);
  plpix::Prepare(*output, false);

  // The output takes each resized row as it is made, added to the Target's row (and converted
  // into an integer output): no full-size float image, and no second pass over the output. The
  // ratios are a converting copy's: the float image's maximum (1) over the Target's, the
  // output's over the float image's. A level of the output's size comes through the resize as
  // its own rows: their difference is taken there, not in a pass over the level before.
  const bool fullSize = SameSize(*aligned, *output);
  if (!fullSize) LevelDifference(*aligned, *levelTarget);
  AddAndConvertJob job{target, output, 1.0f / target->maxValue, output->maxValue,
                       fullSize ? levelTarget : nullptr};
  PLResizeRowSink sink;
  sink.row = output->pixelType == kPLPixelFloat ? &AddFloatSink
             : output->pixelType == kPLPixel8   ? &AddAndConvertSink<uint8_t>
                                                : &AddAndConvertSink<uint16_t>;
  sink.context = &job;
  return PLResizeRowsCPU(*aligned, *output, ResizeKind(filterKind), 1.0f, sink);
}

int32_t LocalColorTransfer(PLImage* aligned, PLImage* levelTarget, PLImage* fullTarget,
                           PLImage* fullResult, int32_t filterKind) {
  return DispatchOr<int32_t>(
      gOpenCLModeLocalColorTransfer, 0,
      [&] {
        return LocalColorTransferCPU(aligned, levelTarget, fullTarget, fullResult, filterKind);
      },
      [&] {
        return LocalColorTransferOCL(aligned, levelTarget, fullTarget, fullResult, filterKind);
      });
}

int32_t LocalColorTransferCPU(PLImage* aligned, PLImage* levelTarget, PLImage* fullTarget,
                              PLImage* fullResult, int32_t filterKind) {
  CheckImages(aligned, levelTarget, fullTarget, fullResult);
  aligned->MoveToCPU(true);
  levelTarget->MoveToCPU(true);
  fullTarget->MoveToCPU(true);
  fullResult->MoveToCPU(true);

  LevelDifference(*aligned, *levelTarget);

  const int32_t resized = ResizeDifference(aligned, fullResult, filterKind);
  if (resized != 0) return resized;

  stereo::ForFloatPixelPairs(*fullResult, *fullTarget, [](float* r, const float* t) {
    r[0] += t[0];
    r[1] += t[1];
    r[2] += t[2];
  });
  return 0;
}

int32_t LocalColorTransferOCL(PLImage* aligned, PLImage* levelTarget, PLImage* fullTarget,
                              PLImage* fullResult, int32_t filterKind) {
  ComputeDevice& device = OCLRequireDevice();
  CheckImages(aligned, levelTarget, fullTarget, fullResult);
  // Each image is rewritten from a copy of itself in its second OpenCL image, given up after.
  auto fromCopy = [&](PLImage& image, PLImage& other, const char* kernel) {
    OCLReleasingOutputs({&image}, [&] {
      cl_mem copy = OCLOutputImage(image);
      cl_mem current = OCLInputImage(image, true);
      OCLKernelArgs().Sampler(device, 0).Image(copy).Image(current).Run(
          device, "localColorTransferCopy", image.width, image.height);
      OCLKernelArgs()
          .Sampler(device, 0)
          .Image(current)
          .Image(copy)
          .Image(OCLInputImage(other, false))
          .Run(device, kernel, image.width, image.height);
    });
  };
  fromCopy(*aligned, *levelTarget, "localColorTransferSub");
  const int32_t resized = ResizeDifference(aligned, fullResult, filterKind);
  if (resized != 0) return resized;
  fromCopy(*fullResult, *fullTarget, "localColorTransferAdd");
  return 0;
}

bool LocalColorTransferBlurredToOutput(PLImage* aligned, PLImage* levelSource, PLImage* target,
                                       PLImage* output, float radius) {
  if (!LocalColorTransferWritesOutput(target, output) || !FloatRGBA(aligned) ||
      !FloatRGBA(levelSource) || !SameSize(*aligned, *levelSource) || !SameSize(*aligned, *output))
    return false;
  // PLGaussianBlur leaves an image as it is below 0.001 and refuses radii of 4096 taps.
  if (!(static_cast<double>(radius) >= 0.001) || radius >= static_cast<float>(kKernel1DMaxTaps))
    return false;
  if (Overlap(*aligned, *output) || Overlap(*levelSource, *output)) return false;
  aligned->MoveToCPU(true);
  levelSource->MoveToCPU(true);
  plpix::Prepare(*target, true);
  plpix::Prepare(*output, false);
  Kernel1D kernel;
  PLGaussianKernel(radius, &kernel);
  AddAndConvertJob job{target, output, 1.0f / target->maxValue, output->maxValue, nullptr};
  const PLFilteredRowsSink sink = output->pixelType == kPLPixelFloat ? &BlurredRowsSink<float>
                                  : output->pixelType == kPLPixel8   ? &BlurredRowsSink<uint8_t>
                                                                     : &BlurredRowsSink<uint16_t>;
  const PLImage* sources[2] = {aligned, levelSource};
  return PLSeparableConvolveRows(sources, 2, kernel, kPLEdgeBounded, sink, &job);
}
