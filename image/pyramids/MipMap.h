#pragma once
// Mip-map pyramids and their samplers.
//
// Level 0 of a pyramid is the image itself (shared with the caller, or an owned top-down copy);
// level i is level i - 1 low-pass filtered and resampled to floor(W / 2) x floor(H / 2) with
// corner-aligned bilinear resampling. Levels are counted while both halved sides stay at least the
// minimum size. Levels never change after construction, so any number of threads may sample a
// pyramid at once.
#include <cstdint>
#include <type_traits>

#include "image/core/PLImage.h"
#include "image/core/WorkingMemory.h"
#include "image/filtering/Samplers.h"
#include "image/pixels/PixelRows.h"
#include "platform/opencl/cl_types.h"

// Memory for the temporaries of pyramid construction, kept by a caller that builds several
// pyramids so that the block is allocated (and first touched) once.
struct PLMipMapScratch {
  QVWorkingBlock block;
  uint64_t size = 0;
  // The block, grown to at least bytes (its contents are not kept). PLErr 1 on failure.
  void* Get(uint64_t bytes);
};

class PLMipMap : public QVMem {
public:
  // throwOnFail 1 rethrows a construction failure as PLErr, else it stays in status.
  // shareLevel0 1 lets level 0 be the caller's image when both its sides reach the minimum (the
  // caller then keeps it alive as long as the pyramid). forceMinimum3 non-zero replaces the
  // minimum by 3 and low-passes with a Gaussian blur of radius 7 instead of the binomial
  // pre-filter. A null, empty or half-float image or a minimum below 1 fails with 5. scratch,
  // when given, holds the temporaries (else they are allocated for this construction).
  PLMipMap(PLImage* image, int32_t throwOnFail, uint8_t shareLevel0, uint8_t forceMinimum3,
           int32_t minimumSize, PLMipMapScratch* scratch = nullptr);
  // An owned pyramid with the level sizes, channel count and pixel type of another complete
  // pyramid. Levels from firstCopiedLevel on receive the other's pixels (equal, bit for bit, to
  // the levels of a pyramid built from an owned copy of the other's level 0); the levels before
  // it are left unset, for scratch use. Levels before firstMadeLevel are not made at all (null),
  // for a caller that never reads them; such a pyramid is not for the samplers.
  PLMipMap(const PLMipMap& shape, int32_t throwOnFail, int32_t firstCopiedLevel,
           int32_t firstMadeLevel = 0);
  // Pyramids of count images built together: each the pyramid the first constructor builds with
  // throwOnFail 1, shareLevel0 1 and no forced minimum, bit for bit, but on the CPU one level of
  // all of them at a time in one pass over the pool, so that the workers wait for each other once
  // a level instead of once a level and pyramid. out[p] receives image p's pyramid; on a failure
  // (a PLErr) those made stay there, failed, for the caller to delete.
  static void BuildTogether(PLImage* const* images, int32_t count, int32_t minimumSize,
                            PLMipMap** out, PLMipMapScratch* scratch = nullptr);
  virtual ~PLMipMap();
  PLMipMap(const PLMipMap&) = delete;
  PLMipMap& operator=(const PLMipMap&) = delete;

  void ThrowIfFailed() const {
    if (status != 0) PLThrow(status);
  }
  // The first twelve levels' OpenCL images, the last level repeated where the pyramid has fewer;
  // count becomes 12. A null pyramid writes nothing. PLErr 9 when a level has no OpenCL image
  // (always, as long as no compute device is ready).
  static void getCLLevels(PLMipMap* pyramid, cl_mem levelsOut[12], int32_t* count);
  // Brings every existing level to CPU memory (PLImage::MoveToCPU with readBack).
  void MoveLevelsToCPU(bool readBack);

  // The level count that the constructor computes for an input of width x height.
  static int32_t CountLevels(int64_t width, int64_t height, int32_t minimumSize);

  // Fields, in the order of the data model.
  int32_t levelCount = 0;
  PLImage** levels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t lastColumn = 0;
  int32_t lastRow = 0;
  uint8_t ownsLevel0 = 1;
  int32_t status = 0;
  // Number of leading levels the samplers read: those with both sides at least 2 (at least 1).
  int32_t sampledLevels = 0;

private:
  struct Unfilled {};
  // A pyramid of the image's level images, their pixels not yet made (BuildTogether); a failure
  // stays in status.
  PLMipMap(PLImage* image, int32_t minimumSize, Unfilled);
  // The checks of an image and its level images; false after a failure (Fail).
  bool Start(PLImage* image, int32_t throwOnFail, uint8_t shareLevel0, int32_t minimumSize);
  // The steps of construction from an image: the level images (level 0 the image or an owned
  // copy, the others empty), their pixels each from the level before, and the sampled levels.
  void MakeLevels(PLImage* image, uint8_t shareLevel0, int32_t minimumSize);
  // Whether the levels are made by the banded CPU filter and resample.
  static bool BandedOnCPU(bool forceMinimum3);
  void FillLevels(bool forceMinimum3, PLMipMapScratch* scratch);
  void Complete();
  void Fail(int32_t code, int32_t throwOnFail);
  void FreeLevels();
  // Set once a pyramid built from an image is complete: its made levels' memory is then kept
  // for the next pyramid of the same shape (PLMipMapKeptBytes).
  bool keepLevels_ = false;
};

// Bytes of level memory kept between pyramids: the made levels (1 and up) of the last few
// pyramids built from an image, one set per shape, reused by the next pyramid of that shape and
// released with all other kept memory (QVMemReleaseKept).
uint64_t PLMipMapKeptBytes();

// Trilinear samplers: level of detail lod, normalised position (u, v); (0, 0) addresses the
// first and (1, 1) the last pixel of every level. lod <= 0 reads level 0, lod at or beyond the
// last sampled level reads that level alone, else levels k = trunc(lod) and k + 1 are blended by
// the fraction. A NaN lod or position reads level 0 at a clamped position. Integer outputs are
// rounded (+ 0.5, truncated) and saturated. One member per pixel type and channel count; out
// receives one pixel of the pyramid's layout.
//
// SampleMipMapLevels is the same sample before that rounding: four floats in the pyramid's own
// units, with their fractions (lanes C..3 are 0), for callers that keep computing in float.
// Inlined, as the bilinear sampler is, so that the samples stay in registers.
template <class T, int C>
inline __attribute__((always_inline)) PLVec4 SampleMipMapLevels(const PLMipMap* mip, float lod,
                                                                float u, float v) {
  auto sampleLevel = [&](int32_t j) __attribute__((always_inline)) {
    const PLImage* level = mip->levels[j];
    return SampleBilinearClamp<T, C>(level, u * static_cast<float>(level->width - 1),
                                     v * static_cast<float>(level->height - 1));
  };
  const int32_t last = mip->sampledLevels - 1;
  if (!(lod > 0.0f) || u != u || v != v) return sampleLevel(0);
  if (lod >= static_cast<float>(last)) return sampleLevel(last);
  const int32_t k = static_cast<int32_t>(lod);
  const float f = lod - static_cast<float>(k);
  const PLVec4 a = sampleLevel(k), b = sampleLevel(k + 1);
  PLVec4 s{{0.0f, 0.0f, 0.0f, 0.0f}};
  for (int c = 0; c < C; ++c) s.v[c] = a.v[c] + f * (b.v[c] - a.v[c]);
  return s;
}

// The samplers' rounded pixel, inlined for callers that sample in a row loop (a call per pixel
// and the samples' trip through memory cost more than the sampling).
template <class T, int C>
inline __attribute__((always_inline)) void SampleMipMapRounded(T* out, const PLMipMap* mip,
                                                               float lod, float u, float v) {
  const PLVec4 s = SampleMipMapLevels<T, C>(mip, lod, u, v);
#ifdef PL_HAVE_SSE2
  if constexpr (C == 4 && !std::is_same_v<T, float>) { // the rounding below, four lanes at once
    const __m128 full = _mm_set1_ps(static_cast<float>(plpix::kFullValue<T>));
    plsimd::Store4(out, plsimd::ClampTrunc4(_mm_add_ps(_mm_load_ps(s.v), _mm_set1_ps(0.5f)), full));
    return;
  }
#endif
  for (int c = 0; c < C; ++c) {
    if constexpr (std::is_same_v<T, float>)
      out[c] = s.v[c];
    else
      out[c] = plpix::ClampTrunc<T>(s.v[c] + 0.5f);
  }
}

#define PL_MIPMAP_SAMPLER(T, Name)                                                                 \
  void Name(T* out, const PLMipMap* mip, float lod, float u, float v);
PL_MIPMAP_SAMPLER(uint8_t, SampleMipMapPixel_U8_1ch)
PL_MIPMAP_SAMPLER(uint8_t, SampleMipMapPixel_U8_2ch)
PL_MIPMAP_SAMPLER(uint8_t, SampleMipMapPixel_U8_3ch)
PL_MIPMAP_SAMPLER(uint8_t, SampleMipMapPixel_U8_4ch)
PL_MIPMAP_SAMPLER(uint16_t, SampleMipMapPixel_U16_1ch)
PL_MIPMAP_SAMPLER(uint16_t, SampleMipMapPixel_U16_2ch)
PL_MIPMAP_SAMPLER(uint16_t, SampleMipMapPixel_U16_3ch)
PL_MIPMAP_SAMPLER(uint16_t, SampleMipMapPixel_U16_4ch)
PL_MIPMAP_SAMPLER(float, SampleMipMapPixel_F32_1ch)
PL_MIPMAP_SAMPLER(float, SampleMipMapPixel_F32_2ch)
PL_MIPMAP_SAMPLER(float, SampleMipMapPixel_F32_3ch)
PL_MIPMAP_SAMPLER(float, SampleMipMapPixel_F32_4ch)
#undef PL_MIPMAP_SAMPLER
