/*
 * Draws two corner handles and the rectangle between them over the viewer, and lets the user drag
 * a corner. Of the four corners, 0 and 1 belong to the target window and 2 and 3 to the source
 * window; the instance record decides which pair is active. Drawing and pressing both start with
 * begin(), which collects the time, geometry and scale they share. A press marks a corner as
 * picked and opens an edit block, motion writes the corner's parameter, and release closes the
 * block and clears the mark. That state lives in a record kept with each interact.
 */
#include "VantrelColorOverlay.h"

#include <cmath>

#include "ColorParamNames.h"
#include "VantrelColorPlugin.h"
#include "framework/EffectParams.h"
#include "ofxsrc/Vantrel/Common/ColourPlugins.h"
#include "platform/winsys/gl_api.h"

using namespace color;

namespace {

// The first corner of the pair the overlay works on: the target window's, or the source
// window's while the colour source is shown.
int ActivePair(const VantrelColorData& data) { return data.overlayTargetWindow ? 0 : 2; }

} // namespace

OfxStatus VantrelColorOverlay::createInstance(OfxImageEffectHandle effect,
                                              OfxInteractHandle interact) {
  OfxPropertySetHandle properties = interactProperties(interact);
  // Checked before the record is allocated, so a failure here leaves nothing to release.
  if (!properties) return kOfxStatFailed;
  // Tying the interact to the corner parameters makes the host redraw it when one of them changes,
  // for example when a value is typed in.
  for (int i = 0; i < 4; ++i) {
    hostContext->propertySuite->propSetString(properties, kOfxInteractPropSlaveToParam, i,
                                              kWindowCorners[i]);
  }
  const qvofx::EffectParams params(hostContext, effect);
  auto* r = new VantrelColorOverlayData;
  // The handles are looked up once, in the order of kWindowCorners, so the index used for
  // cornerParam and picked is the same corner everywhere.
  for (int i = 0; i < 4; ++i) r->cornerParam[i] = params.handle(kWindowCorners[i]);
  keepRecord(interact, r);
  return kOfxStatOK;
}

// A false result means the overlay is off or has no record; draw() and penDown() then return OK
// without touching the frame, which may be only partly filled.
bool VantrelColorOverlay::begin(OfxImageEffectHandle effect, OfxInteractHandle interact,
                                OfxPropertySetHandle args, bool refreshBounds, Frame* frame) {
  VantrelColorData* data = plugin->instanceData(effect);
  if (!data || !data->overlayEnabled) return false;
  frame->record = static_cast<VantrelColorOverlayData*>(record(interact));
  if (!frame->record) return false;
  frame->time = vantrel::InteractTime(*hostContext, args);
  frame->originMode = plugin->imageOriginMode(effect, frame->time);
  vantrel::ProjectGeometry(*hostContext, effect, frame->projectSize, frame->projectOffset);
  // A press always refreshes the image size because penMotion() reuses it without refreshing. A
  // redraw does so only when the origin is not lower left. Repeated calls are cheap:
  // updateSourceBounds() returns at once while the bounds are valid for the same time, and it sets
  // the size to 0 when there is no image.
  if (refreshBounds || frame->originMode != kOriginLowerLeft) {
    plugin->updateSourceBounds(effect, frame->record, frame->time);
  }
  helper->getInteractPixelScale(args, &frame->pixelScale[0], &frame->pixelScale[1]);
  frame->first = ActivePair(*data);
  return true;
}

// Reads the corner at the frame's time, so an animated corner is shown where it stands then, and
// converts it in place to canvas coordinates. penMotion() makes the opposite conversion, so both
// must be given the same size, origin and project geometry, or a dragged corner would not stay
// under the pen.
void VantrelColorOverlay::cornerOnCanvas(const Frame& frame, int i, double* x, double* y) const {
  double v[2] = {0.0, 0.0};
  hostContext->parameterSuite->paramGetValueAtTime(frame.record->cornerParam[i], frame.time, &v[0],
                                                   &v[1]);
  const double size[2] = {frame.record->sourceWidth, frame.record->sourceHeight};
  vantrel::CornerToCanvas(*hostContext, frame.originMode, size, frame.projectSize,
                          frame.projectOffset, &v[0], &v[1]);
  *x = v[0];
  *y = v[1];
}

// Looks only at the active pair, so a mark left on the other window is ignored; -1 means no corner
// is held. The instance record is used without a check, so callers must first make sure that it
// exists.
int VantrelColorOverlay::pickedCorner(OfxImageEffectHandle effect,
                                      const VantrelColorOverlayData& record) const {
  const int first = ActivePair(*plugin->instanceData(effect));
  for (int i = first; i < first + 2; ++i) {
    if (record.picked[i]) return i;
  }
  return -1;
}

OfxStatus VantrelColorOverlay::draw(OfxImageEffectHandle effect, OfxInteractHandle interact,
                                    OfxPropertySetHandle args) {
  Frame frame;
  if (!begin(effect, interact, args, false, &frame)) return kOfxStatOK;
  const GLFunctions& gl = OpenGL();
  // The pixel scale is the size of one screen pixel in canvas units, so handles keep their size on
  // screen at any zoom. At a scale of 2 the cross is drawn with 2 * handleSize canvas units.
  const float a = static_cast<float>(handleSize * frame.pixelScale[0]);
  const float b = static_cast<float>(handleSize * frame.pixelScale[1]);
  double x[2] = {}, y[2] = {};
  for (int k = 0; k < 2; ++k) {
    const int i = frame.first + k;
    cornerOnCanvas(frame, i, &x[k], &y[k]);
    // Yellow, white while dragged.
    gl.glColor3d(1.0, 1.0, frame.record->picked[i] ? 1.0 : 0.0);
    // The matrix is saved and restored around each handle; otherwise the second handle would be
    // shifted by the first one's position, and so would the outline.
    gl.glPushMatrix();
    gl.glTranslated(x[k], y[k], 0.0);
    vantrel::drawCross(a, b);
    vantrel::drawCircle(a);
    gl.glPopMatrix();
  }
  // The rectangle the two corners span, in the colour of the second.
  gl.glBegin(GL_LINES);
  // GL_LINES takes the points in pairs, so each corner of the rectangle appears twice: eight
  // points make four separate edges.
  const double outline[8][2] = {{x[0], y[0]}, {x[1], y[0]}, {x[1], y[0]}, {x[1], y[1]},
                                {x[1], y[1]}, {x[0], y[1]}, {x[0], y[1]}, {x[0], y[0]}};
  for (const auto& p : outline) gl.glVertex2d(p[0], p[1]);
  gl.glEnd();
  return kOfxStatOK;
}

OfxStatus VantrelColorOverlay::penDown(OfxImageEffectHandle effect, OfxInteractHandle interact,
                                       OfxPropertySetHandle args) {
  Frame frame;
  if (!begin(effect, interact, args, true, &frame)) return kOfxStatOK;
  double penX = 0.0, penY = 0.0;
  if (!vantrel::PenPosition(*hostContext, args, &penX, &penY)) return kOfxStatReplyDefault;
  // Old marks are cleared first, so at most one corner is picked after a press, even if an earlier
  // drag never cleared its own.
  for (bool& p : frame.record->picked) p = false;
  for (int i = frame.first; i < frame.first + 2; ++i) {
    double x = 0.0, y = 0.0;
    cornerOnCanvas(frame, i, &x, &y);
    // The pick area is a box around the corner, scaled like the handles: at a scale of 2 it
    // reaches 2 * kPickTolerance canvas units to each side. Where two corners overlap, the first
    // of the pair wins.
    if (std::fabs(x - penX) < vantrel::kPickTolerance * frame.pixelScale[0] &&
        std::fabs(y - penY) < vantrel::kPickTolerance * frame.pixelScale[1]) {
      frame.record->picked[i] = true;
      const qvofx::EffectParams params(hostContext, effect);
      // Opened before the first motion, so that the many values written during a drag form one
      // edit. penUp() closes it.
      frame.record->beginEdit(hostContext->parameterSuite, params.paramSet(),
                              "VantrelColor view interaction");
      return kOfxStatOK;
    }
  }
  // The default reply tells the host that the press was not used here, so it can handle the press
  // itself.
  return kOfxStatReplyDefault;
}

OfxStatus VantrelColorOverlay::penMotion(OfxImageEffectHandle effect, OfxInteractHandle interact,
                                         OfxPropertySetHandle args) {
  VantrelColorData* data = plugin->instanceData(effect);
  if (!data || !data->overlayEnabled) return kOfxStatOK;
  auto* r = static_cast<VantrelColorOverlayData*>(record(interact));
  if (!r) return kOfxStatReplyDefault;
  const int i = pickedCorner(effect, *r);
  double x = 0.0, y = 0.0;
  if (i < 0 || !vantrel::PenPosition(*hostContext, args, &x, &y)) return kOfxStatReplyDefault;
  const double time = vantrel::InteractTime(*hostContext, args);
  double projectSize[2], projectOffset[2];
  vantrel::ProjectGeometry(*hostContext, effect, projectSize, projectOffset);
  const double size[2] = {r->sourceWidth, r->sourceHeight};
  // Turns the pen position in place into the corner's own units and origin, using the image size
  // stored at the press.
  vantrel::CanvasToCorner(*hostContext, plugin->imageOriginMode(effect, time), size, projectSize,
                          projectOffset, &x, &y);
  hostContext->parameterSuite->paramSetValue(r->cornerParam[i], x, y);
  return kOfxStatOK;
}

OfxStatus VantrelColorOverlay::penUp(OfxImageEffectHandle effect, OfxInteractHandle interact,
                                     OfxPropertySetHandle) {
  auto* r = static_cast<VantrelColorOverlayData*>(record(interact));
  // The edit block of a drag ends with the pen, whatever else happens.
  if (r) r->endEdit();
  VantrelColorData* data = plugin->instanceData(effect);
  // If the overlay was switched off during the drag, the corner stays marked; the next penDown()
  // that gets past begin() and finds a pen position clears it.
  if (!data || !data->overlayEnabled) return kOfxStatOK;
  if (!r) return kOfxStatReplyDefault;
  const int i = pickedCorner(effect, *r);
  if (i < 0) return kOfxStatReplyDefault;
  r->picked[i] = false;
  return kOfxStatOK;
}
