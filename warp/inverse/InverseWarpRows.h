#pragma once
// The row workers of the CPU inverse warp (InverseWarp.h states the shared rules): one template,
// InvWarpRows, instantiated per pixel type, channel count, coverage present or absent and
// bilinear or mip-mapped sampling, reached through one channel switch per pixel type and channel
// count. A worker warps an inclusive band of destination rows, writes only those destination and
// coverage rows, reads the source, flow, mip-map and level image, and takes no lock; it tests
// nothing, so the driver checks every image first.
#include <cstdint>

#include "warp/inverse/InverseWarp.h"

// Fades an integer pixel by a fringe weight: each channel becomes trunc(c × w + 0.5), the product
// in single precision and the rounding in double.
void ScalePixelByWeight_U8(uint8_t* pixel, float weight);
void ScalePixelByWeight_U16(uint16_t* pixel, float weight);
// The clamped bilinear sample of an 8-bit 4-channel source at (x, y), rounded into the pixel.
void SampleBilinearToRGBA8(uint8_t* pixel, const PLImage* source, float x, float y);

// clang-format off
#define PL_INVWARP_CHANNEL_MEMBERS(T)                  \
  PL_INVWARP_ROW_SIGNATURE(InvWarpDispatch_##T##_1ch); \
  PL_INVWARP_ROW_SIGNATURE(InvWarpDispatch_##T##_2ch); \
  PL_INVWARP_ROW_SIGNATURE(InvWarpDispatch_##T##_3ch); \
  PL_INVWARP_ROW_SIGNATURE(InvWarpDispatch_##T##_4ch);
PL_INVWARP_CHANNEL_MEMBERS(U8)
PL_INVWARP_CHANNEL_MEMBERS(U16)
PL_INVWARP_CHANNEL_MEMBERS(F32)
#undef PL_INVWARP_CHANNEL_MEMBERS

#define PL_INVWARP_WORKERS(T, C)                                    \
  PL_INVWARP_ROW_SIGNATURE(InvWarpRows_##T##_##C##ch_Cov_Bilinear);   \
  PL_INVWARP_ROW_SIGNATURE(InvWarpRows_##T##_##C##ch_Cov_MipMap);     \
  PL_INVWARP_ROW_SIGNATURE(InvWarpRows_##T##_##C##ch_NoCov_Bilinear); \
  PL_INVWARP_ROW_SIGNATURE(InvWarpRows_##T##_##C##ch_NoCov_MipMap);
#define PL_INVWARP_WORKERS_OF_TYPE(T)               \
  PL_INVWARP_WORKERS(T, 1) PL_INVWARP_WORKERS(T, 2) \
  PL_INVWARP_WORKERS(T, 3) PL_INVWARP_WORKERS(T, 4)
PL_INVWARP_WORKERS_OF_TYPE(U8)
PL_INVWARP_WORKERS_OF_TYPE(U16)
PL_INVWARP_WORKERS_OF_TYPE(F32)
#undef PL_INVWARP_WORKERS_OF_TYPE
#undef PL_INVWARP_WORKERS
// clang-format on
