// RGB to L*a*b* rows for AVX-512 processors: sixteen pixels per step (the floats in one 512-bit
// register, the doubles in two), then eight.
#include "LabRowsInternal.h"
#include "image/core/SimdLevel.h"
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// The kernels use the compiler's generic vectors, so on other processors the same source builds
// for the baseline instruction set (where the level is never chosen).
PL_SIMD_FILE_AVX512
#if defined(__x86_64__) || defined(__i386__)
#define PL_LAB_LANES 16
#else
#define PL_LAB_LANES 8
#endif

#define PL_LAB_NS rows_avx512
#define PL_LAB_ENTRY RGBToLabRowAVX512
#define PL_LAB_BACK LabToRGBRowAVX512
#include "LabRows.inc"
PL_SIMD_FILE_END
