// Line workers of the separable convolution for AVX2 processors.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

#include "ConvolutionInternal.h"
#include "image/core/QVMem.h"
#include "image/core/SimdLevel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Stands after the headers and is closed by PL_SIMD_FILE_END right after the include, so the span
// it opens holds the shared line code and no header's inline functions. The definitions below name
// this instance's entry points and give it 32-byte vectors, eight floats each.
PL_SIMD_FILE_AVX2

#define PL_LINES_NS lines_avx2
#define PL_LINES_ENTRY ConvolveLinesAVX2
#define PL_VBYTES 32
#define PL_LINES_ISA 2
#define PL_BANDS_ENTRY ConvolveBandAVX2
#define PL_BAND_ROWS_ENTRY ConvolveBandRowsAVX2
#define PL_BOUNDED_ENTRY BoundedLinesAVX2
#include "ConvolutionLines.inc"
PL_SIMD_FILE_END
#else
// Only x86 processors have this instruction set: the baseline copy serves.
void plconv::ConvolveLinesAVX2(const PassContext& ctx, bool rows, int32_t first, int32_t last) {
  // Forwarding changes no result, since every instance computes the same bits.
  ConvolveLinesBase(ctx, rows, first, last);
}
plconv::BoundedLines plconv::BoundedLinesAVX2() { return BoundedLinesBase(); }
void plconv::ConvolveBandAVX2(const BandPass& bp, int32_t band, int32_t first, int32_t last) {
  ConvolveBandBase(bp, band, first, last);
}
void plconv::ConvolveBandRowsAVX2(const BandRowsPass& bp, int32_t band, int32_t first,
                                  int32_t last) {
  ConvolveBandRowsBase(bp, band, first, last);
}
#endif
