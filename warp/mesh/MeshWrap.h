#pragma once
// 360-degree wrap of the forward mesh warp's working image.
//
// Under wrap the working image is a whole latitude-longitude panorama of W columns (one turn of
// longitude) and H rows (pole to pole). A position past the left or right edge comes back from
// the other side; a row past the top or bottom edge continues over the pole: mirrored back into
// the image and half a turn (W / 2 columns, integer halving) around. So the folded space repeats
// every W columns and every 2H rows, rows H..2H-1 of a period showing image rows H-1..0 shifted.
// Every place that folds a working-image coordinate (the single-pixel plot, the start of a span,
// the choice of a row lock) uses these steps, so a lock always belongs to the row it guards.
#include <cstdint>

#include "warp/mesh/PixelRules.h"

namespace meshwarp {

// The image row of scan row y: y taken modulo 2H, then mirrored when in the band beyond the
// pole. It is the row that WrapPosition gives, whatever the column.
inline int32_t WrapRow(int32_t y, int32_t h) {
  const int64_t period = 2 * static_cast<int64_t>(h);
  int64_t r = y % period;
  if (r < 0) r += period;
  return static_cast<int32_t>(r > h - 1 ? period - 1 - r : r);
}

// The image pixel (wx, wy) that the unbounded position (x, y) stands for; w, h at least 1.
inline void WrapPosition(int32_t x, int32_t y, int32_t w, int32_t h, int32_t* wx, int32_t* wy) {
  int32_t c = x % w;
  if (c < 0) c += w;
  const int64_t period = 2 * static_cast<int64_t>(h);
  int64_t r = y % period;
  if (r < 0) r += period;
  if (r > h - 1) {
    c += w / 2;
    if (c >= w) c -= w;
    r = period - 1 - r;
  }
  *wx = c;
  *wy = static_cast<int32_t>(r);
}

// Folds (x, y) and hands the pixel to Rule with the folded position and its working address.
template <class Rule>
inline void WrapPlot(int32_t w, int32_t h, PLImage* working, const PLImage* count, int32_t x,
                     int32_t y, const float* colour) {
  int32_t wx, wy;
  WrapPosition(x, y, w, h, &wx, &wy);
  Rule::Apply(count->PixelAddress(wx, wy), wx, wy, colour, working->PixelAddress(wx, wy));
}

} // namespace meshwarp

// The named plots, one per rasteriser of the 360-degree kind: (W, H, working, count, x, y as
// the traversal produced them, colour).
#define VANTREL_WRAP_PLOT(S, W, B)                                                                 \
  inline void WrapPlotPixel_##S##_##W##_##B(int32_t w, int32_t h, PLImage* working,                \
                                            const PLImage* count, int32_t x, int32_t y,            \
                                            const float* colour) {                                 \
    meshwarp::WrapPlot<                                                                            \
        meshwarp::ColourRule<meshwarp::Pixel_##S, meshwarp::Pixel_##W, meshwarp::BlendRule::B>>(   \
        w, h, working, count, x, y, colour);                                                       \
  }
#define VANTREL_WRAP_PLOTS(S, W) VANTREL_WRAP_PLOT(S, W, Average) VANTREL_WRAP_PLOT(S, W, Over)
VANTREL_WRAP_PLOTS(U8, U8)
VANTREL_WRAP_PLOTS(U8, U16)
VANTREL_WRAP_PLOTS(U8, F32)
VANTREL_WRAP_PLOTS(U16, U8)
VANTREL_WRAP_PLOTS(U16, U16)
VANTREL_WRAP_PLOTS(U16, F32)
VANTREL_WRAP_PLOTS(F32, U8)
VANTREL_WRAP_PLOTS(F32, U16)
VANTREL_WRAP_PLOTS(F32, F32)
#undef VANTREL_WRAP_PLOTS
#undef VANTREL_WRAP_PLOT
