// How VantrelColorPlus answers parameter and clip changes: it keeps the controls consistent
// with each other (what does not apply is disabled and hidden), carries out the push buttons
// (the two Reset buttons and Add Keyframe), gives a new instance's corners positions on its
// input, copies the overlay's parameters into the instance data and warns where the effect
// cannot work (Resolve's Edit page).
//
// Host statuses of the parameter and property calls are not looked at: a control a host will
// not change stays as it is.
#include <cmath>
#include <cstring>

#include "ColorPlusParamNames.h"
#include "VantrelColorPlusPlugin.h"
#include "framework/EffectParams.h"
#include "image/core/PLErr.h"
#include "ofxsrc/Vantrel/Common/ColourOverlay.h"
#include "ofxsrc/Vantrel/Common/ColourPlugins.h"

using namespace colorplus;

namespace {

// A null on either side compares unequal, even null with null, so a change without a name or a
// type matches no branch in the handler below.
bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// A corner value that still holds its zero start.
constexpr double kZeroTolerance = 1e-5;

} // namespace

bool VantrelColorPlusPlugin::buttonPressed(OfxImageEffectHandle effect, const char* name) const {
  return vantrel::ButtonPressed(*hostContext, effect, name);
}

// ---- Enabled and hidden controls ----------------------------------------------------------------

void VantrelColorPlusPlugin::applyReferenceKeyframeRule(OfxImageEffectHandle effect, int mode) {
  helper->setParamUsable(effect, kReferenceKeyframe, mode == kMatchKeyframe);
}

// The filter choice is read at the given time, and a value other than 0 makes both cut controls
// usable. They are switched together, so one is never usable without the other.
void VantrelColorPlusPlugin::applyFilterRule(OfxImageEffectHandle effect, double time) {
  const qvofx::EffectParams params(hostContext, effect);
  const bool on = params.intAt(kFilter, time) != 0;
  for (const char* name : {kIgnoreDarkest, kIgnoreLightest})
    helper->setParamUsable(effect, name, on);
}

// The sides are updated in order and the first non-zero status ends the pass: if the Source side
// fails, the Reference side, the keyframe rule and the filter rule keep their earlier state. The
// status is an OfxStatus carried as an int, with 0 for success.
int VantrelColorPlusPlugin::updateParamStates(OfxImageEffectHandle effect, double time) {
  const qvofx::EffectParams params(hostContext, effect);
  const int display = params.intAt(kDisplay, time);
  int status = updateSourceMaskControls(effect, time, display);
  if (status != 0) return status;
  status = updateReferenceMaskControls(effect, time, display);
  if (status != 0) return status;
  applyReferenceKeyframeRule(effect, matchModeAt(effect, time));
  applyFilterRule(effect, time);
  return 0;
}

int VantrelColorPlusPlugin::updateSourceMaskControls(OfxImageEffectHandle effect, double time,
                                                     int display) {
  return updateMaskControls(effect, time, display, true);
}

int VantrelColorPlusPlugin::updateReferenceMaskControls(OfxImageEffectHandle effect, double time,
                                                        int display) {
  return updateMaskControls(effect, time, display, false);
}

int VantrelColorPlusPlugin::updateMaskControls(OfxImageEffectHandle effect, double time,
                                               int display, bool sourceSide) {
  const MaskBlockNames& n = BlockNames(sourceSide);
  // A side's block shows in the result view and in that side's own view. With kDisplaySource the
  // Source's block is visible and the Reference's is hidden; with kDisplayResult both are visible.
  const bool visible =
      display == kDisplayResult || display == (sourceSide ? kDisplaySource : kDisplayReference);
  // Once the host is described, controls are hidden as well as disabled; before that they are just
  // enabled or disabled. The statuses count differently too: with parameter groups none is looked
  // at here, without groups a group that cannot be hidden or shown ends the update, and in the
  // undescribed case the first failing control does.
  if (hostContext->described) {
    if (hostContext->supportsParamGroups()) {
      helper->setParamEnabled(effect, n.group, visible);
      helper->setParamSecret(effect, n.group, !visible);
    } else {
      const OfxStatus status = helper->setParamSecret(effect, n.group, !visible);
      if (status != kOfxStatOK) return status;
    }
    for (const char* name : {n.shape, n.invert}) {
      helper->setParamEnabled(effect, name, visible);
      helper->setParamSecret(effect, name, !visible);
    }
  } else {
    for (const char* name : {n.shape, n.invert}) {
      const OfxStatus status = helper->setParamEnabled(effect, name, visible);
      if (status != kOfxStatOK) return status;
    }
  }
  // The shape's own controls come last and take the block's visibility along, so a hidden block
  // also switches off the controls of whichever shape is chosen.
  const qvofx::EffectParams params(hostContext, effect);
  return updateShapeControls(effect, visible, params.intAt(n.shape, time), sourceSide);
}

// The unnamed time is not used: the caller has already read the shape at the time it wants, and
// passes it in.
int VantrelColorPlusPlugin::updateSourceShapeControls(OfxImageEffectHandle effect, double,
                                                      bool visible, int shape) {
  return updateShapeControls(effect, visible, shape, true);
}

int VantrelColorPlusPlugin::updateReferenceShapeControls(OfxImageEffectHandle effect, double,
                                                         bool visible, int shape) {
  return updateShapeControls(effect, visible, shape, false);
}

int VantrelColorPlusPlugin::updateShapeControls(OfxImageEffectHandle effect, bool visible,
                                                int shape, bool sourceSide) {
  const MaskBlockNames& n = BlockNames(sourceSide);
  const bool circle = shape == kShapeCircle;
  // A window is given by two opposite corners, places 0 and 2, and a quad by all four. For a
  // visible window, corners 0 and 2 are therefore enabled while corners 1 and 3, the radius and
  // the centre are disabled. The reset button follows visibility alone, whatever the shape.
  const bool twoCorners = shape == kShapeWindow || shape == kShapeQuad;
  const bool fourCorners = shape == kShapeQuad;
  struct Control {
    const char* name;
    bool enabled;
  };
  const Control controls[] = {
      {n.radius, visible && circle},
      {n.centerX, visible && circle},
      {n.centerY, visible && circle},
      {n.corners[0], visible && twoCorners},
      {n.corners[1], visible && fourCorners},
      {n.corners[2], visible && twoCorners},
      {n.corners[3], visible && fourCorners},
      {n.reset, visible},
      {n.matteChannel, visible && shape == kShapeMatte},
  };
  // Every control in the table is written on each call, not just those of the new shape, which is
  // what switches off the controls of the shape chosen before. On a described host a refused
  // control is passed over and the loop goes on; otherwise the first failure returns its status
  // and the controls after it stay as they were.
  for (const Control& c : controls) {
    const OfxStatus status = helper->setParamEnabled(effect, c.name, c.enabled);
    if (hostContext->described) {
      helper->setParamSecret(effect, c.name, !c.enabled);
    } else if (status != kOfxStatOK) {
      return status;
    }
  }
  return 0;
}

// ---- Corners ------------------------------------------------------------------------------------

int VantrelColorPlusPlugin::getInputDimensions(OfxImageEffectHandle effect, double time, int* width,
                                               int* height, bool sourceSide) const {
  // The size comes back through the two pointers and the return value is 0 in every case. A
  // failure to read the clip arrives as a thrown PLErr, so a caller has to catch it rather than
  // test the result.
  vantrel::ClipSizeAtFullScale(*hostContext, *helper, *errorHandler, effect,
                               sourceSide ? sourceClipName : referenceClipName, time,
                               hostContext->isNuke() || hostContext->isResolve(),
                               "VantrelColorPlus::getInputDimensions()", width, height);
  return 0;
}

// Corners are ordered top left, top right, bottom right, bottom left, the order placeCorners reads
// them back in. The result is 0 when they are written, or when Fusion has no size to give yet, and
// 1 when the size cannot be read; in the last two cases no parameter has been touched.
int VantrelColorPlusPlugin::resetCornerPositions(OfxImageEffectHandle effect, double time,
                                                 bool sourceSide) {
  const MaskBlockNames& n = BlockNames(sourceSide);
  const qvofx::EffectParams params(hostContext, effect);
  int k = hostContext->imageOriginType();
  double corners[4][2];
  // In Vegas the corners are fractions of the image, which placeCorners multiplies by the width
  // and height, so no clip size is needed here. Other hosts store positions in pixels.
  if (vegasHost) {
    const double lowerLeft[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    const double upperLeft[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::memcpy(corners, k == kOriginUpperLeft ? upperLeft : lowerLeft, sizeof corners);
  } else {
    int w = 0, h = 0;
    try {
      getInputDimensions(effect, time, &w, &h, sourceSide);
    } catch (PLErr) {
      return 1;
    }
    // Fusion can answer with an empty size. Writing corners from it would give positions of -1,
    // which would no longer count as untouched; left at zero, they can still be placed by a later
    // clip change.
    if (hostContext->isFusion() && w == 0 && h == 0) return 0;
    // For pixel positions the origin in force at this time replaces the host's own origin type
    // read above.
    k = originKindAt(effect, time);
    // Corners lie on the last pixel, not on the edge beyond it. For 1920 x 1080, x1 is 1919 and y1
    // is 1079, so the top left is (0, 1079) from a lower left origin and (0, 0) from an upper left
    // one. From the centre, hw is 960 and hh is 540, which puts the top left at (-959, 539) and
    // the bottom right at (959, -539).
    const double x1 = w - 1.0, y1 = h - 1.0;
    const double hw = w / 2.0, hh = h / 2.0;
    const double lowerLeft[4][2] = {{0, y1}, {x1, y1}, {x1, 0}, {0, 0}};
    const double upperLeft[4][2] = {{0, 0}, {x1, 0}, {x1, y1}, {0, y1}};
    const double centre[4][2] = {
        {1 - hw, hh - 1}, {hw - 1, hh - 1}, {hw - 1, 1 - hh}, {1 - hw, 1 - hh}};
    // An origin that is neither upper left nor centre is treated as lower left.
    const double(*chosen)[2] =
        k == kOriginUpperLeft ? upperLeft : (k == kOriginCentre ? centre : lowerLeft);
    std::memcpy(corners, chosen, sizeof corners);
  }
  // A corner the host shows disabled is enabled for the write and disabled again after it.
  const bool toggleEnabled = !hostContext->isFusion();
  bool wasDisabled[4] = {false, false, false, false};
  for (int i = 0; i < 4; ++i) {
    if (!toggleEnabled) continue;
    wasDisabled[i] = params.intProperty(n.corners[i], kOfxParamPropEnabled, 1) == 0;
    if (wasDisabled[i]) params.setIntProperty(n.corners[i], kOfxParamPropEnabled, 1);
  }
  // Keys go before the new values are written, so that an animated corner does not keep moving
  // through its old positions after the reset.
  for (const char* corner : n.corners) {
    if (params.keyCount(corner) > 0) params.deleteAllKeys(corner);
  }
  // All four are written even when a window uses just two, so a later switch to a quad finds its
  // other corners placed as well.
  for (int i = 0; i < 4; ++i) params.setDouble2(n.corners[i], corners[i][0], corners[i][1]);
  for (int i = 0; i < 4; ++i) {
    if (wasDisabled[i]) params.setIntProperty(n.corners[i], kOfxParamPropEnabled, 0);
  }
  return 0;
}

int VantrelColorPlusPlugin::applySideCornerRule(OfxImageEffectHandle effect, double time,
                                                bool sourceSide) {
  // A single key or a single coordinate away from zero marks the whole side as placed, and nothing
  // is written. After a reset one corner may well sit at (0, 0), but the others do not, so the
  // side is left alone the next time.
  const MaskBlockNames& n = BlockNames(sourceSide);
  const qvofx::EffectParams params(hostContext, effect);
  // Only corners that never got positions of their own: no keys, every value still zero.
  for (const char* corner : n.corners) {
    if (params.keyCount(corner) > 0) return 0;
    double v[2] = {0.0, 0.0};
    params.doublesAt(corner, time, 2, v);
    if (std::fabs(v[0]) > kZeroTolerance || std::fabs(v[1]) > kZeroTolerance) return 0;
  }
  return resetCornerPositions(effect, time, sourceSide);
}

// ---- Instance data ------------------------------------------------------------------------------

void VantrelColorPlusPlugin::copyOverlayParams(OfxImageEffectHandle effect, double time,
                                               VantrelColorPlusInstanceData* data) {
  const qvofx::EffectParams params(hostContext, effect);
  data->sourceShape = params.intAt(kSourceBlock.shape, time);
  data->referenceShape = params.intAt(kReferenceBlock.shape, time);
  // The overlay switch and the colours are read here without a time, while the shapes and the
  // origin are read at the given one. The change handler reads the switch and the colours at the
  // time of the change.
  data->overlayVisible = params.intValue(kDisplayOverlays) == 1;
  params.doublesValue(kSourceOverlayColor, 3, data->sourceOverlayColor);
  params.doublesValue(kReferenceOverlayColor, 3, data->referenceOverlayColor);
  // Without an origin parameter the record keeps the origin it has. A value outside the range from
  // lower left to centre is stored as 0.
  if (params.has(kImageOrigin)) {
    const int origin = params.intAt(kImageOrigin, time);
    data->originKind = origin >= kOriginLowerLeft && origin <= kOriginCentre ? origin : 0;
  }
}

void VantrelColorPlusPlugin::readSourceSizeForOverlay(OfxImageEffectHandle effect, double time,
                                                      VantrelColorPlusInstanceData* data) {
  // Nothing to read without a Source; the size stays as it was.
  if (!helper->isClipConnected(effect, sourceClipName)) return;
  const vantrel::HostImage image(*hostContext, effect, sourceClipName, time);
  if (!image.get()) {
    // A missing image can come with an OK status. It is turned into a failure here, so that the
    // message does not report success.
    const OfxStatus status = image.status() == kOfxStatOK ? kOfxStatFailed : image.status();
    errorHandler->postErrorMessage(effect, status,
                                   "VantrelColorPlusPlugin::instanceChangedVantrelColorPlus()",
                                   "Failed to get source image.");
    // A status that maps to no error still has to throw something other than kPLErrNone, hence the
    // fallback. The exception passes through instanceChangedVantrelColorPlus, which does not catch
    // it, and the recorded size is left unchanged.
    const int code = qvofx::QVOfxHelper::ofxStatusToPLErr(status);
    PLThrow(code != kPLErrNone ? code : kPLErrInvalid);
  }
  int w = 0, h = 0;
  helper->getImageBoundsSize(image.get(), &w, &h);
  data->sourceSize[0] = w;
  data->sourceSize[1] = h;
}

// ---- The handler --------------------------------------------------------------------------------

int VantrelColorPlusPlugin::handleSelector(OfxImageEffectHandle effect, double time,
                                           const char* selector, const char* target,
                                           int optionCount) {
  // The callers that need the choice treat a negative result as no choice made.
  return vantrel::KeyChoiceFromSelector(*hostContext, effect, time, selector, target, optionCount);
}

int VantrelColorPlusPlugin::handleGeometryChange(OfxImageEffectHandle effect, double time,
                                                 VantrelColorPlusInstanceData* data) {
  const qvofx::EffectParams params(hostContext, effect);
  const int display = params.intAt(kDisplay, time);
  // This status is dropped: the shape controls of the displayed side are set again below, and a
  // failure there is the one returned.
  updateParamStates(effect, time);
  const int srcShape = params.intAt(kSourceBlock.shape, time);
  const int refShape = params.intAt(kReferenceBlock.shape, time);
  int status = 0;
  if (display == kDisplayReference) {
    status = updateReferenceShapeControls(effect, time, true, refShape);
  } else if (display == kDisplaySource) {
    status = updateSourceShapeControls(effect, time, true, srcShape);
  } else {
    status = updateSourceShapeControls(effect, time, true, srcShape);
    if (status == 0) status = updateReferenceShapeControls(effect, time, true, refShape);
  }
  if (status != 0) return status;
  // The record follows the shape just in a single side's view, and for shapes from circle to quad.
  // In the result view, or with another shape such as the matte, it keeps the last shape stored.
  if (vantrel::gColourOverlay) {
    if (display == kDisplaySource && srcShape >= kShapeCircle && srcShape <= kShapeQuad) {
      data->sourceShape = srcShape;
    } else if (display == kDisplayReference && refShape >= kShapeCircle && refShape <= kShapeQuad) {
      data->referenceShape = refShape;
    }
  }
  return 0;
}

// Creation and later changes take separate paths. The first sets every control state, fills the
// record and may place the Source's corners; the second finds the changed name in one chain of
// comparisons and updates what depends on it. A name that matches nothing is answered with
// kOfxStatOK.
OfxStatus VantrelColorPlusPlugin::instanceChangedVantrelColorPlus(OfxImageEffectHandle effect,
                                                                  bool initializing, double time,
                                                                  const char*, const char* type,
                                                                  const char* name) {
  VantrelColorPlusInstanceData* data = instanceData(effect);
  // The Edit page is recognised by its filter context. The warning is given at creation, which
  // then ends successfully without setting any control.
  const bool resolveEditPage =
      hostContext->isResolve() &&
      Equal(vantrel::EffectContext(*hostContext, effect), kOfxImageEffectContextFilter);
  const bool resolveColorPage = onResolveColorPage(effect);
  const qvofx::EffectParams params(hostContext, effect);
  const bool overlay = vantrel::gColourOverlay != nullptr;

  if (initializing) {
    if (resolveEditPage) {
      qvofx::ShowWarningBox("Vantrel Color Plus plugin cannot be applied in DaVinci Resolve "
                            "Edit page. Please use it in the Fusion and Color pages.",
                            "Talvix Effects Warning");
      return kOfxStatOK;
    }
    if (resolveColorPage) {
      // The Color page loses the keyframe controls, and the match mode gives way to the variant
      // without a keyframe option.
      helper->setParamSecret(effect, kAddKeyframe, true);
      helper->setParamSecret(effect, kReferenceKeyframe, true);
      helper->setParamSecret(effect, kMatchMode, true);
      helper->setParamSecret(effect, kMatchModeNoKeyframeOption, false);
    }
    // This has to precede copyOverlayParams, which writes through the record without testing it.
    if (instanceDataMissing(effect)) return kOfxStatFailed;
    updateParamStates(effect, time);
    if (overlay) copyOverlayParams(effect, time, data);
    // Vegas and Nuke get no starting corners here. Elsewhere the Source's are placed at the host's
    // initial parameter time; the Reference's wait until its clip changes.
    if (vegasHost || hostContext->isNuke()) return kOfxStatOK;
    return applySideCornerRule(effect, hostContext->initialParamTime(), true);
  }

  // Every instance action comes after create-instance stored the record.
  if (!data) return kOfxStatFailed;
  // This does not return: an origin change carries on through the steps below. The record alone is
  // updated, and the corner parameters keep their values.
  if (Equal(name, kImageOrigin) && overlay && params.has(kImageOrigin)) {
    const int origin = params.intAt(kImageOrigin, time);
    data->originKind = origin >= kOriginLowerLeft && origin <= kOriginCentre ? origin : 0;
  }
  if (!vegasHost && Equal(type, kOfxTypeClip)) {
    if (Equal(name, sourceClipName)) return applySideCornerRule(effect, time, true);
    if (Equal(name, referenceClipName)) return applySideCornerRule(effect, time, false);
  }
  // It stands before the name test, so a change that names nothing refreshes the size too.
  if (hostContext->isBaselight()) readSourceSizeForOverlay(effect, time, data);
  if (!name) return kOfxStatOK;

  if (Equal(name, kFilter)) {
    applyFilterRule(effect, time);
  } else if (Equal(name, kSourceBlock.reset) || Equal(name, kReferenceBlock.reset)) {
    if (buttonPressed(effect, name)) {
      resetCornerPositions(effect, time, Equal(name, kSourceBlock.reset));
    }
  } else if (Equal(name, kAddKeyframe)) {
    // The current time is both the key's place and its value: pressed at 48, the button sets a key
    // at 48 that holds 48.
    if (buttonPressed(effect, name)) params.setDoubleAt(kReferenceKeyframe, time, time);
  } else if (Equal(name, kDisplay)) {
    const int display = params.intAt(kDisplay, time);
    int status = updateSourceMaskControls(effect, time, display);
    if (status == 0) status = updateReferenceMaskControls(effect, time, display);
    if (status != 0) return status;
  } else if (Equal(name, kSourceBlock.shape) || Equal(name, kReferenceBlock.shape)) {
    const bool source = Equal(name, kSourceBlock.shape);
    const int shape = params.intAt(name, time);
    // The block is taken as visible without reading the display choice. The overlay's shape is
    // stored after this succeeds, so a failure leaves the record as it was.
    const int status = updateShapeControls(effect, true, shape, source);
    if (status != 0) return status;
    if (overlay) (source ? data->sourceShape : data->referenceShape) = shape;
  } else if (Equal(name, kDisplayOverlays)) {
    if (overlay) data->overlayVisible = params.intAt(kDisplayOverlays, time) == 1;
  } else if (Equal(name, kSourceOverlayColor)) {
    params.doublesAt(kSourceOverlayColor, time, 3, data->sourceOverlayColor);
  } else if (Equal(name, kReferenceOverlayColor)) {
    params.doublesAt(kReferenceOverlayColor, time, 3, data->referenceOverlayColor);
  } else if (Equal(name, kTransferMethodSelector)) {
    handleSelector(effect, time, name, kTransferMethod, kColorPlusTransferMethodCount);
  } else if (Equal(name, kMatchModeSelector)) {
    handleSelector(effect, time, name, kMatchMode, kMatchModeCount);
  } else if (Equal(name, kSourceBlock.shapeSelector) ||
             Equal(name, kReferenceBlock.shapeSelector)) {
    const bool source = Equal(name, kSourceBlock.shapeSelector);
    const int shape = handleSelector(effect, time, name, BlockNames(source).shape, kShapeCount);
    if (shape >= 0) {
      const int status = updateShapeControls(effect, true, shape, source);
      if (status != 0) return status;
    }
  } else if (Equal(name, kMatchMode) || Equal(name, kMatchModeNoKeyframeOption)) {
    // Both match mode parameters lead here, and matchModeAt supplies the mode, so the rule does
    // not depend on which of the two changed.
    applyReferenceKeyframeRule(effect, matchModeAt(effect, time));
  } else {
    // What remains may be a centre, radius or corner of either side. They share one handler, which
    // reads both shapes itself and so needs no word of which control moved.
    for (bool source : {true, false}) {
      const MaskBlockNames& n = BlockNames(source);
      const char* geometry[] = {n.centerX,    n.centerY,    n.radius,    n.corners[0],
                                n.corners[1], n.corners[2], n.corners[3]};
      for (const char* g : geometry) {
        if (Equal(name, g)) return handleGeometryChange(effect, time, data);
      }
    }
  }
  return kOfxStatOK;
}
