// Line workers of the separable convolution for AVX512 processors.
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

// Both markers come after the headers, so the span up to PL_SIMD_FILE_END holds the shared line
// code alone. The definitions below set 64-byte vectors, sixteen floats each, and entry names that
// must differ from the other instances', because all of them are linked into one program.
PL_SIMD_UNDEFINED_VECTORS_OK
PL_SIMD_FILE_AVX512

#define PL_LINES_NS lines_avx512
#define PL_LINES_ENTRY ConvolveLinesAVX512
#define PL_VBYTES 64
#define PL_LINES_ISA 3
#define PL_BANDS_ENTRY ConvolveBandAVX512
#define PL_BAND_ROWS_ENTRY ConvolveBandRowsAVX512
#define PL_BOUNDED_ENTRY BoundedLinesAVX512
#include "ConvolutionLines.inc"
PL_SIMD_FILE_END
#else
// Only x86 processors have this instruction set: the baseline copy serves.
void plconv::ConvolveLinesAVX512(const PassContext& ctx, bool rows, int32_t first, int32_t last) {
  // The driver can name this entry on any processor; here it gives the baseline's bits.
  ConvolveLinesBase(ctx, rows, first, last);
}
plconv::BoundedLines plconv::BoundedLinesAVX512() { return BoundedLinesBase(); }
void plconv::ConvolveBandAVX512(const BandPass& bp, int32_t band, int32_t first, int32_t last) {
  ConvolveBandBase(bp, band, first, last);
}
void plconv::ConvolveBandRowsAVX512(const BandRowsPass& bp, int32_t band, int32_t first,
                                    int32_t last) {
  ConvolveBandRowsBase(bp, band, first, last);
}
#endif
