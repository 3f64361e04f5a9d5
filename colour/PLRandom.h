#pragma once
// Pseudo-random numbers of the colour library: a 15-bit linear congruential generator
// (seed = seed x 214013 + 2531011, value = (seed >> 16) & 0x7fff) that gives the same sequence on
// every platform. Each sequence belongs to the call that draws from it and starts from the seed
// that call gives, so that what one render draws depends on that render's inputs alone: never on
// the renders that ran before it on the same thread, nor on the thread.
#include <cstdint>

class PLRandomSequence {
public:
  // 1 is where the C library's generator starts when nothing seeds it.
  explicit PLRandomSequence(uint32_t seed = 1) : seed_(seed) {}
  // 0 to 32767.
  int32_t Next() {
    seed_ = seed_ * 214013u + 2531011u;
    return static_cast<int32_t>((seed_ >> 16) & 0x7fffu);
  }

private:
  uint32_t seed_;
};
