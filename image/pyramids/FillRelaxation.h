#pragma once
// The colour-transfer fill's relaxation of one level: its CPU forms (the fused Jacobi steps over
// the mask's runs, several steps a pass) and the OpenCL form's sequence of whole-image steps.
// Only the fill's own files include it (and its tests, for the two test aids).
#include <cstdint>

#include "image/core/PLImage.h"

namespace plfill {

// Whether the relaxation goes through whole-image Laplacians of the target (its OpenCL forms, or
// the CPU steps with the OpenCL Laplacian), which need the target's Laplacian pyramid; the CPU
// relaxation computes the target's Laplacian where it is added and needs none.
bool RelaxationNeedsTargetLaplacian();

// The CPU relaxation without the OpenCL Laplacian: the fused Jacobi steps, the guide's Laplacian
// made where they use it (no image of it is needed).
void RelaxCPU(PLImage& mask, PLImage& guide, PLImage& target, int32_t iterations, uint8_t clamp);

// PLPoissonIterate's CPU and OpenCL variants, on checked images.
void PoissonIterateCPU(PLImage& mask, PLImage& guide, PLImage& target, PLImage& guideLap,
                       PLImage& targetLap, int32_t iterations, uint8_t clamp);
void PoissonIterateOCL(PLImage& mask, PLImage& guide, PLImage& target, PLImage& guideLap,
                       PLImage& targetLap, int32_t iterations, uint8_t clamp);

} // namespace plfill

// Test aid: the fewest fill pixels of a level that each band of the relaxation takes (4096; the
// relaxation cuts a level into fewer bands than the pool has threads below that). Returns the
// previous value. Every band count gives the same bits.
int64_t PLColorTransferFillSetBandGrain(int64_t fillPixels);

// Test aid: the columns of the strips that the relaxation steps a wide level in (512; at least
// twice the steps of a pass, one strip where the level is narrower). Returns the previous value.
// Every strip width gives the same bits.
int64_t PLColorTransferFillSetStripColumns(int64_t columns);
