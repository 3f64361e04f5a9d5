#pragma once
// The steps the match shares with the two views of VantrelColorPlus.
#include "VantrelColorPlusPlugin.h"
#include "image/core/PLErr.h"
#include "image/core/Progress.h"
#include "ofxsrc/Vantrel/Common/ColourCodes.h"

namespace colorplus_match {

using vantrel::Check;

// Values of the gamma choice: the match raises colour to 1 / 2.2 (Delinearize) or 2.2
// (Linearize) and the render undoes it.
enum GammaSpace : int { kGammaIgnore = 0, kGammaDelinearize = 1, kGammaLinearize = 2 };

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
