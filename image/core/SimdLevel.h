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
