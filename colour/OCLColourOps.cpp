// OpenCL variants of the colour library's operations. The shared rules (device, images, argument
// order, output images) are in image/OpenCL/OCLLaunch.h.
#include <cmath>

#include "colour/ColourOps.h"
#include "image/OpenCL/OCLLaunch.h"
#include "image/core/PLImage.h"
#include "image/pixels/PixelRows.h"

using plpix::Need;

// ---- shapes -------------------------------------------------------------------------------------

void DrawCircularRingsAlphaOCL(PLImage* image, float radiusFraction, float ringWidth, float cx,
                               float cy) {
  PLImage& im = Need(image);
  const float w = static_cast<float>(im.width), h = static_cast<float>(im.height);
  // The centre is a fraction of the last pixel index, not of the size: cx 0.5 on a width of 101
  // gives column 50.
  const float centreX = cx * static_cast<float>(im.width - 1);
  const float centreY = cy * static_cast<float>(im.height - 1);
  // The radius is a fraction of half the diagonal: 300 by 400 with fraction 0.8 gives 200 pixels.
  // DrawCircularRingsAlphaCPU uses the same formulas, so a change here has to be made there too.
  const float inner = radiusFraction * std::sqrt(w * w + h * h) / 2.0f;
  const float outer = inner + ringWidth;
  OCLRunOverImage(im, "OCLDrawCircularRingsAlpha", [&](OCLKernelArgs& args) {
    args.Int(im.height)
        .Int(im.bottomUp)
        .Float(centreX)
        .Float(centreY)
        .Float(inner)
        .Float(outer)
        .Float(ringWidth);
  });
}
