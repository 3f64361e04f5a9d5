// RGB to L*a*b* rows for AVX2 processors: four pixels per step, the doubles in 256-bit vectors.
#include "LabRowsInternal.h"
#include "image/core/SimdLevel.h"
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

// The kernels use the compiler's generic vectors, so on other processors the same source builds
// for the baseline instruction set (where the level is never chosen).
PL_SIMD_FILE_AVX2

#define PL_LAB_NS rows_avx2
#define PL_LAB_ENTRY RGBToLabRowAVX2
#define PL_LAB_BACK LabToRGBRowAVX2
#define PL_LAB_LANES 4
#include "LabRows.inc"
PL_SIMD_FILE_END
