#pragma once
// The colour-transfer fill's relaxation of one level: its CPU forms (the fused Jacobi steps over
// the mask's runs, several steps a pass) and the OpenCL form's sequence of whole-image steps.
// Only the fill's own files include it.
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
