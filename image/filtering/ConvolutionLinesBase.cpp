// Line workers of the separable convolution for the baseline instruction set (SSE2).
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "ConvolutionInternal.h"
#include "image/core/QVMem.h"

#define PL_LINES_NS lines_base
#define PL_LINES_ENTRY ConvolveLinesBase
#if defined(__SSE2__)
#define PL_VBYTES 16
#define PL_LINES_ISA 1
#else
#define PL_VBYTES 32 // generic vectors, never passed across calls
#define PL_LINES_ISA 0
#endif
#define PL_BANDS_ENTRY ConvolveBandBase
#define PL_BAND_ROWS_ENTRY ConvolveBandRowsBase
#define PL_BOUNDED_ENTRY BoundedLinesBase
#include "ConvolutionLines.inc"
