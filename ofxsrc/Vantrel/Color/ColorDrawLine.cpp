// Anti-aliased lines drawn into images: the window outline on hosts without an overlay. Shared
// rules: ColorImageOps.h.
#include <algorithm>
#include <cmath>

#include "ColorImageOps.h"
#include "colour/ColourRows.h"
#include "image/OpenCL/OCLLaunch.h"
#include "image/pixels/Geometry.h"

// Draws a line by visiting the pixels of a clipped box around the segment and blending the colour
// in at a coverage that falls with the distance from it. PLDrawLine checks the input, then hands
// Dispatch the mode variable with a CPU and an OpenCL path. The CPU path builds a Pen for the
// image's pixel type, which converts the colour once, so that one loop serves integer and float
// images.
int32_t gOpenCLModeDrawLine = 0;

using namespace plpix;
using namespace plcolour;

namespace {

// A value of [0, 1] in a pixel type's scale, rounded; values outside are held to the range.
template <class T> T Scaled(float v) {
  constexpr float full = static_cast<float>(kFullValue<T>);
  // The cast truncates, so adding 0.5 rounds to nearest: with a full value of 255, 0.5 gives 127.5
  // + 0.5 = 128.
  return static_cast<T>(static_cast<int32_t>(Clamp01(v) * full + 0.5f));
}

// The first and last index of a span [low, high] clipped to [0, last]; first > last when it
// misses.
void ClipSpan(double low, double high, int64_t last, int64_t* first, int64_t* end) {
  // Past this test low <= last and high >= 0, so both clamped ends lie in [0, last] and the casts
  // cannot overflow, however far off the line is.
  if (high < 0.0 || low > static_cast<double>(last)) {
    *first = 0;
    *end = -1;
    return;
  }
  *first = static_cast<int64_t>(std::max(low, 0.0));
  *end = static_cast<int64_t>(std::min(high, static_cast<double>(last)));
}

// The pen of one pixel type: its colour and the blend of a coverage (a fraction of a) into a
// pixel.
template <class T> struct Pen;

// Float colours are stored as given, so values above 1 reach the blend; only the coverage is
// clamped.
template <> struct Pen<float> {
  float r, g, b, a;
  Pen(float r, float g, float b, float a) : r(r), g(g), b(b), a(a) {}
  void blend(PLImage& image, int64_t x, int64_t y, float coverage) const {
    image.blendPixelRGBAF(x, y, r, g, b, std::clamp(coverage * a, 0.0f, 1.0f));
  }
};

template <class T> struct Pen {
  T r, g, b;
  float a;
  Pen(float r, float g, float b, float a)
      : r(Scaled<T>(r)), g(Scaled<T>(g)), b(Scaled<T>(b)), a(a) {}
  void blend(PLImage& image, int64_t x, int64_t y, float coverage) const {
    const T c = Scaled<T>(coverage * a);
    // Float has its own specialisation, so a one-byte type or a 16-bit one is left to tell apart
    // here.
    if constexpr (sizeof(T) == 1)
      image.blendPixelRGBA8(x, y, r, g, b, c);
    else
      image.blendPixelRGBA16(x, y, r, g, b, c);
  }
};

template <class T>
void DrawLine(PLImage& image, float x0, float y0, float x1, float y1, float w, const Pen<T>& pen) {
  // Half the width of the fully covered core. For w = 5, h is 2 and outer 3: a pixel 2.25 away
  // gets coverage 0.75, one 3 away none.
  const float h = w > 1.0f ? (w - 1.0f) * 0.5f : 0.0f;
  const float outer = h + 1.0f;
  int64_t top = 0, bottom = 0, left = 0, right = 0;
  const double margin = static_cast<double>(outer) + 1.0;
  ClipSpan(std::floor(std::min(y0, y1)) - margin, std::ceil(std::max(y0, y1)) + margin,
           image.height - 1, &top, &bottom);
  ClipSpan(std::floor(std::min(x0, x1)) - margin, std::ceil(std::max(x0, x1)) + margin,
           image.width - 1, &left, &right);
  for (int64_t y = top; y <= bottom; ++y) {
    for (int64_t x = left; x <= right; ++x) {
      const float d =
          DistanceToSegment(x0, y0, x1, y1, static_cast<float>(x), static_cast<float>(y));
      const float e = d * d;
      // Squared distances are compared so that the square root is taken in the soft edge only.
      if (e <= h * h)
        pen.blend(image, x, y, 1.0f);
      else if (e < outer * outer)
        pen.blend(image, x, y, outer - std::sqrt(e));
    }
  }
}

void NeedLineInput(PLImage* image, float x0, float y0, float x1, float y1, float w) {
  if (!image || image->channels != 4 || !IntegerOrFloat(*image)) PLThrow(kPLErrInvalid);
  for (float v : {x0, y0, x1, y1, w}) {
    if (!std::isfinite(v)) PLThrow(kPLErrInvalid);
  }
}

} // namespace

void PLDrawLineCPU(PLImage* image, float x0, float y0, float x1, float y1, float w, float r,
                   float g, float b, float a) {
  NeedLineInput(image, x0, y0, x1, y1, w);
  PLImage& im = *image;
  Prepare(im, true);
  if (Empty(im)) return;
  VisitPixelType(im.pixelType, [&](auto type) {
    DrawLine(im, x0, y0, x1, y1, w, Pen<decltype(type)>(r, g, b, a));
  });
}

void PLDrawLineOCL(PLImage* image, float x0, float y0, float x1, float y1, float w, float r,
                   float g, float b, float a) {
  PLImage& im = Need(image);
  OCLRunOverImage(im, "OCLPLDrawLine", [&](OCLKernelArgs& args) {
    args.Int(im.width).Int(im.height).Float(x0).Float(y0).Float(x1).Float(y1).Float(w);
    args.Float(r).Float(g).Float(b).Float(a);
  });
}

void PLDrawLine(PLImage* image, float x0, float y0, float x1, float y1, float w, float r, float g,
                float b, float a) {
  // Checked before the dispatch, so that both paths refuse the same input.
  NeedLineInput(image, x0, y0, x1, y1, w);
  Dispatch(
      gOpenCLModeDrawLine, [&] { PLDrawLineCPU(image, x0, y0, x1, y1, w, r, g, b, a); },
      [&] { PLDrawLineOCL(image, x0, y0, x1, y1, w, r, g, b, a); });
}
