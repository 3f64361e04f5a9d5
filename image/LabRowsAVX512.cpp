// RGB to L*a*b* rows for AVX-512 processors: eight pixels per step, the doubles in 512-bit
// vectors.
#include "LabRowsInternal.h"

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC diagnostic ignored "-Wpsabi" // wide vectors never cross a call here (all inline)
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq")

#define PL_LAB_NS rows_avx512
#define PL_LAB_ENTRY RGBToLabRowAVX512
#define PL_LAB_LANES 8
#include "LabRows.inc"
#else
// Only x86 processors have this instruction set: the baseline rows serve.
namespace pllab {
void RGBToLabRowAVX512(const uint8_t* s, float* d, int64_t w, float S, double D, float a) {
  RGBToLabRowBase(s, d, w, S, D, a);
}
void RGBToLabRowAVX512(const uint16_t* s, float* d, int64_t w, float S, double D, float a) {
  RGBToLabRowBase(s, d, w, S, D, a);
}
void RGBToLabRowAVX512(const float* s, float* d, int64_t w, float S, double D, float a) {
  RGBToLabRowBase(s, d, w, S, D, a);
}
} // namespace pllab
#endif
