// Shapes drawn into alpha (or into the only channel of a mask): the axis-aligned window, the
// scan-line filled quadrilateral, the circle with a soft ring, and the inversions. Shared rules:
// ColourOps.h.
#include <cmath>
#include <type_traits>

#include "ColourOps.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/PixelRows.h"

// Cuts windows and soft circles out of a picture's alpha, fills polygons into alpha or a
// one-channel mask, and inverts a channel. The entry points check the image and its numbers, call
// Prepare, leave early on an empty image and choose a row template by pixel type. Window, circle
// and inversion rows are independent and run in bands, while the polygon fill is one pass because
// its edge list carries over from line to line. Window and circle clear or fade what they cut and
// leave the rest, whereas the polygon writes only full values, so its outside must be cleared
// beforehand.
int32_t gOpenCLModeDrawCircularRingsAlpha = 0;

using namespace plpix;

namespace {

bool AllFinite(std::initializer_list<double> values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

template <class T> constexpr T kFull = static_cast<T>(kPLMaxOf<T>);

// ---- window -------------------------------------------------------------------------------------

struct Window {
  float x0, x1, y0, y1;
  bool invert;
};

// Both bounds are inclusive, so x0 = 2 and x1 = 5 cover the four columns 2 to 5. The bounds must
// already be in ascending order.
template <class T>
void WindowRows(const PLImage& image, const Window& w, int32_t first, int32_t last) {
  const int64_t width = image.width;
  for (int32_t y = first; y <= last; ++y) {
    const float fy = static_cast<float>(y);
    const bool rowInside = w.y0 <= fy && fy <= w.y1;
    T* p = RowOf<T>(image, y) + 3;
    // A row outside the window is cleared whole, or left alone when inverted, because then only
    // the inside is cut.
    if (!rowInside) {
      if (!w.invert)
        for (int64_t x = 0; x < width; ++x) p[4 * x] = T(0);
      continue;
    }
    for (int64_t x = 0; x < width; ++x) {
      const float fx = static_cast<float>(x);
      const bool inside = w.x0 <= fx && fx <= w.x1;
      // One test serves both modes: without invert it clears pixels that are outside, with invert
      // those that are inside.
      if (inside == w.invert) p[4 * x] = T(0);
    }
  }
}

// ---- polygon fill -------------------------------------------------------------------------------

struct Edge {
  // x is the crossing with the current scan line and dx its change per line.
  float x, dx;
  int32_t from, to; // vertex indices
};

template <class T>
void FillSpan(const PLImage& image, int32_t channel, int64_t y, int64_t x0, int64_t x1) {
  const int64_t step = image.channels;
  T* p = RowOf<T>(image, y) + channel + x0 * step;
  for (int64_t x = x0; x <= x1; ++x, p += step) *p = kFull<T>;
}

template <class T>
void FillPolygonRows(const PLImage& image, int32_t channel, const float* xs, const float* ys,
                     int32_t n) {
  QVMemBlock orderBlock(QVMemCheckedSize(static_cast<uint64_t>(n), sizeof(int32_t)));
  // Each vertex adds at most its two edges, so 2n entries always suffice.
  QVMemBlock edgeBlock(QVMemCheckedSize(2 * static_cast<uint64_t>(n), sizeof(Edge)));
  int32_t* order = orderBlock.as<int32_t>();
  Edge* edges = edgeBlock.as<Edge>();

  // Vertex indices by ascending y (insertion sort: stable, n is tiny).
  for (int32_t i = 0; i < n; ++i) {
    int32_t j = i;
    while (j > 0 && ys[order[j - 1]] > ys[i]) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = i;
  }
  // Only lines inside the image are visited. Vertices above the first one are still picked up
  // there, since the loop below takes every vertex with y up to that line.
  double gFirst = std::ceil(static_cast<double>(ys[order[0]]));
  double gLast = std::floor(static_cast<double>(ys[order[n - 1]]));
  if (gFirst < 0.0) gFirst = 0.0;
  if (gLast > static_cast<double>(image.height - 1)) gLast = static_cast<double>(image.height - 1);
  if (gFirst > gLast) return;

  const double lastColumn = static_cast<double>(image.width - 1);
  int32_t visited = 0, active = 0;
  for (int64_t line = static_cast<int64_t>(gFirst); line <= static_cast<int64_t>(gLast); ++line) {
    const float g = static_cast<float>(line);
    // Edges leaving the vertices reached by this line downward.
    while (visited < n && ys[order[visited]] <= g) {
      const int32_t v = order[visited++];
      const int32_t neighbours[2] = {(v + 1) % n, (v + n - 1) % n};
      for (int32_t nb : neighbours) {
        // An edge is entered from its upper end only, and only if it reaches below this line. That
        // drops horizontal edges and keeps the divisor below positive.
        if (!(g < ys[nb])) continue;
        const float dx = (xs[nb] - xs[v]) / (ys[nb] - ys[v]);
        edges[active++] = Edge{xs[v] + (g - 1.0f - ys[v]) * dx, dx, v, nb};
      }
    }
    // Edges that end above or on this line are done.
    int32_t kept = 0;
    for (int32_t e = 0; e < active; ++e)
      if (!(ys[edges[e].from] <= g && ys[edges[e].to] <= g)) edges[kept++] = edges[e];
    active = kept;
    for (int32_t e = 0; e < active; ++e) edges[e].x += edges[e].dx;
    // Sorted again on every line, since edges of a self-crossing outline can swap places.
    for (int32_t i = 1; i < active; ++i) {
      Edge key = edges[i];
      int32_t j = i;
      while (j > 0 && edges[j - 1].x > key.x) {
        edges[j] = edges[j - 1];
        --j;
      }
      edges[j] = key;
    }
    // Crossings are taken in pairs, which is the even-odd rule: areas enclosed twice stay
    // unfilled.
    for (int32_t e = 0; e + 1 < active; e += 2) {
      const float xl = edges[e].x, xr = edges[e + 1].x;
      if (std::isnan(xl) || std::isnan(xr) || xl == xr) continue;
      // Whole columns between the crossings are filled, ends included: 2.3 to 5.8 gives 3 to 5.
      // Clamping happens in double, so a far-off crossing is never converted to an integer out of
      // range.
      double lo = std::ceil(static_cast<double>(xl));
      double hi = std::floor(static_cast<double>(xr));
      if (lo < 0.0) lo = 0.0;
      if (hi > lastColumn) hi = lastColumn;
      if (lo > hi) continue;
      FillSpan<T>(image, channel, line, static_cast<int64_t>(lo), static_cast<int64_t>(hi));
    }
  }
}

// Shared by the alpha and one-channel forms, which check the channel count first. Non-finite
// vertices are refused because a NaN would upset the sort by y. One or two vertices are accepted
// but paint nothing, as they enclose no width.
int32_t FillPolygon(PLImage* image, int32_t channel, const float* xs, const float* ys, int32_t n) {
  if (!image || !xs || !ys || n < 1 || !IntegerOrFloat(*image)) return kPLErrInvalid;
  for (int32_t i = 0; i < n; ++i)
    if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) return kPLErrInvalid;
  PLImage& img = *image;
  Prepare(img, true);
  if (Empty(img)) return 0;
  const auto fill =
      VisitPixelType(img.pixelType, [](auto t) { return &FillPolygonRows<decltype(t)>; });
  fill(img, channel, xs, ys, n);
  return 0;
}

// ---- circle -------------------------------------------------------------------------------------

struct Circle {
  float cx, cy, inner, outer, ring;
};

template <class T>
void CircleRows(const PLImage& image, const Circle& c, int32_t first, int32_t last) {
  const int64_t width = image.width;
  // A ring this thin gets a hard edge, which also avoids dividing by zero below.
  const bool fade = c.ring > 1e-5f;
  for (int32_t y = first; y <= last; ++y) {
    const float dy = static_cast<float>(y) - c.cy;
    T* p = RowOf<T>(image, y) + 3;
    for (int64_t x = 0; x < width; ++x) {
      const float dx = static_cast<float>(x) - c.cx;
      const float d = std::sqrt(dx * dx + dy * dy);
      T& a = p[4 * x];
      // Tested before the fade, so the factor below stays above 0.
      if (d >= c.outer) {
        a = T(0);
      } else if (d >= c.inner && fade) {
        // Falls from 1 at the inner radius towards 0 at the outer one and scales the alpha already
        // there. With inner 100, ring 20 and d = 105 it is 0.75, so an 8-bit alpha of 200 becomes
        // 150.
        const float f = 1.0f - (d - c.inner) / c.ring;
        if constexpr (std::is_same_v<T, float>)
          a = a * f;
        else
          a = ClampTrunc<T>(static_cast<float>(a) * f + 0.5f);
      }
    }
  }
}

// ---- inversions ---------------------------------------------------------------------------------

template <class T>
void InvertChannelRows(const PLImage& image, int32_t channel, int32_t first, int32_t last) {
  const int64_t step = image.channels, width = image.width;
  for (int32_t y = first; y <= last; ++y) {
    T* p = RowOf<T>(image, y) + channel;
    for (int64_t x = 0; x < width; ++x, p += step) {
      // Float values above 1 turn negative: 1.25 gives -0.25. For the unsigned integer types,
      // flipping the bits equals full value minus value, so 8-bit 200 gives 55.
      if constexpr (std::is_same_v<T, float>)
        *p = 1.0f - *p;
      else
        *p = static_cast<T>(~*p);
    }
  }
}

// The caller must have checked the pixel type and that the channel exists.
int32_t InvertOneChannel(PLImage& image, int32_t channel) {
  Prepare(image, true);
  if (Empty(image)) return 0;
  const auto rows =
      VisitPixelType(image.pixelType, [](auto t) { return &InvertChannelRows<decltype(t)>; });
  ForRowBands(image.height,
              [&](int32_t first, int32_t last) { rows(image, channel, first, last); });
  return 0;
}

} // namespace

int32_t QVWindowMask(PLImage* image, double x0, double x1, double y0, double y1, bool invert,
                     int32_t alphaMode) {
  if (!image) return kPLErrIncompatible;
  PLImage& img = *image;
  if (img.channels != 4 || !IntegerOrFloat(img) || !AllFinite({x0, x1, y0, y1}))
    return kPLErrInvalid;
  // Done before any alpha is cleared, because the colours need their original alpha to be divided
  // out. It takes effect even when the window turns out to be empty below.
  if (alphaMode == kWindowUnpremultiplyFirst) {
    if (int32_t r = PLUnpremultiply(&img)) return r;
  }
  Window w{static_cast<float>(x0), static_cast<float>(x1), static_cast<float>(y0),
           static_cast<float>(y1), invert};
  // A window without width or height leaves alpha untouched, inverted or not. The test follows the
  // narrowing to float, so doubles that round to the same float count as equal.
  if (w.x0 == w.x1 || w.y0 == w.y1) return 0;
  // Corners may come in either order; the row test would find nothing inside a reversed range.
  if (w.x0 > w.x1) std::swap(w.x0, w.x1);
  if (w.y0 > w.y1) std::swap(w.y0, w.y1);
  Prepare(img, true);
  if (Empty(img)) return 0;
  const auto rows = VisitPixelType(img.pixelType, [](auto t) { return &WindowRows<decltype(t)>; });
  ForRowBands(img.height, [&](int32_t first, int32_t last) { rows(img, w, first, last); });
  return 0;
}

int32_t FillPolygonIntoAlpha(PLImage* image, const float* xs, const float* ys, int32_t count) {
  // A null image passes through here and is refused by FillPolygon.
  if (image && image->channels != 4) return kPLErrInvalid;
  return FillPolygon(image, 3, xs, ys, count);
}

int32_t FillPolygonIntoChannel(PLImage* image, const float* xs, const float* ys, int32_t count) {
  if (image && image->channels != 1) return kPLErrInvalid;
  return FillPolygon(image, 0, xs, ys, count);
}

// The corners are joined in the order given, 0 to 3 and back to 0. Either direction of travel
// gives the same fill, but swapping two neighbouring corners makes a self-crossing shape.
int32_t QVQuadMask(PLImage* image, double x0, double x1, double x2, double x3, double y0, double y1,
                   double y2, double y3, bool invert) {
  if (!image) return kPLErrIncompatible;
  PLImage& img = *image;
  if ((img.channels != 4 && img.channels != 1) || !IntegerOrFloat(img) ||
      !AllFinite({x0, x1, x2, x3, y0, y1, y2, y3}))
    return kPLErrInvalid;
  const float xs[4] = {static_cast<float>(x0), static_cast<float>(x1), static_cast<float>(x2),
                       static_cast<float>(x3)};
  const float ys[4] = {static_cast<float>(y0), static_cast<float>(y1), static_cast<float>(y2),
                       static_cast<float>(y3)};
  // Doubles beyond the float range become infinities here.
  for (int32_t i = 0; i < 4; ++i)
    if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) return kPLErrInvalid;
  if (img.channels == 4) {
    if (int32_t r = FillPolygonIntoAlpha(&img, xs, ys, 4)) return r;
    // The inversion covers the whole channel, not just the quadrilateral: on a cleared alpha the
    // inside ends at zero and the outside at full.
    return invert ? InvertAlpha(&img) : 0;
  }
  if (int32_t r = FillPolygonIntoChannel(&img, xs, ys, 4)) return r;
  return invert ? InvertChannel(&img, 0) : 0;
}

int32_t DrawCircularRingsAlpha(PLImage* image, float radiusFraction, float ringWidth, float cx,
                               float cy) {
  // Checked before dispatch because the OpenCL form returns nothing and could not report bad
  // arguments.
  if (!image || image->channels != 4 || !IntegerOrFloat(*image) ||
      !AllFinite({radiusFraction, ringWidth, cx, cy}))
    return kPLErrInvalid;
  return DispatchShort(
      gOpenCLModeDrawCircularRingsAlpha,
      [&] { return DrawCircularRingsAlphaCPU(image, radiusFraction, ringWidth, cx, cy); },
      [&] { DrawCircularRingsAlphaOCL(image, radiusFraction, ringWidth, cx, cy); });
}

int32_t DrawCircularRingsAlphaCPU(PLImage* image, float radiusFraction, float ringWidth, float cx,
                                  float cy) {
  if (!image || image->channels != 4 || !IntegerOrFloat(*image) ||
      !AllFinite({radiusFraction, ringWidth, cx, cy}))
    return kPLErrInvalid;
  PLImage& img = *image;
  Prepare(img, true);
  if (Empty(img)) return 0;
  const float w = static_cast<float>(img.width), h = static_cast<float>(img.height);
  Circle c;
  c.cx = cx * static_cast<float>(img.width - 1);
  c.cy = cy * static_cast<float>(img.height - 1);
  c.inner = radiusFraction * std::sqrt(w * w + h * h) / 2.0f;
  // A ring width of 0 makes both radii equal, and everything from that radius outwards is cleared.
  c.outer = c.inner + ringWidth;
  c.ring = ringWidth;
  const auto rows = VisitPixelType(img.pixelType, [](auto t) { return &CircleRows<decltype(t)>; });
  ForRowBands(img.height, [&](int32_t first, int32_t last) { rows(img, c, first, last); });
  return 0;
}

int32_t InvertAlpha(PLImage* image) {
  if (!image || image->channels != 4 || !IntegerOrFloat(*image)) return kPLErrInvalid;
  return InvertOneChannel(*image, 3);
}

int32_t InvertChannel(PLImage* image, int32_t channel) {
  // Any existing channel may be inverted, colour included, whereas InvertAlpha insists on four
  // channels.
  if (!image || channel < 0 || channel >= image->channels || !IntegerOrFloat(*image))
    return kPLErrInvalid;
  return InvertOneChannel(*image, channel);
}
