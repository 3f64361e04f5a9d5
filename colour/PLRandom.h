#pragma once
// Pseudo-random numbers of the colour library: a 15-bit linear congruential generator
// (seed = seed x 214013 + 2531011, value = (seed >> 16) & 0x7fff) that gives the same sequence on
// every platform. Each thread keeps its own seed, 1 until the thread seeds it, so concurrent
// renders neither race on nor disturb each other's sequence.
#include <cstdint>

void PLSeedRandom(uint32_t seed);
// 0 to 32767.
int32_t PLRandom();
