#pragma once
// Instruction-set levels of the kernels compiled for more than one instruction set. Every level
// computes the same operations in the same order, so all give the same bits; a kernel runs the
// highest level the processor supports unless a test asks for a lower one through the kernel's
// own switch.
#include <cstdint>

enum PLSimdLevel : int32_t {
  kPLSimdBaseline = 0,
  kPLSimdAVX2 = 1,
  kPLSimdAVX512 = 2, // AVX-512 F, BW, VL and DQ
};

// The highest level this processor runs, detected on first use.
PLSimdLevel PLSupportedSimdLevel();

// Clears the upper halves of the vector registers where the processor has them. Legacy-encoded
// SSE instructions run several times slower while those halves hold data left by AVX code (a
// compiler leaving an AVX function by a jump can skip its vzeroupper), so the worker pool clears
// them before every chunk it runs, and AVX kernels followed by baseline code clear them first.
void PLClearUpperVectorState();
