#pragma once
// Small helpers shared by the flow's source files: size checks and a float view of a PLImage for
// row workers (the float check and the row loop: image/pixels/PixelRows.h).
#include <cstdint>
#include <initializer_list>

#include "image/core/PLErr.h"
#include "image/core/PLImage.h"
#include "image/pixels/PixelRows.h"

namespace flowimg {

// A float image seen as logical rows: row(y) is the first float of logical row y.
struct FloatView {
  uint8_t* base = nullptr; // logical row 0
  int64_t step = 0;        // bytes from one logical row to the next (negative when bottom-up)
  int64_t width = 0;
  int64_t height = 0;

  explicit FloatView(const PLImage* image)
      : base(image->RawPixelAddress(0, 0)), step(image->rowStep), width(image->width),
        height(image->height) {}
  FloatView(uint8_t* rowZero, int64_t rowStep, int64_t w, int64_t h)
      : base(rowZero), step(rowStep), width(w), height(h) {}
  float* row(int64_t y) const { return reinterpret_cast<float*>(base + y * step); }
};

inline void RequireSameSize(const PLImage* a, const PLImage* b) {
  if (a->width != b->width || a->height != b->height) PLThrow(kPLErrInvalid);
}

// The images of the mismatch terms: two-channel terms, gradient and displacement, one-channel
// grey levels, all of one size; else PLErr 5.
inline void NeedMismatchImages(const PLImage* bTerms, const PLImage* greyA, const PLImage* greyB,
                               const PLImage* grad, const PLImage* disp) {
  plpix::NeedFloat(bTerms, 2);
  plpix::NeedFloat(greyA, 1);
  plpix::NeedFloat(greyB, 1);
  plpix::NeedFloat(grad, 2);
  plpix::NeedFloat(disp, 2);
  for (const PLImage* i : {greyB, grad, disp, bTerms}) RequireSameSize(greyA, i);
}

// The image operations of the image core report refusals as codes; inside the flow they are
// failures like any other.
inline void ThrowIfCode(int32_t code) {
  if (code != 0) PLThrow(code);
}

} // namespace flowimg
