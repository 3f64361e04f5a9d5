/*
 * Draws the mask shape of the side being edited, Source or Reference, in the host's viewer and
 * turns pen drags on it into parameter changes. Drawing and pen presses both go through begin(),
 * which refreshes the scale, the input sizes and the edited side in the effect's instance data.
 * Drawing also stores the current shape there, and the pen handlers read that stored shape, so
 * they act on what was last drawn. A press records the picked part and its starting geometry in
 * the interact record, motion writes parameters from that record, and release clears it and ends
 * the edit block.
 */
#include "VantrelColorPlusOverlay.h"

#include <cmath>
#include <cstring>

#include "ColorPlusParamNames.h"
#include "VantrelColorPlusPlugin.h"
#include "ofxsrc/Vantrel/Common/ColourPlugins.h"
#include "platform/winsys/gl_api.h"

using namespace colorplus;

namespace {

// The parameters whose changes make the host redraw the overlay, in the order it is told them.
constexpr const char* kSlaveParams[16] = {
    "srcShape",   "srcCenterX",  "srcCenterY",     "srcRadius",
    "srcTopLeft", "srcTopRight", "srcBottomRight", "srcBottomLeft",
    "refShape",   "refCenterX",  "refCenterY",     "refRadius",
    "refTopLeft", "refTopRight", "refBottomRight", "refBottomLeft"};

// The corners a shape shows as handles, in drawing and picking order.
constexpr int kWindowHandles[] = {0, 2};
// The four indices must run around the outline, because draw() joins each handle to the next one
// and the last back to the first.
constexpr int kRegionHandles[] = {0, 1, 2, 3};

// A view of one of the static index arrays above, so it owns nothing. An index selects both the
// corner parameter and the pickedCorner flag.
struct HandleList {
  const int* indices;
  int count;
};

// A circle or any other shape gets an empty list, so loops over the handles simply do nothing and
// the pen handlers fall through to kOfxStatReplyDefault.
HandleList HandlesOf(int shape) {
  if (shape == kShapeWindow) return {kWindowHandles, 2};
  if (shape == kShapeQuad) return {kRegionHandles, 4};
  return {nullptr, 0};
}

bool SquarePixels(const HostContext& host, OfxPropertySetHandle image) {
  // An image that doesn't report its aspect counts as square, so a silent host keeps its overlay.
  // A ratio of 1.0667 fails the test, while 1.000001 passes.
  double ratio = 1.0;
  if (host.propertySuite->propGetDouble(image, kOfxImagePropPixelAspectRatio, 0, &ratio) !=
      kOfxStatOK) {
    ratio = 1.0;
  }
  return std::fabs(ratio - 1.0) < 1e-5;
}

// A usable scale: positive and finite.
bool UsableScale(double s) { return std::isfinite(s) && s > 0.0; }

} // namespace

// ---- Interact record ----------------------------------------------------------------------------

void VantrelColorPlusOverlay::beginDrag(VantrelColorPlusOverlayData& r,
                                        const qvofx::EffectParams& params) const {
  // The block opened here spans the whole drag and is closed by penUp(). penDown() calls this only
  // once it has something to drag, so a press that misses the handles opens no block.
  r.beginEdit(hostContext->parameterSuite, params.paramSet(), "VantrelColorPlus view interaction");
}

// ---- Instances ----------------------------------------------------------------------------------

OfxStatus VantrelColorPlusOverlay::createInstance(OfxImageEffectHandle effect,
                                                  OfxInteractHandle interact) {
  // This check comes before the allocation, so a failure leaves no record behind.
  OfxPropertySetHandle properties = interactProperties(interact);
  if (!properties) return kOfxStatFailed;
  // The bound must equal the size of kSlaveParams, and each name goes to its own index of the
  // property.
  for (int i = 0; i < 16; ++i) {
    hostContext->propertySuite->propSetString(properties, kOfxInteractPropSlaveToParam, i,
                                              kSlaveParams[i]);
  }
  const qvofx::EffectParams params(hostContext, effect);
  auto* r = new VantrelColorPlusOverlayData;
  // The handles are looked up once per interact and kept in the record, both sides together, since
  // kDisplay can switch sides while the interact lives.
  r->displayParam = params.handle(kDisplay);
  r->srcShapeParam = params.handle(kSourceBlock.shape);
  r->refShapeParam = params.handle(kReferenceBlock.shape);
  r->srcCenterXParam = params.handle(kSourceBlock.centerX);
  r->srcCenterYParam = params.handle(kSourceBlock.centerY);
  r->srcRadiusParam = params.handle(kSourceBlock.radius);
  r->refCenterXParam = params.handle(kReferenceBlock.centerX);
  r->refCenterYParam = params.handle(kReferenceBlock.centerY);
  r->refRadiusParam = params.handle(kReferenceBlock.radius);
  for (int i = 0; i < 4; ++i) {
    r->srcCornerParam[i] = params.handle(kSourceBlock.corners[i]);
    r->refCornerParam[i] = params.handle(kReferenceBlock.corners[i]);
  }
  // From here on begin(), penMotion() and penUp() get this record back through record(interact).
  keepRecord(interact, r);
  return kOfxStatOK;
}

// ---- Scales and sizes ---------------------------------------------------------------------------

void VantrelColorPlusOverlay::updateImageScale(OfxPropertySetHandle args,
                                               OfxImageEffectHandle effect) {
  // Works out the factor that turns image pixels into overlay canvas units for the current host
  // and stores it in the instance data. Hosts not named below keep 1.0.
  auto* data = vantrel::InstanceData<VantrelColorPlusInstanceData>(*hostContext, effect);
  if (!data) return;
  double scale[2] = {1.0, 1.0};
  const double last[2] = {data->lastRenderScale[0].load(), data->lastRenderScale[1].load()};
  auto inverse = [&](const double s[2]) {
    // A zero, negative or non-finite scale falls back to 1.0 on that axis, which keeps the
    // division from spreading infinity or NaN into the sizes. A render scale of 0.5 gives 2.0, so
    // a 960 pixel wide proxy counts as 1920 units.
    for (int i = 0; i < 2; ++i) scale[i] = UsableScale(s[i]) ? 1.0 / s[i] : 1.0;
  };
  if (hostContext->isNuke() || hostContext->isFusion()) {
    // These hosts use the scale stored from the last render, whereas Baselight below reads it from
    // the action's own arguments.
    inverse(last);
  } else if (hostContext->isBaselight()) {
    double render[2] = {1.0, 1.0};
    if (!args || hostContext->propertySuite->propGetDoubleN(args, kOfxImageEffectPropRenderScale, 2,
                                                            render) != kOfxStatOK) {
      render[0] = render[1] = 1.0;
    }
    inverse(render);
  } else if (hostContext->isResolve()) {
    if (hostContext->isResolveFusionPage(effect)) {
      inverse(last);
    } else if (std::strcmp(vantrel::EffectContext(*hostContext, effect),
                           kOfxImageEffectContextGeneral) == 0) {
      // Resolve's Color page draws overlays in render-scaled units.
      for (int i = 0; i < 2; ++i) scale[i] = UsableScale(last[i]) ? last[i] : 1.0;
    }
  }
  data->overlayImageScale[0] = scale[0];
  data->overlayImageScale[1] = scale[1];
}

void VantrelColorPlusOverlay::updateInputDimensions(OfxImageEffectHandle effect, double time) {
  auto* data = vantrel::InstanceData<VantrelColorPlusInstanceData>(*hostContext, effect);
  // Leaving early keeps the sizes and the overlayDisabled flag from the previous call.
  if (!data || !helper->isClipConnected(effect, data->sourceClipName)) return;
  const char* function = "VantrelColorPlusOverlay::updateInputDimensions()";
  // Canvas size of an image's bounds.
  auto canvasSize = [&](OfxPropertySetHandle image, double size[2]) {
    int w = 0, h = 0;
    helper->getImageBoundsSize(image, &w, &h);
    // Fractions are dropped, so 1081 pixels at a scale of 0.5 give 540 units. The factor must
    // already be current, which is why begin() calls updateImageScale() first.
    size[0] = std::trunc(w * data->overlayImageScale[0]);
    size[1] = std::trunc(h * data->overlayImageScale[1]);
  };

  // Pixel aspect of an input: a non-square one is told to the user once per instance.
  auto square = [&](OfxPropertySetHandle image, bool* warn, const char* text) {
    const bool ok = SquarePixels(*hostContext, image);
    if (!ok && *warn) {
      errorHandler->postUserMessage(effect, kOfxStatOK, false, function, "%s", text);
      *warn = false;
    }
    return ok;
  };

  bool sourceSquare = true;
  {
    // The inner block ends the Source wrapper's lifetime before the Reference is fetched. If no
    // image comes back, the earlier size stays and the aspect counts as square.
    const vantrel::HostImage source(*hostContext, effect, data->sourceClipName, time);
    if (source.get()) {
      canvasSize(source.get(), data->sourceSize);
      data->boundsTime = time;
      sourceSquare = square(source.get(), &data->warnSourceAspect,
                            "Overlay disabled because Source pixel aspect ratio is not square\n");
    }
  }

  bool referenceSquare = true;
  if (!helper->isClipConnected(effect, data->referenceClipName)) {
    // Without a Reference both sides have the same size, so the Reference circle is fitted exactly
    // as the Source circle is.
    data->referenceSize[0] = data->sourceSize[0];
    data->referenceSize[1] = data->sourceSize[1];
  } else {
    const vantrel::HostImage reference(*hostContext, effect, data->referenceClipName, time);
    if (reference.get()) {
      canvasSize(reference.get(), data->referenceSize);
      referenceSquare =
          square(reference.get(), &data->warnReferenceAspect,
                 "Overlay disabled because Reference pixel aspect ratio is not square\n");
    }
  }
  // Recomputed on each full pass, so the overlay comes back once both inputs have square pixels
  // again, although the user message is not repeated.
  data->overlayDisabled = !(sourceSquare && referenceSquare);
}

// ---- Placement ----------------------------------------------------------------------------------

CanvasCircle VantrelColorPlusOverlay::circleOnCanvas(const VantrelColorPlusInstanceData& data,
                                                     const Frame& frame,
                                                     const qvofx::EffectParams& params,
                                                     bool sourceSide) const {
  // Centre and radius are stored relative to the fitted frame, not in pixels. penMotion() inverts
  // this placement by hand, so a change to the fit has to be matched there.
  const MaskBlockNames& n = BlockNames(sourceSide);
  const double centre[2] = {params.doubleAt(n.centerX, frame.time),
                            params.doubleAt(n.centerY, frame.time)};
  const double radius = params.doubleAt(n.radius, frame.time);
  // The Source's circle masks the Source in its own frame; only the Reference's is shown (and
  // masks) in the Reference fitted into that frame.
  return hostContext->fitCircleToCanvas(
      frame.projectSize, frame.projectOffset, data.originKind, data.sourceSize,
      sourceSide ? data.sourceSize : data.referenceSize, centre, radius);
}

bool VantrelColorPlusOverlay::begin(OfxImageEffectHandle effect, OfxInteractHandle interact,
                                    OfxPropertySetHandle args, Frame* frame, bool storeShape) {
  // Common start of draw() and penDown(). It returns false when there is nothing to show or pick,
  // and the fields of the frame may then be only partly filled.
  frame->data = vantrel::InstanceData<VantrelColorPlusInstanceData>(*hostContext, effect);
  if (!frame->data || !frame->data->overlayVisible) return false;
  frame->time = vantrel::InteractTime(*hostContext, args);
  frame->record = static_cast<VantrelColorPlusOverlayData*>(record(interact));
  if (!frame->record) return false;
  vantrel::ProjectGeometry(*hostContext, effect, frame->projectSize, frame->projectOffset);
  helper->getInteractPixelScale(args, &frame->pixelScale[0], &frame->pixelScale[1]);
  // The order matters: updateInputDimensions() multiplies the image bounds by the scale that
  // updateImageScale() has just stored.
  updateImageScale(args, effect);
  updateInputDimensions(effect, frame->time);

  const qvofx::EffectParams params(hostContext, effect);
  frame->sourceSide = params.intAt(kDisplay, frame->time) != kDisplayReference;
  // The two flags are kept opposite to each other, as actionIsIdentity() also sets them from the
  // same parameter.
  frame->data->editingSource = frame->sourceSide;
  frame->data->editingReference = !frame->sourceSide;
  // Only draw() asks for this. A press keeps the shape of the last drawing, so picking matches
  // what the user sees even if the parameter has changed since.
  if (storeShape) {
    const int shape = params.intAt(BlockNames(frame->sourceSide).shape, frame->time);
    (frame->sourceSide ? frame->data->sourceShape : frame->data->referenceShape) = shape;
  }
  return !frame->data->overlayDisabled;
}

// ---- Drawing ------------------------------------------------------------------------------------

OfxStatus VantrelColorPlusOverlay::draw(OfxImageEffectHandle effect, OfxInteractHandle interact,
                                        OfxPropertySetHandle args) {
  Frame frame;
  if (!begin(effect, interact, args, &frame, true)) return kOfxStatOK;
  const VantrelColorPlusInstanceData& data = *frame.data;
  const bool source = frame.sourceSide;
  const int shape = source ? data.sourceShape : data.referenceShape;
  const double* colour = source ? data.sourceOverlayColor : data.referenceOverlayColor;
  const qvofx::EffectParams params(hostContext, effect);
  const GLFunctions& gl = OpenGL();

  if (shape == kShapeCircle) {
    const CanvasCircle c = circleOnCanvas(data, frame, params, source);
    const double r = c.radius;
    gl.glPushMatrix();
    // Moving the origin to the centre lets the cross and the circle be drawn around zero. The
    // cross spans the full diameter.
    gl.glTranslated(c.x, c.y, 0.0);
    gl.glColor3d(colour[0], colour[1], colour[2]);
    gl.glBegin(GL_LINES);
    gl.glVertex2d(-r, 0.0);
    gl.glVertex2d(r, 0.0);
    gl.glVertex2d(0.0, -r);
    gl.glVertex2d(0.0, r);
    gl.glEnd();
    vantrel::drawCircle(static_cast<float>(r));
    gl.glPopMatrix();
    return kOfxStatOK;
  }

  const HandleList handles = HandlesOf(shape);
  if (handles.count == 0) return kOfxStatOK;
  const MaskBlockNames& n = BlockNames(source);
  // These are filled by list position k, not by corner index i: for a window, position 1 holds
  // corner 2.
  double px[4] = {}, py[4] = {};
  for (int k = 0; k < handles.count; ++k) {
    const int i = handles.indices[k];
    double v[2] = {0.0, 0.0};
    params.doublesAt(n.corners[i], frame.time, 2, v);
    vantrel::CornerToCanvas(*hostContext, data.originKind, data.sourceSize, frame.projectSize,
                            frame.projectOffset, &v[0], &v[1]);
    px[k] = v[0];
    py[k] = v[1];
    gl.glPushMatrix();
    // The picked handle turns white and the others stay yellow, because only the blue component
    // changes.
    const double white = frame.record->pickedCorner[i] ? 1.0 : 0.0;
    gl.glColor3d(1.0, 1.0, white);
    gl.glTranslated(v[0], v[1], 0.0);
    // Multiplying by the pixel scale keeps the handle the same size on screen at any zoom.
    vantrel::drawHandle(static_cast<float>(handleSize * frame.pixelScale[0]));
    gl.glPopMatrix();
  }
  gl.glPushMatrix();
  gl.glColor3d(colour[0], colour[1], colour[2]);
  gl.glBegin(GL_LINES);
  if (shape == kShapeQuad) {
    for (int k = 0; k < 4; ++k) {
      gl.glVertex2d(px[k], py[k]);
      // The modulo closes the outline: for k = 3 the line runs from corner 3 back to corner 0.
      gl.glVertex2d(px[(k + 1) % 4], py[(k + 1) % 4]);
    }
  } else {
    // The window is the axis-aligned rectangle its two handles span.
    const double x0 = px[0], y0 = py[0], x2 = px[1], y2 = py[1];
    // GL_LINES takes vertices in pairs, so the eight points make four sides. Handles at (10, 20)
    // and (110, 70) give the other two corners (110, 20) and (10, 70).
    const double outline[8][2] = {{x0, y0}, {x2, y0}, {x2, y0}, {x2, y2},
                                  {x2, y2}, {x0, y2}, {x0, y2}, {x0, y0}};
    for (const auto& p : outline) gl.glVertex2d(p[0], p[1]);
  }
  gl.glEnd();
  gl.glPopMatrix();
  return kOfxStatOK;
}

// ---- Pen ----------------------------------------------------------------------------------------

OfxStatus VantrelColorPlusOverlay::penDown(OfxImageEffectHandle effect, OfxInteractHandle interact,
                                           OfxPropertySetHandle args) {
  Frame frame;
  if (!begin(effect, interact, args, &frame, false)) return kOfxStatOK;
  VantrelColorPlusOverlayData& r = *frame.record;
  const VantrelColorPlusInstanceData& data = *frame.data;
  const bool source = frame.sourceSide;
  const int shape = source ? data.sourceShape : data.referenceShape;
  const qvofx::EffectParams params(hostContext, effect);
  double penX = 0.0, penY = 0.0;
  if (!vantrel::PenPosition(*hostContext, args, &penX, &penY)) return kOfxStatReplyDefault;
  const double sx = frame.pixelScale[0];
  const double sy = frame.pixelScale[1];
  // Clearing every pick first means that one press leaves at most one thing to drag, even if the
  // last drag never got its pen up.
  r.movingCircle = r.resizingCircle = false;
  for (bool& picked : r.pickedCorner) picked = false;

  if (shape == kShapeCircle) {
    const CanvasCircle c = circleOnCanvas(data, frame, params, source);
    const double d = std::sqrt((c.x - penX) * (c.x - penX) + (c.y - penY) * (c.y - penY));
    // d is the pen's distance from the centre. With a radius of 100 and a tolerance of 5, a press
    // at distance 97 resizes and one at 90 moves.
    const double tolerance = vantrel::kPickTolerance * (c.heightRatio > c.widthRatio ? sx : sy);
    // A press on the rim resizes; anywhere else it moves the circle.
    if (std::fabs(d - c.radius) < tolerance) {
      r.resizingCircle = true;
    } else {
      r.movingCircle = true;
    }
    // Motion works from this snapshot rather than from the parameters it is changing, so errors
    // don't build up over a drag.
    r.penStartX = penX;
    r.penStartY = penY;
    r.centerStartX = c.x;
    r.centerStartY = c.y;
    r.frameWidth = c.frameWidth;
    r.frameHeight = c.frameHeight;
    r.frameSide = c.frameSide;
    r.radiusStart = c.radius;
    beginDrag(r, params);
    return kOfxStatOK;
  }

  const HandleList handles = HandlesOf(shape);
  const MaskBlockNames& n = BlockNames(source);
  for (int k = 0; k < handles.count; ++k) {
    const int i = handles.indices[k];
    double v[2] = {0.0, 0.0};
    params.doublesAt(n.corners[i], frame.time, 2, v);
    vantrel::CornerToCanvas(*hostContext, data.originKind, data.sourceSize, frame.projectSize,
                            frame.projectOffset, &v[0], &v[1]);
    // The pick area is a box scaled per axis by the pixel scale. Where handles overlap, the first
    // in list order wins.
    if (std::fabs(v[0] - penX) < vantrel::kPickTolerance * sx &&
        std::fabs(v[1] - penY) < vantrel::kPickTolerance * sy) {
      r.pickedCorner[i] = true;
      beginDrag(r, params);
      return kOfxStatOK;
    }
  }
  return kOfxStatReplyDefault;
}

OfxStatus VantrelColorPlusOverlay::penMotion(OfxImageEffectHandle effect,
                                             OfxInteractHandle interact,
                                             OfxPropertySetHandle args) {
  // Motion doesn't call begin(), so it uses the shape and sizes left in the instance data by the
  // last draw or press.
  auto* data = vantrel::InstanceData<VantrelColorPlusInstanceData>(*hostContext, effect);
  if (!data || !data->overlayVisible) return kOfxStatOK;
  auto* r = static_cast<VantrelColorPlusOverlayData*>(record(interact));
  if (!r) return kOfxStatReplyDefault;
  const qvofx::EffectParams params(hostContext, effect);
  const bool source = params.intValue(kDisplay) != kDisplayReference;
  const int shape = source ? data->sourceShape : data->referenceShape;
  const MaskBlockNames& n = BlockNames(source);
  double projectSize[2], projectOffset[2];
  vantrel::ProjectGeometry(*hostContext, effect, projectSize, projectOffset);
  double penX = 0.0, penY = 0.0;

  if (shape == kShapeCircle) {
    // With no drag under way the event is left to the host.
    if (!r->movingCircle && !r->resizingCircle) return kOfxStatReplyDefault;
    if (!vantrel::PenPosition(*hostContext, args, &penX, &penY)) return kOfxStatReplyDefault;
    if (r->movingCircle) {
      const double e = data->sourceSize[0];
      const double f = data->sourceSize[1];
      const double w = r->frameWidth;
      const double h = r->frameHeight;
      // Both are divisors below. The negated form also rejects NaN.
      if (!(w > 0.0) || !(h > 0.0)) return kOfxStatOK;
      // The new canvas centre taken back through the circle's placement.
      double x = penX + r->centerStartX - r->penStartX;
      // Adding the pen's travel to the starting centre keeps the circle from jumping to the pen:
      // pressed at 110 with the centre at 100, a move to 130 puts it at 120.
      double y = penY + r->centerStartY - r->penStartY;
      if (hostContext->isToxik()) {
        x -= (projectSize[0] - e) * 0.5;
        y -= (projectSize[1] - f) * 0.5;
      }
      x -= projectOffset[0];
      y -= projectOffset[1];
      // With a centred origin, x = 0 on a 1920 wide Source becomes 960. With an upper-left origin,
      // y is measured from the other edge instead.
      if (data->originKind == kOriginCentre) {
        x += e * 0.5;
        y += f * 0.5;
      } else if (data->originKind == kOriginUpperLeft) {
        y = f - y;
      }
      // The fitted frame sits centred in the Source, so half the difference is its margin. For a
      // 1920 wide Source and a 1440 wide frame the margin is 240, and x = 960 gives (960 - 240) /
      // 1440 = 0.5.
      params.setDouble(n.centerX, (x - (e - w) * 0.5) / w);
      params.setDouble(n.centerY, (y - (f - h) * 0.5) / h);
      return kOfxStatOK;
    }
    if (!(r->frameSide > 0.0)) return kOfxStatOK;
    const double dx = penX - r->centerStartX;
    const double dy = penY - r->centerStartY;
    // The rim follows the pen, and the radius is stored as a fraction of frameSide: a distance of
    // 270 with a side of 1080 gives 0.25.
    params.setDouble(n.radius, std::sqrt(dx * dx + dy * dy) / r->frameSide);
    return kOfxStatOK;
  }

  const HandleList handles = HandlesOf(shape);
  for (int k = 0; k < handles.count; ++k) {
    const int i = handles.indices[k];
    if (!r->pickedCorner[i]) continue;
    if (!vantrel::PenPosition(*hostContext, args, &penX, &penY)) return kOfxStatReplyDefault;
    // Converts penX and penY in place, reversing the CornerToCanvas() step used for drawing and
    // picking.
    vantrel::CanvasToCorner(*hostContext, data->originKind, data->sourceSize, projectSize,
                            projectOffset, &penX, &penY);
    params.setDouble2(n.corners[i], penX, penY);
    return kOfxStatOK;
  }
  return kOfxStatReplyDefault;
}

OfxStatus VantrelColorPlusOverlay::penUp(OfxImageEffectHandle effect, OfxInteractHandle interact,
                                         OfxPropertySetHandle) {
  // The record is fetched before the visibility check, so hiding the overlay in mid-drag can't
  // leave the edit block open.
  auto* r = static_cast<VantrelColorPlusOverlayData*>(record(interact));
  // The edit block of a drag ends with the pen, whatever else happens.
  if (r) r->endEdit();
  auto* data = vantrel::InstanceData<VantrelColorPlusInstanceData>(*hostContext, effect);
  if (!data || !data->overlayVisible) return kOfxStatOK;
  if (!r) return kOfxStatReplyDefault;
  const qvofx::EffectParams params(hostContext, effect);
  const bool source = params.intValue(kDisplay) != kDisplayReference;
  const int shape = source ? data->sourceShape : data->referenceShape;
  if (shape == kShapeCircle) {
    if (r->movingCircle) {
      // Once the flag is cleared, later motion without a press changes nothing.
      r->movingCircle = false;
      return kOfxStatOK;
    }
    if (r->resizingCircle) {
      r->resizingCircle = false;
      return kOfxStatOK;
    }
    return kOfxStatReplyDefault;
  }
  const HandleList handles = HandlesOf(shape);
  for (int k = 0; k < handles.count; ++k) {
    const int i = handles.indices[k];
    // penDown() sets at most one corner, so the search can stop at the first one found.
    if (r->pickedCorner[i]) {
      r->pickedCorner[i] = false;
      return kOfxStatOK;
    }
  }
  return kOfxStatReplyDefault;
}
