#pragma once
// The steps the match shares with the two views of VantrelColorPlus.
#include "ColorPlusParamNames.h"
#include "VantrelColorPlusPlugin.h"
#include "framework/EffectParams.h"
#include "image/core/PLErr.h"
#include "image/core/Progress.h"
#include "ofxsrc/Vantrel/Common/ColourCodes.h"

namespace colorplus_match {

using vantrel::Check;

// The colour transfer (colour/ColourTransferEntry.h) a transfer method runs: its kind
// (QVTransferKind) and the colour mode it runs in (PLTransferSpace). The colour matrix is
// estimated apart and runs none (kQVTransferNone), as does a value of no option.
struct LibraryTransfer {
  int32_t kind;
  int32_t colourMode;
};
LibraryTransfer LibraryTransferOf(colorplus::TransferMethod method);

// The controls the match and the render's roads both read, at a time: the apply amount and the
// lightest level the filter keeps as fractions, and whether the shapes mask.
inline double ApplyAmountAt(const qvofx::EffectParams& params, double time) {
  return params.doubleAt(colorplus::kApplyAmount, time, colorplus::kApplyAmountDefault) * 0.01;
}
inline double IgnoreLightestAt(const qvofx::EffectParams& params, double time) {
  return params.doubleAt(colorplus::kIgnoreLightest, time, colorplus::kIgnoreLightestDefault) *
         0.01;
}
inline bool MaskingAt(const qvofx::EffectParams& params, double time) {
  return params.intAt(colorplus::kApplyMasking, time, colorplus::kApplyMaskingDefault) != 0;
}

// The running progress of the match; a report is also the abort point. Without a progress
// object nothing is reported.
struct ProgressSteps {
  QVIdleAndProgressClass* progress = nullptr;
  float value = 0.0f;
  void add(float step);
  void set(float v) {
    value = v;
    add(0.0f);
  }
};

// Lays a side's mask into the alpha of a 4-channel image of that side: a circle fades the alpha
// outside it (its radius a fraction of the image's larger side), a window or region keeps the
// alpha inside it, a matte of the image's size gives its chosen channel, scaled between pixel
// types, as the alpha. Each shape inverts when asked. Off: nothing.
void ApplySideMask(PLImage& image, const SideMask& mask, ProgressSteps& progress);

// Carries corners of an output frame into an input shown fitted into it
// (mapOutputPointToInput).
void MapCornersToInput(ShapeCorners& corners, double inputWidth, double inputHeight,
                       double outputWidth, double outputHeight);

} // namespace colorplus_match
