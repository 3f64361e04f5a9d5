// The windows of VantrelColor: where their corners start, how they map to image pixels, and the
// frame size the overlay places them with.
//
// Corners are fractions 0..1 of the image on hosts that keep positions that way; elsewhere they
// are pixels of clip 1's image at full scale, measured from the image origin the host uses (or
// the user chose): lower left with y up, upper left with y down, or the image centre with y up.
// The overlay draws them through the same mapping, so the window the user sees is the window
// that is applied.
#include <cmath>

#include "ColorParamNames.h"
#include "VantrelColorOverlay.h"
#include "VantrelColorPlugin.h"
#include "framework/EffectParams.h"
#include "image/core/PLErr.h"
#include "ofxsrc/Vantrel/Common/ColourPlugins.h"

using namespace color;

namespace {

// A corner value that still holds its zero start.
constexpr double kZeroTolerance = 1e-5;

// v limited to [0, bound]; a value that is no number goes to 0.
double ClampTo(double v, double bound) {
  if (!(v > 0.0)) return 0.0;
  return v > bound ? bound : v;
}

} // namespace

int VantrelColorPlugin::imageOriginMode(OfxImageEffectHandle effect, double time) const {
  return vantrel::ImageOriginAt(*hostContext, effect, time);
}

int VantrelColorPlugin::setDefaultPositions(OfxImageEffectHandle effect, double time, int* width,
                                            int* height) {
  vantrel::ClipSizeAtFullScale(*hostContext, *helper, *errorHandler, effect, clip1Name(effect),
                               time, hostContext->isNuke(),
                               "SorvelPlanarPlugin::setDefaultPositions()", width, height);
  return 0;
}

int VantrelColorPlugin::resetWindowCorners(OfxImageEffectHandle effect, double time) {
  double left = 0.0, right = 1.0, top = 1.0, bottom = 0.0;
  if (normalizedPositions) {
    if (hostContext->imageOriginType() == kOriginUpperLeft) {
      top = 0.0;
      bottom = 1.0;
    }
  } else {
    int w = 0, h = 0;
    try {
      setDefaultPositions(effect, time, &w, &h);
    } catch (PLErr) {
      return 1;
    }
    if (hostContext->isFusion() && w == 0 && h == 0) return 0;
    switch (imageOriginMode(effect, time)) {
    case kOriginCentre:
      left = 1.0 - w / 2.0;
      right = w / 2.0 - 1.0;
      top = h / 2.0 - 1.0;
      bottom = 1.0 - h / 2.0;
      break;
    case kOriginUpperLeft:
      left = 0.0;
      right = w - 1.0;
      top = 0.0;
      bottom = h - 1.0;
      break;
    default:
      left = 0.0;
      right = w - 1.0;
      top = h - 1.0;
      bottom = 0.0;
      break;
    }
  }
  struct Corner {
    const char* name;
    double x, y;
  };
  const Corner corners[4] = {{kTargetTopLeft, left, top},
                             {kSourceTopRight, right, top},
                             {kTargetBottomRight, right, bottom},
                             {kSourceBottomLeft, left, bottom}};
  const qvofx::EffectParams params(hostContext, effect);
  // A corner the host shows disabled is enabled for the write and disabled again after it.
  const bool toggleEnabled = !hostContext->isFusion();
  bool wasDisabled[4] = {false, false, false, false};
  for (int i = 0; i < 4; ++i) {
    if (!toggleEnabled) continue;
    wasDisabled[i] = params.intProperty(corners[i].name, kOfxParamPropEnabled, 1) == 0;
    if (wasDisabled[i]) params.setIntProperty(corners[i].name, kOfxParamPropEnabled, 1);
  }
  for (const Corner& c : corners) {
    if (params.keyCount(c.name) > 0) params.deleteAllKeys(c.name);
    params.setDouble2(c.name, c.x, c.y);
  }
  for (int i = 0; i < 4; ++i) {
    if (wasDisabled[i]) params.setIntProperty(corners[i].name, kOfxParamPropEnabled, 0);
  }
  if (VantrelColorData* data = instanceData(effect)) data->sourceBoundsValid = false;
  return 0;
}

int VantrelColorPlugin::getWindowCorners(OfxImageEffectHandle effect, double time, int width,
                                         int height, const double renderScale[2],
                                         WindowCorners* corners) const {
  const WindowPlacement placement =
      windowPlacement(effect, time, normalizedPositions ? 0 : imageOriginMode(effect, time));
  placeWindows(placement, width, height, renderScale, corners);
  return 0;
}

WindowPlacement VantrelColorPlugin::windowPlacement(OfxImageEffectHandle effect, double time,
                                                    int origin) const {
  const qvofx::EffectParams params(hostContext, effect);
  WindowPlacement placement;
  for (int i = 0; i < 4; ++i) params.doublesAt(kWindowCorners[i], time, 2, placement.corners[i]);
  placement.origin = origin;
  return placement;
}

void VantrelColorPlugin::placeWindows(const WindowPlacement& placement, int width, int height,
                                      const double renderScale[2], WindowCorners* corners) const {
  double v[4][2];
  for (int i = 0; i < 4; ++i) {
    v[i][0] = placement.corners[i][0];
    v[i][1] = placement.corners[i][1];
  }
  const double w = width;
  const double h = height;
  if (normalizedPositions) {
    for (auto& c : v) {
      c[0] *= w;
      c[1] *= h;
    }
  } else {
    // Pixels at full scale from the host's origin, to pixels of this image from its lower left.
    const double sx = renderScale ? renderScale[0] : 1.0;
    const double sy = renderScale ? renderScale[1] : 1.0;
    const int mode = placement.origin;
    for (auto& c : v) {
      c[0] *= sx;
      c[1] *= sy;
      if (mode == kOriginCentre) {
        c[0] += w * 0.5;
        c[1] += h * 0.5;
      } else if (mode == kOriginUpperLeft) {
        c[1] = h - c[1];
      }
    }
  }
  for (auto& c : v) {
    c[0] = ClampTo(c[0], w);
    c[1] = ClampTo(c[1], h);
  }
  corners->target = {v[0][0], v[0][1], v[1][0], v[1][1]};
  corners->source = {v[2][0], v[2][1], v[3][0], v[3][1]};
}

bool VantrelColorPlugin::windowCornersUnset(OfxImageEffectHandle effect, double) const {
  const qvofx::EffectParams params(hostContext, effect);
  for (const char* corner : kWindowCorners) {
    if (params.keyCount(corner) > 0) return false;
    double v[2] = {0.0, 0.0};
    params.doublesValue(corner, 2, v);
    if (std::fabs(v[0]) > kZeroTolerance || std::fabs(v[1]) > kZeroTolerance) return false;
  }
  return true;
}

void VantrelColorPlugin::updateSourceBounds(OfxImageEffectHandle effect,
                                            VantrelColorOverlayData* record, double time) {
  VantrelColorData* data = instanceData(effect);
  if (!data || !record) return;
  if (data->sourceBoundsValid && std::fabs(record->boundsTime - time) < 1e-5) return;
  data->sourceBoundsValid = false;
  // The corners are pixels of clip 1's image, so its frame is the one they are placed in.
  if (helper->isClipConnected(effect, clip1Name(effect))) {
    const vantrel::HostImage image(*hostContext, effect, clip1Name(effect), time);
    if (image.get()) {
      int w = 0, h = 0;
      vantrel::FullScaleImageSize(*hostContext, *helper, image.get(), &w, &h);
      record->boundsTime = time;
      record->sourceWidth = w;
      record->sourceHeight = h;
      record->halfWidth = w / 2.0;
      record->halfHeight = h / 2.0;
      data->sourceBoundsValid = true;
    }
  }
  if (!data->sourceBoundsValid) {
    record->boundsTime = time;
    record->sourceWidth = record->sourceHeight = 0.0;
    record->halfWidth = record->halfHeight = 0.0;
  }
}
