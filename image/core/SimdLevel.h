#pragma once
// Instruction-set levels of the kernels compiled for more than one instruction set: the levels,
// the processor's features, the target macros the kernels are compiled with, and the level each
// family of kernels runs at. Every level computes the same operations in the same order, so all
// give the same bits; a family runs the highest level the processor supports unless a test holds
// it lower (PLScopedKernelLevel).
//
// Where SIMD code lives. A kernel's form for a level above the baseline sits in the file of the
// operation it serves, beside the baseline form it mirrors, as functions marked with that level's
// target macro below (and so is every lambda inside them: GCC gives a lambda no target of its
// own). A level's code takes a file of its own, named after the level (ConvolutionLinesAVX2.cpp),
// only when the whole file is compiled for that level: the level's copy of a body written once
// for every vector width (an .inc), or a level's kernels that bring their own helpers, templates
// and lambdas (InverseWarpSampleAVX2.cpp). Such a file reads every header first and then opens
// PL_SIMD_FILE_AVX2 (or _AVX512), so that nothing inline from a header is compiled for the level
// and shared with baseline code, and closes with PL_SIMD_FILE_END after everything else, explicit
// template instances included (GCC compiles those for the target in force where they stand).
#include <cstdint>

enum PLSimdLevel : int32_t {
  kPLSimdPlainRoad = -1, // below every level: a family's plain road (see PLKernelFamily)
  kPLSimdBaseline = 0,
  kPLSimdAVX2 = 1,
  kPLSimdAVX512 = 2, // AVX-512 F, BW, VL and DQ (PL_AVX512_FEATURES)
};

// ---- The processor ------------------------------------------------------------------------------

enum class PLCpuFeature : int32_t {
  AVX,
  AVX2,
  FMA,
  AVX512,     // F, BW, VL and DQ together: the AVX-512 level
  AVX512VBMI, // the AVX-512 level and VBMI
};

// Whether this processor has the feature; detected once, and safe to ask from a load-time
// initialiser.
bool PLCpuHas(PLCpuFeature feature);

// The highest level this processor runs.
PLSimdLevel PLSupportedSimdLevel();

// ---- Target macros ------------------------------------------------------------------------------
// A function compiled for a level runs only where PLCpuHas says the processor has everything its
// macro names. AVX-512 F implies FMA for clang but not for GCC: kernels that fuse multiply-adds
// name FMA.

#define PL_AVX512_FEATURES "avx512f,avx512bw,avx512vl,avx512dq"

#define PL_TARGET_AVX2 __attribute__((target("avx2")))
#define PL_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))
#define PL_TARGET_AVX512 __attribute__((target(PL_AVX512_FEATURES)))
#define PL_TARGET_AVX512_FMA __attribute__((target(PL_AVX512_FEATURES ",fma")))
#define PL_TARGET_AVX512_VBMI __attribute__((target(PL_AVX512_FEATURES ",avx512vbmi")))

#define PL_SIMD_PRAGMA(text) _Pragma(#text)
#define PL_SIMD_PRAGMA_EXPANDED(text) PL_SIMD_PRAGMA(text)
#if !defined(__x86_64__) && !defined(__i386__)
// Other processors: a level's file builds for the baseline (where the level is never chosen).
#define PL_SIMD_FILE_FOR(features)
#define PL_SIMD_FILE_END
#elif defined(__clang__)
#define PL_SIMD_FILE_FOR(features)                                                                 \
  PL_SIMD_PRAGMA_EXPANDED(                                                                         \
      clang attribute push(__attribute__((target(features))), apply_to = function))
#define PL_SIMD_FILE_END _Pragma("clang attribute pop")
#else
#define PL_SIMD_FILE_FOR(features)                                                                 \
  _Pragma("GCC push_options") PL_SIMD_PRAGMA_EXPANDED(GCC target(features))
#define PL_SIMD_FILE_END _Pragma("GCC pop_options")
#endif
#define PL_SIMD_FILE_AVX2 PL_SIMD_FILE_FOR("avx2")
#define PL_SIMD_FILE_AVX512 PL_SIMD_FILE_FOR(PL_AVX512_FEATURES)

// Several conversions of the AVX-512 header start from an undefined vector on purpose, which GCC
// takes for a read of an uninitialised value; code using them opens with this (after a
// diagnostic push where it ends before its file does). Clang has nothing to silence.
#if defined(__clang__)
#define PL_SIMD_UNDEFINED_VECTORS_OK
#else
#define PL_SIMD_UNDEFINED_VECTORS_OK                                                               \
  _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")                                      \
      _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#endif

// ---- The level each family of kernels runs at ----------------------------------------------------
// A family is the kernels behind one choice of road: the same bits at every level it has. Each
// runs at min(the level a test holds it to, PLSupportedSimdLevel()). Families with a shortcut
// that is not a matter of instruction sets (the roads) take it at every level from the baseline
// up, and their plain road at kPLSimdPlainRoad.
enum class PLKernelFamily : int32_t {
  // image
  Convolution,         // the separable convolution's line workers (baseline, AVX2, AVX-512)
  Resize,              // the resize's row readers, writers and filters (baseline, AVX2, AVX-512)
  ColourSpaces,        // the L*a*b* conversions' rows (baseline, AVX2, AVX-512)
  Pixels,              // the whole-image pixel conversions (baseline, AVX2, AVX-512)
  HistogramTable,      // the histogram table's float RGBA rows and the count rows (baseline, AVX2)
  ColourSums,          // the exact colour sums (baseline, AVX2, AVX-512)
  LevelSums,           // the level sums (baseline; AVX-512, with VBMI for 8-bit levels)
  LevelMeansFromSums,  // road: means of 8- and 16-bit images from level sums, else histograms
  TransferFill,        // the colour transfer fill's relaxation rows (baseline, AVX2, AVX-512)
  HoleFillZeroInBands, // road: the hole fill's level zero band by band, else whole
  LevelLookUp,         // the 8- and 16-bit level table lookups (baseline, AVX-512)
  // features
  FloatSpans,           // the float span loops and the feature kernels on them (baseline, AVX2)
  DoGMatch,             // the descriptor matcher's nearest neighbours (baseline, AVX2)
  TrackerGradientTiles, // road: the tracker's gradient planes tile by tile, else whole
  TrackerWindowPairs,   // road: the tracker's windows two side by side, else one at a time
  // flow
  FlowTerms,        // the flow's mismatch, update and upsampling columns (baseline, AVX2)
  FlowGreyLevels,   // the flow's grey conversion columns (baseline, AVX2)
  FlowVectorAdjust, // the flow's vector adjustment blocks (baseline, AVX2)
  // warp
  InverseWarp,    // the inverse warp's samplers, flow rows and levels (baseline, AVX2, AVX-512)
  MeshCellFilter, // the mesh warp's cell filter (baseline, AVX2; plain road: no filter)
  // the colour effects
  PointwiseFloat, // the float match of an opaque Source, no mix or gamma space (baseline, AVX-512)
  // the stereo effect
  StereoFlagRows, // the consistency flag's distance and window-mean rows (baseline, AVX-512)
  Count
};

// The level the family runs at now.
int32_t PLKernelLevel(PLKernelFamily family);

// Holds a family at a level (lowered to what the processor supports) for the guard's life, and
// puts back the level held before it on every exit, an exception or a failed assertion included.
// For tests, which compare the levels' results; not for use while the family's kernels run.
class PLScopedKernelLevel {
public:
  PLScopedKernelLevel(PLKernelFamily family, int32_t level);
  ~PLScopedKernelLevel();
  PLScopedKernelLevel(const PLScopedKernelLevel&) = delete;
  PLScopedKernelLevel& operator=(const PLScopedKernelLevel&) = delete;
  // The level the family runs at while held.
  int32_t level() const { return PLKernelLevel(family_); }

private:
  PLKernelFamily family_;
  int32_t previous_;
};

// Clears the upper halves of the vector registers where the processor has them. Legacy-encoded
// SSE instructions run several times slower while those halves hold data left by AVX code (a
// compiler leaving an AVX function by a jump can skip its vzeroupper), so the worker pool clears
// them before every chunk it runs, and AVX kernels followed by baseline code clear them first.
void PLClearUpperVectorState();
