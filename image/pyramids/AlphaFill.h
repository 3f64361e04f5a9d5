#pragma once
// Filling where alpha is not full, and the mask tests that go with it.
#include <cstdint>

#include "image/core/PLImage.h"

// Mode values of the mask operations' OpenCL variants (Dispatch.h, short rule).
extern int32_t gOpenCLModeMaskFromAlpha;
extern int32_t gOpenCLModeMaskIsFullOff;

// Gives every pixel of a 4-channel image whose alpha is below full a colour diffused from the
// pixels with full alpha (PLFillHoles), then lays the image's own premultiplied pixels over it,
// so partly transparent pixels keep their colour in proportion to their alpha. copy holds the
// pixels to start from (the image's layout; premultiplied in place on the way); null: a copy of
// the image is made inside. A copy of another size fills nothing and is composited over the
// overlap from (0, 0). Returns 0 or the PLErr code of the failing step (5 for a null image or
// one without 4 channels, a copy of another channel count or pixel type); throws nothing.
int32_t PLFillNonFullAlpha(PLImage* image, PLImage* copy);

// One-channel image of alpha values into a hole mask: a value equal to the image's maximum
// becomes 0, any other (NaN included) the maximum. Half-float images are left unchanged. Runs on
// the calling thread. PLErr 5 for a null image or one with more than one channel.
void PLMaskFromAlpha(PLImage* mask);

// True when every pixel byte of the mask is 0 (rows scanned from the last up). PLErr 5 for a null
// image.
bool MaskIsFullOff(PLImage* mask);

// OpenCL variants, reached only with a bound device and mode 2; PLErr 11 without a device.
void PLMaskFromAlphaOCL(PLImage* mask);
bool MaskIsFullOffOCL(PLImage* mask);
