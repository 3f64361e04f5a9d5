// Gradients, structure and mismatch terms, the Gauss-Newton update, vector upsampling and the
// displacement constraints of the coarse-to-fine solver.
#include <climits>
#include <cmath>

#include "FlowDispatch.h"
#include "FlowImages.h"
#include "FlowOps.h"
#include "FlowTermsAVX2.h"
#include "image/filtering/Samplers.h"
#include "image/pixels/PixelRows.h"

// Each dispatching function below reads its own switch anew on every call, so a changed value
// takes effect with the next call. The functions ending in CPU never look at them and can be
// called directly whatever the switches say.
int32_t gOpenCLModeImageCalcGrad = 0;
int32_t gOpenCLModeImageCalcGradAndA = 0;
int32_t gOpenCLModeImageCalcA = 0;
int32_t gOpenCLModeImageUserCAdjust = 0;
int32_t gOpenCLModeImageCalcB = 0;
int32_t gOpenCLModeImageCalcNewDisp = 0;
int32_t gOpenCLModeReSampleAndScaleVectors = 0;
int32_t gOpenCLModeImageUserAdjustD = 0;

using flowimg::FloatView;
using flowimg::RequireSameSize;
using plpix::ForRowBands;
using plpix::NeedFloat;

namespace {

// A null image gives false instead of being dereferenced, so the dispatching functions can ask
// before the arguments have been checked. bottomUp is compared as a truth value: 1 and 2 count as
// the same order.
bool SameRowOrder(std::initializer_list<const PLImage*> images) {
  const PLImage* first = nullptr;
  for (const PLImage* i : images) {
    if (!i) return false;
    if (!first)
      first = i;
    else if ((i->bottomUp != 0) != (first->bottomUp != 0))
      return false;
  }
  return true;
}

// Writes the gradient (and with WithA the structure terms) of one pixel.
template <bool WithA> inline void PutGradient(float* g, float* a, int64_t x, float gx, float gy) {
  g[2 * x] = gx;
  g[2 * x + 1] = gy;
  // Without WithA the pointer a is null, so these writes have to vanish at compile time. The order
  // xx, xy, yy is the one NewDispRows reads back: a gradient of (3, -2) is stored as 9, -6, 4.
  if constexpr (WithA) {
    a[3 * x] = gx * gx;
    a[3 * x + 1] = gx * gy;
    a[3 * x + 2] = gy * gy;
  }
}

// Which vertical differences exist on a row of a plain image.
enum class Vertical { Both, UpOnly, DownOnly, None };

// The mean of the one-sided differences that exist (one of them at the first and last index).
template <Vertical V>
inline float VerticalDifference(const float* up, const float* down, int64_t x, float v) {
  // With up 1, v 4 and down 9 the results are 4 for Both, 3 for UpOnly and 5 for DownOnly. The
  // pointer of a missing row is null, and only the branch chosen at compile time touches a
  // pointer. In exact arithmetic v cancels out of the first form, but shortening it to half of
  // down - up would change the rounding.
  if constexpr (V == Vertical::Both)
    return ((v - up[x]) + (down[x] - v)) * 0.5f;
  else if constexpr (V == Vertical::UpOnly)
    return v - up[x];
  else if constexpr (V == Vertical::DownOnly)
    return down[x] - v;
  else
    return 0.0f; // a one-pixel-high image has no difference
}

// The first and last columns are handled apart from the loop so that the inner pixels need no edge
// test. A row of 2, 5, 11 gives the horizontal gradients 3, 4.5, 6: one-sided at both ends and the
// mean of 3 and 6 between them.
template <bool WithA, Vertical V>
void PlainGradientRow(const float* c, const float* up, const float* down, float* g, float* a,
                      int64_t w) {
  // A single column has no neighbour on either side, so c[1] and c[w - 2] must not be read. With
  // two columns the loop below runs zero times and the two end cases cover the row.
  if (w == 1) {
    PutGradient<WithA>(g, a, 0, 0.0f, VerticalDifference<V>(up, down, 0, c[0]));
    return;
  }
  PutGradient<WithA>(g, a, 0, c[1] - c[0], VerticalDifference<V>(up, down, 0, c[0]));
  for (int64_t x = 1; x <= w - 2; ++x) {
    const float v = c[x];
    PutGradient<WithA>(g, a, x, ((v - c[x - 1]) + (c[x + 1] - v)) * 0.5f,
                       VerticalDifference<V>(up, down, x, v));
  }
  const float v = c[w - 1];
  PutGradient<WithA>(g, a, w - 1, v - c[w - 2], VerticalDifference<V>(up, down, w - 1, v));
}

// Gradients of rows first..last; with WithA also the structure terms; LatLong for kPLEdgeLatLong.
template <bool LatLong, bool WithA>
void GradRows(const PLImage* gradImage, const PLImage* aImage, const PLImage* greyImage,
              int64_t first, int64_t last) {
  FloatView grey(greyImage), grad(gradImage);
  const int64_t w = grey.width, h = grey.height;
  for (int64_t y = first; y <= last; ++y) {
    const float* c = grey.row(y);
    float* g = grad.row(y);
    float* a = nullptr;
    if constexpr (WithA) a = FloatView(aImage).row(y);
    // The rows above and below; null where the image ends (plain edges) or the pole row with
    // its half-turn column offset (lat-long).
    const float* up = y >= 1 ? grey.row(y - 1) : nullptr;
    const float* down = y <= h - 2 ? grey.row(y + 1) : nullptr;
    if constexpr (LatLong) {
      // Stepping over a pole lands on the same row half a turn away. With w = 8, column 6 of the
      // top row takes column 2 of that row as its upper neighbour. An odd width rounds the half
      // turn down.
      const int64_t half = w / 2;
      for (int64_t x = 0; x < w; ++x) {
        const float v = c[x];
        // Columns close into a ring: column 0 has column w - 1 on its left and the last column has
        // column 0 on its right. At width 1 both neighbours are the pixel itself and the
        // horizontal gradient is 0.
        const int64_t xl = x >= 1 ? x - 1 : w - 1;
        const int64_t xr = x <= w - 2 ? x + 1 : 0;
        const int64_t xo = (x + half) % w;
        const float u = up ? up[x] : c[xo];
        const float d = down ? down[x] : c[xo];
        PutGradient<WithA>(g, a, x, ((v - c[xl]) + (c[xr] - v)) * 0.5f, ((v - u) + (d - v)) * 0.5f);
      }
    } else if (up && down) {
      // The choice between the vertical cases is made once per row, so the pixel loop carries no
      // test for missing rows. An image one pixel high ends in the None case.
      PlainGradientRow<WithA, Vertical::Both>(c, up, down, g, a, w);
    } else if (up) {
      PlainGradientRow<WithA, Vertical::UpOnly>(c, up, down, g, a, w);
    } else if (down) {
      PlainGradientRow<WithA, Vertical::DownOnly>(c, up, down, g, a, w);
    } else {
      PlainGradientRow<WithA, Vertical::None>(c, up, down, g, a, w);
    }
  }
}

template <bool WithA>
void GradImage(PLImage* grad, PLImage* aTerms, PLImage* grey, int32_t edgeMode) {
  // VisitFlag hands the lambda an object whose type carries the flag, which turns the run-time
  // edge mode into a template argument. Every mode other than kPLEdgeLatLong takes the plain form.
  // Bands write only their own rows of the outputs and merely read neighbouring rows of grey, so
  // they do not depend on each other's results.
  VisitFlag(edgeMode == kPLEdgeLatLong, [&](auto latLong) {
    ForRowBands(grey->height, [&](int32_t first, int32_t last) {
      GradRows<decltype(latLong)::value, WithA>(grad, aTerms, grey, first, last);
    });
  });
}

// This has to store the same products in the same order as PutGradient, so that calculating
// gradient and terms together or one after the other agrees. Pixels whose gradient
// PLImageUserCAdjust has cleared get three zero terms here.
void ARows(const PLImage* aImage, const PLImage* gradImage, int64_t first, int64_t last) {
  FloatView a(aImage), g(gradImage);
  for (int64_t y = first; y <= last; ++y) {
    float* ar = a.row(y);
    const float* gr = g.row(y);
    for (int64_t x = 0; x < a.width; ++x) {
      const float gx = gr[2 * x], gy = gr[2 * x + 1];
      ar[3 * x] = gx * gx;
      ar[3 * x + 1] = gx * gy;
      ar[3 * x + 2] = gy * gy;
    }
  }
}

// Mismatch terms of rows first..last.
template <bool LatLong, bool Masked>
void BRows(const PLImage* bImage, const PLImage* greyA, const PLImage* greyB,
           const PLImage* gradImage, const PLImage* dispImage, const PLImage* maskB, int64_t first,
           int64_t last) {
  FloatView bt(bImage), a(greyA), g(gradImage), d(dispImage);
  const int64_t w = a.width, h = a.height;
  const float wf = static_cast<float>(w), hf = static_cast<float>(h);
  const float lastX = static_cast<float>(w - 1), lastY = static_cast<float>(h - 1);
  const float half = static_cast<float>(w / 2);
  // The vector rows address grey B by 32-bit float offsets from its row 0.
  const int64_t bStride = greyB->rowStep / 4;
  // The vector code reads a cell of two by two samples whose base is at most w - 2 and h - 2,
  // hence the minimum of two on each axis. The stride counts floats, so rowStep must divide by 4,
  // and it may be negative. The product keeps the offsets within 32 bits: a stride of 4096 and
  // 2160 rows give 4096 * 2161 = 8851456, far below the limit.
  const bool vector = !LatLong && !Masked && w >= 2 && h >= 2 && greyB->rowStep % 4 == 0 &&
                      (bStride < 0 ? -bStride : bStride) * (h + 1) < INT32_MAX &&
                      flowavx2::TermRowsRun();
  for (int64_t y = first; y <= last; ++y) {
    float* br = bt.row(y);
    const float* ar = a.row(y);
    const float* gr = g.row(y);
    const float* dr = d.row(y);
    const float yf = static_cast<float>(y);
    int64_t x = 0;
    // The return value is the number of columns already done, a multiple of 8, and the scalar loop
    // continues from there. For w = 21 the vector code fills columns 0 to 15 and the loop 16 to
    // 20; without the vector code x stays 0 and the loop does the whole row.
    if (vector)
      x = flowavx2::MismatchColumns({br, ar, gr, dr,
                                     reinterpret_cast<const float*>(greyB->RawPixelAddress(0, 0)),
                                     bStride, w, h, y});
    for (; x < w; ++x) {
      const float dx = dr[2 * x], dy = dr[2 * x + 1];
      float px, py;
      if constexpr (LatLong) {
        // Displacements of a full image size or more get zero terms. For shorter ones a single
        // addition or subtraction of the size brings the position back into range, which the steps
        // below rely on.
        if (std::fabs(dx) >= wf || std::fabs(dy) >= hf) {
          br[2 * x] = 0.0f;
          br[2 * x + 1] = 0.0f;
          continue;
        }
        // The sample is taken at the pixel minus its displacement; the sign of the step in
        // NewDispRows belongs to this convention. With w = 100, x = 3 and dx = 10 the position is
        // -7, which wraps to 93.
        px = static_cast<float>(x) - dx;
        py = yf - dy;
        if (px < 0.0f)
          px += wf;
        else if (px >= wf)
          px -= wf;
        int wraps = 0;
        if (py < 0.0f) {
          py += hf;
          ++wraps;
        } else if (py >= hf) {
          py -= hf;
          ++wraps;
        }
        // Crossing a pole continues down the opposite meridian. With w = 100 and h = 50 the
        // position (10, -2) first becomes (10, 48) and then (60, 2): half a turn round and
        // mirrored at the pole. A py of 0 is left alone because hf - 0 would be hf, beyond the
        // valid rows.
        if (wraps & 1) {
          px += half;
          if (px >= wf) px -= wf;
          if (py != 0.0f) py = hf - py;
        }
      } else {
        px = static_cast<float>(x) - dx;
        py = yf - dy;
        // Positions exactly on the last column or row still count as inside. Zero terms make the
        // numerators in NewDispRows zero, so a pixel that points out of the image keeps its
        // vector.
        if (px < 0.0f || px > lastX || py < 0.0f || py > lastY) {
          br[2 * x] = 0.0f;
          br[2 * x + 1] = 0.0f;
          continue;
        }
      }
      if constexpr (Masked) {
        // The mask is sampled at the displaced position, just as grey B is, so it tells whether
        // the samples used there are valid. The threshold leaves room for little more than
        // rounding: ones with a weight of 0.01 on a zero pixel give 0.99, and the pixel is
        // dropped.
        const float mb = LatLong ? SampleBilinearLatLong_F32_1ch(maskB, px, py).v[0]
                                 : SampleBilinearClamp<float, 1>(maskB, px, py).v[0];
        if (mb < 0.999f) {
          br[2 * x] = 0.0f;
          br[2 * x + 1] = 0.0f;
          continue;
        }
      }
      const float sb = LatLong ? SampleBilinearLatLong_F32_1ch(greyB, px, py).v[0]
                               : SampleBilinearClamp<float, 1>(greyB, px, py).v[0];
      // With a sample of 120, a grey A value of 110 and a gradient of (3, -2) the mismatch is 10
      // and the terms are 30 and -20.
      const float m = sb - ar[x];
      br[2 * x] = m * gr[2 * x];
      br[2 * x + 1] = m * gr[2 * x + 1];
    }
  }
}

void NewDispRows(const PLImage* dispImage, const PLImage* aImage, const PLImage* bImage,
                 int64_t first, int64_t last) {
  FloatView d(dispImage), a(aImage), b(bImage);
  const bool vector = flowavx2::TermRowsRun();
  for (int64_t y = first; y <= last; ++y) {
    float* dr = d.row(y);
    const float* ar = a.row(y);
    const float* br = b.row(y);
    // The vector form does whole groups of four pixels with the same formula and threshold; the
    // scalar loop finishes the row. A change to one of them has to be made in the other as well.
    int64_t x = vector ? flowavx2::UpdateColumns(dr, ar, br, d.width) : 0;
    for (; x < d.width; ++x) {
      const float ixx = ar[3 * x], ixy = ar[3 * x + 1], iyy = ar[3 * x + 2];
      const float bx = br[2 * x], by = br[2 * x + 1];
      // This is the negated determinant of the matrix (ixx, ixy; ixy, iyy). The numerators below
      // are negated too, so the quotients solve matrix * step = (bx, by). For terms 10, 2, 8 and b
      // = (30, -20), o is 4 - 80 = -76 and the step is -280 / -76 = 3.68 and 260 / -76 = -3.42.
      const float o = ixy * ixy - ixx * iyy;
      // A small determinant means the gradients fix no unique step, so the vector stays as it is;
      // this also rules out division by zero, and a NaN determinant fails the test. Apart from
      // rounding, the terms of one single gradient have determinant 0, so a real step needs terms
      // combined over several pixels.
      if (std::fabs(o) > 40.0f) {
        dr[2 * x] = dr[2 * x] + (ixy * by - iyy * bx) / o;
        dr[2 * x + 1] = dr[2 * x + 1] + (ixy * bx - ixx * by) / o;
      }
    }
  }
}

template <bool LatLong>
void UpsampleRows(const PLImage* fine, const PLImage* coarse, float sx, float sy, float rx,
                  float ry, int64_t first, int64_t last) {
  FloatView f(fine);
  // The vector code always loads two neighbouring coarse vectors and clamps at the borders, so it
  // needs a width of two and cannot serve the lat-long form, which samples across the seam.
  const bool vector = !LatLong && coarse->width >= 2 && flowavx2::TermRowsRun();
  for (int64_t y = first; y <= last; ++y) {
    float* fr = f.row(y);
    const float cy = static_cast<float>(y) * ry;
    int64_t x = 0;
    if (vector) {
      int64_t by;
      float fy;
      // All pixels of a fine row share the same coarse row pair and vertical weight, so that axis
      // is resolved once per row.
      plsample::ClampAxis(cy, coarse->height, &by, &fy);
      const uint8_t* top = coarse->RawPixelAddress(0, by);
      // With a single coarse row the lower row is the upper one again, so nothing is read past the
      // image.
      const uint8_t* bottom = top + (coarse->height > 1 ? coarse->rowStep : 0);
      x = flowavx2::UpsampleColumns({fr, reinterpret_cast<const float*>(top),
                                     reinterpret_cast<const float*>(bottom), f.width, coarse->width,
                                     fy, rx, sx, sy});
    }
    for (; x < f.width; ++x) {
      const float cx = static_cast<float>(x) * rx;
      const PLVec4 v = LatLong ? SampleBilinearLatLong_F32_2ch(coarse, cx, cy)
                               : SampleBilinearClamp<float, 2>(coarse, cx, cy);
      // Vectors are measured in pixels of their own level, so they grow with the image: at sx = 2
      // a coarse shift of 1.5 columns becomes 3 fine columns.
      fr[2 * x] = sx * v.v[0];
      fr[2 * x + 1] = sy * v.v[1];
    }
  }
}

} // namespace

// ---- Gradients and structure terms --------------------------------------------------------

void PLImageCalcGradCPU(PLImage* grad, PLImage* grey, int32_t edgeMode) {
  NeedFloat(grad, 2);
  NeedFloat(grey, 1);
  RequireSameSize(grad, grey);
  // MoveToCPU gets false for an image that is overwritten completely and true for one whose
  // present contents are read. An output that is only partly written must therefore pass true.
  grad->MoveToCPU(false);
  grey->MoveToCPU(true);
  GradImage<false>(grad, nullptr, grey, edgeMode);
}

void PLImageCalcGrad(PLImage* grad, PLImage* grey, int32_t edgeMode) {
  DispatchShort(
      FlowModeG(gOpenCLModeImageCalcGrad, SameRowOrder({grad, grey})),
      [&] { PLImageCalcGradCPU(grad, grey, edgeMode); },
      [&] { PLImageCalcGradOCL(grad, grey, edgeMode); });
}

void PLImageCalcACPU(PLImage* aTerms, PLImage* grad) {
  NeedFloat(aTerms, 3);
  NeedFloat(grad, 2);
  RequireSameSize(aTerms, grad);
  aTerms->MoveToCPU(false);
  grad->MoveToCPU(true);
  ForRowBands(grad->height, [&](int32_t first, int32_t last) { ARows(aTerms, grad, first, last); });
}

void PLImageCalcA(PLImage* aTerms, PLImage* grad) {
  DispatchShort(
      FlowModeG(gOpenCLModeImageCalcA, SameRowOrder({aTerms, grad})),
      [&] { PLImageCalcACPU(aTerms, grad); }, [&] { PLImageCalcAOCL(aTerms, grad); });
}

void PLImageCalcGradAndACPU(PLImage* grad, PLImage* aTerms, PLImage* grey, int32_t edgeMode) {
  NeedFloat(grad, 2);
  NeedFloat(aTerms, 3);
  NeedFloat(grey, 1);
  RequireSameSize(grad, grey);
  RequireSameSize(aTerms, grey);
  grad->MoveToCPU(false);
  aTerms->MoveToCPU(false);
  grey->MoveToCPU(true);
  GradImage<true>(grad, aTerms, grey, edgeMode);
}

void PLImageCalcGradAndA(PLImage* grad, PLImage* aTerms, PLImage* grey, int32_t edgeMode) {
  DispatchShort(
      FlowModeG(gOpenCLModeImageCalcGradAndA, SameRowOrder({grad, aTerms, grey})),
      [&] { PLImageCalcGradAndACPU(grad, aTerms, grey, edgeMode); },
      [&] { PLImageCalcGradAndAOCL(grad, aTerms, grey, edgeMode); });
}

void PLImageUserCAdjustCPU(PLImage* grad, PLImage* mask) {
  NeedFloat(grad, 2);
  NeedFloat(mask, 1);
  RequireSameSize(grad, mask);
  // Only some gradients are cleared and the others must survive, so this output is moved with its
  // contents.
  grad->MoveToCPU(true);
  mask->MoveToCPU(true);
  ForRowBands(grad->height, [&](int32_t first, int32_t last) {
    FloatView g(grad), m(mask);
    const int64_t w = g.width, h = g.height;
    for (int64_t y = first; y <= last; ++y) {
      float* gr = g.row(y);
      const float* mr = m.row(y);
      const float* mu = y >= 1 ? m.row(y - 1) : nullptr;
      const float* md = y <= h - 2 ? m.row(y + 1) : nullptr;
      for (int64_t x = 0; x < w; ++x) {
        // The four direct neighbours are the pixels a gradient is formed from, so a gradient is
        // cleared as soon as it could have drawn on a masked-out value. A mask row of 1 1 0 1 1
        // clears columns 1, 2 and 3. Diagonal neighbours do not matter, and those beyond the image
        // edge are passed over.
        const bool out = (x >= 1 && mr[x - 1] < 0.95f) || (x <= w - 2 && mr[x + 1] < 0.95f) ||
                         (mu && mu[x] < 0.95f) || (md && md[x] < 0.95f) || mr[x] < 0.95f;
        if (out) {
          gr[2 * x] = 0.0f;
          gr[2 * x + 1] = 0.0f;
        }
      }
    }
  });
}

void PLImageUserCAdjust(PLImage* grad, PLImage* mask) {
  // Rule G, with any mode but kOCLModeCPU selecting the OpenCL form.
  const int32_t mode = gOpenCLModeImageUserCAdjust != kOCLModeCPU ? kOCLModeOpenCL : kOCLModeCPU;
  DispatchShort(
      FlowModeG(mode), [&] { PLImageUserCAdjustCPU(grad, mask); },
      [&] { PLImageUserCAdjustOCL(grad, mask); });
}

// ---- Mismatch terms and update ------------------------------------------------------------

void PLImageCalcBCPU(PLImage* bTerms, PLImage* greyA, PLImage* greyB, PLImage* grad, PLImage* disp,
                     int32_t maskFlag, PLImage* maskB, PLImage* maskA, int32_t edgeMode) {
  (void)maskA;
  flowimg::NeedMismatchImages(bTerms, greyA, greyB, grad, disp);
  // Without the flag maskB may be null, because the unmasked form of BRows never touches it.
  if (maskFlag) {
    NeedFloat(maskB, 1);
    RequireSameSize(greyA, maskB);
    maskB->MoveToCPU(true);
  }
  // The output is replaced as a whole and moved without its contents, so it cannot also be one of
  // the inputs.
  if (bTerms == disp || bTerms == grad) PLThrow(kPLErrInvalid);
  bTerms->MoveToCPU(false);
  for (PLImage* i : {greyA, greyB, grad, disp}) i->MoveToCPU(true);
  // The two nested visits pick one of four instances of BRows, which keeps tests of edge mode and
  // masking out of the pixel loop.
  VisitFlag(edgeMode == kPLEdgeLatLong, [&](auto latLong) {
    VisitFlag(maskFlag != 0, [&](auto masked) {
      ForRowBands(greyA->height, [&](int32_t first, int32_t last) {
        BRows<decltype(latLong)::value, decltype(masked)::value>(bTerms, greyA, greyB, grad, disp,
                                                                 maskB, first, last);
      });
    });
  });
}

void PLImageCalcB(PLImage* bTerms, PLImage* greyA, PLImage* greyB, PLImage* grad, PLImage* disp,
                  int32_t maskFlag, PLImage* maskB, PLImage* maskA, int32_t edgeMode) {
  // The masks join the comparison only when they are in use, since a null mask would make
  // SameRowOrder answer false. With the flag set, maskA counts here even though the CPU form
  // ignores it.
  const bool sameOrder = maskFlag ? SameRowOrder({bTerms, greyA, greyB, grad, disp, maskA, maskB})
                                  : SameRowOrder({bTerms, greyA, greyB, grad, disp});
  DispatchShort(
      FlowModeG(gOpenCLModeImageCalcB, sameOrder),
      [&] { PLImageCalcBCPU(bTerms, greyA, greyB, grad, disp, maskFlag, maskB, maskA, edgeMode); },
      [&] { PLImageCalcBOCL(bTerms, greyA, greyB, grad, disp, maskFlag, maskB, maskA, edgeMode); });
}

void PLImageCalcNewDispCPU(int32_t level, PLImage* disp, PLImage* aTerms, PLImage* bTerms,
                           PLImage* greyA, PLImage* greyB) {
  (void)level;
  (void)greyA;
  (void)greyB;
  NeedFloat(disp, 2);
  NeedFloat(aTerms, 3);
  NeedFloat(bTerms, 2);
  RequireSameSize(disp, aTerms);
  RequireSameSize(disp, bTerms);
  if (disp == bTerms) PLThrow(kPLErrInvalid);
  // The step is added to the existing vector, and pixels below the determinant threshold keep
  // theirs, so the old displacements are needed.
  disp->MoveToCPU(true);
  aTerms->MoveToCPU(true);
  bTerms->MoveToCPU(true);
  ForRowBands(disp->height,
              [&](int32_t first, int32_t last) { NewDispRows(disp, aTerms, bTerms, first, last); });
}

void PLImageCalcNewDisp(int32_t level, PLImage* disp, PLImage* aTerms, PLImage* bTerms,
                        PLImage* greyA, PLImage* greyB) {
  DispatchShort(
      FlowModeG(gOpenCLModeImageCalcNewDisp, SameRowOrder({disp, aTerms, bTerms})),
      [&] { PLImageCalcNewDispCPU(level, disp, aTerms, bTerms, greyA, greyB); },
      [&] { PLImageCalcNewDispOCL(level, disp, aTerms, bTerms); });
}

// ---- Upsampling and constraints -----------------------------------------------------------

void PLReSampleAndScaleVectorsCPU(int32_t level, PLImage* fine, PLImage* coarse, int32_t edgeMode) {
  (void)level;
  NeedFloat(fine, 2);
  NeedFloat(coarse, 2);
  if (fine == coarse) PLThrow(kPLErrInvalid);
  // Any other edge mode returns without an error and leaves the fine image untouched.
  if (edgeMode != kPLEdgeBounded && edgeMode != kPLEdgeLatLong) return;
  // An empty fine image returns before the size check on the coarse one, so it never causes a
  // throw there.
  if (fine->width == 0 || fine->height == 0) return;
  fine->MoveToCPU(false);
  coarse->MoveToCPU(true);
  // Corner-aligned on bounded images, where a coarse level needs two samples on each axis; by
  // the size ratio on lat-long ones.
  const bool latLong = edgeMode == kPLEdgeLatLong;
  // Bounded, 5 coarse and 9 fine columns give sx = 8 / 4 = 2, and fine column 8 reads coarse
  // column 4, so the ends coincide. On lat-long images 4 and 8 columns also give 2, and fine
  // column 7 reads at 3.5, between the last column and the first.
  const int64_t ends = latLong ? 0 : 1;
  // The scales divide by the coarse size less ends, so this check also keeps the divisors from
  // being zero.
  if (coarse->width < 1 + ends || coarse->height < 1 + ends) PLThrow(kPLErrInvalid);
  const float sx =
      static_cast<float>(fine->width - ends) / static_cast<float>(coarse->width - ends);
  const float sy =
      static_cast<float>(fine->height - ends) / static_cast<float>(coarse->height - ends);
  const float rx = static_cast<float>(1.0 / static_cast<double>(sx));
  const float ry = static_cast<float>(1.0 / static_cast<double>(sy));
  VisitFlag(latLong, [&](auto wrap) {
    ForRowBands(fine->height, [&](int32_t first, int32_t last) {
      UpsampleRows<decltype(wrap)::value>(fine, coarse, sx, sy, rx, ry, first, last);
    });
  });
}

void PLReSampleAndScaleVectors(int32_t level, PLImage* fine, PLImage* coarse, int32_t edgeMode) {
  DispatchShort(
      FlowModeG(gOpenCLModeReSampleAndScaleVectors),
      [&] { PLReSampleAndScaleVectorsCPU(level, fine, coarse, edgeMode); },
      [&] { PLReSampleAndScaleVectorsOCL(level, fine, coarse, edgeMode); });
}

void PLImageUserAdjustDCPU(PLImage* disp, PLImage* constraintVectors, PLImage* constraintWeights) {
  NeedFloat(disp, 2);
  NeedFloat(constraintVectors, 2);
  NeedFloat(constraintWeights, 1);
  RequireSameSize(disp, constraintVectors);
  RequireSameSize(disp, constraintWeights);
  if (disp == constraintVectors) PLThrow(kPLErrInvalid);
  disp->MoveToCPU(true);
  constraintVectors->MoveToCPU(true);
  constraintWeights->MoveToCPU(true);
  ForRowBands(disp->height, [&](int32_t first, int32_t last) {
    FloatView d(disp), v(constraintVectors), wt(constraintWeights);
    for (int64_t y = first; y <= last; ++y) {
      float* dr = d.row(y);
      const float* vr = v.row(y);
      const float* wr = wt.row(y);
      for (int64_t x = 0; x < d.width; ++x) {
        const float wgt = wr[x];
        // The vectors are stored multiplied by their weight: (6, -2) with weight 2 sets the
        // displacement to (3, -1). Any weight other than zero replaces the old vector entirely
        // rather than blending with it; zero keeps it and avoids the division.
        if (wgt != 0.0f) {
          dr[2 * x] = vr[2 * x] / wgt;
          dr[2 * x + 1] = vr[2 * x + 1] / wgt;
        }
      }
    }
  });
}

void PLImageUserAdjustD(PLImage* disp, PLImage* constraintVectors, PLImage* constraintWeights) {
  Dispatch(
      FlowModeM(gOpenCLModeImageUserAdjustD),
      [&] { PLImageUserAdjustDCPU(disp, constraintVectors, constraintWeights); },
      [&] { PLImageUserAdjustDOCL(disp, constraintVectors, constraintWeights); });
}

// The scan stops at the first vector that ends inside the image, borders included: at width 100,
// column 98 with a shift of 1 reaches 99 and is inside. A NaN component fails the comparisons and
// counts as outside, and an image without pixels gives true.
bool AllVectorsOutside(PLImage* disp) {
  NeedFloat(disp, 2);
  disp->MoveToCPU(true);
  FloatView d(disp);
  const float lastX = static_cast<float>(d.width - 1), lastY = static_cast<float>(d.height - 1);
  for (int64_t y = 0; y < d.height; ++y) {
    const float* r = d.row(y);
    const float yf = static_cast<float>(y);
    for (int64_t x = 0; x < d.width; ++x) {
      const float px = static_cast<float>(x) + r[2 * x], py = yf + r[2 * x + 1];
      if (px >= 0.0f && px <= lastX && py >= 0.0f && py <= lastY) return false;
    }
  }
  return true;
}

bool AnyNonZero(PLImage** levels, int32_t i) {
  // A missing array, level or pixel buffer, or a type other than float, gives false rather than an
  // error. The index itself is not checked, so i must lie within the array.
  if (!levels || !levels[i]) return false;
  PLImage* image = levels[i];
  if (image->pixelType != kPLPixelFloat || !image->pixels) return false;
  image->MoveToCPU(true);
  FloatView v(image);
  // All channels of a row are scanned as one run of values. Going row by row keeps any padding
  // between rows out of the test.
  const int64_t n = v.width * image->channels;
  for (int64_t y = 0; y < v.height; ++y) {
    const float* r = v.row(y);
    for (int64_t k = 0; k < n; ++k)
      if (r[k] != 0.0f) return true; // NaN is not 0 either
  }
  return false;
}
