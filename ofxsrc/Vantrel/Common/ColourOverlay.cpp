#include "ColourOverlay.h"

#include <cmath>
#include <cstring>

#include "image/core/PLErr.h"
#include "platform/winsys/gl_api.h"

namespace vantrel {

ColourOverlay* gColourOverlay = nullptr;

namespace {

bool Is(const char* action, const char* name) { return std::strcmp(action, name) == 0; }

// The angle step of the circle, 0x3C8EFA2D: slightly below pi / 180 in single precision.
constexpr float kCircleStep = 0.017453277f;
constexpr int kCircleVertices = 360;

} // namespace

OfxPropertySetHandle ColourOverlay::interactProperties(OfxInteractHandle interact) const {
  OfxPropertySetHandle properties = nullptr;
  if (!hostContext || !hostContext->interactSuite ||
      hostContext->interactSuite->interactGetPropertySet(interact, &properties) != kOfxStatOK) {
    return nullptr;
  }
  return properties;
}

ColourOverlayRecord* ColourOverlay::record(OfxInteractHandle interact) const {
  OfxPropertySetHandle properties = interactProperties(interact);
  void* data = nullptr;
  if (!properties || hostContext->propertySuite->propGetPointer(properties, kOfxPropInstanceData, 0,
                                                                &data) != kOfxStatOK) {
    return nullptr;
  }
  return static_cast<ColourOverlayRecord*>(data);
}

void ColourOverlay::keepRecord(OfxInteractHandle interact, ColourOverlayRecord* r) const {
  OfxPropertySetHandle properties = interactProperties(interact);
  if (!properties || hostContext->propertySuite->propSetPointer(properties, kOfxPropInstanceData, 0,
                                                                r) != kOfxStatOK) {
    delete r;
  }
}

OfxStatus ColourOverlay::destroyInstance(OfxImageEffectHandle, OfxInteractHandle interact) {
  ColourOverlayRecord* r = record(interact);
  if (r) {
    hostContext->propertySuite->propSetPointer(interactProperties(interact), kOfxPropInstanceData,
                                               0, nullptr);
    delete r;
  }
  return kOfxStatOK;
}

OfxStatus ColourOverlay::mainEntry(const char* action, OfxInteractHandle interact,
                                   OfxPropertySetHandle inArgs) {
  if (!action) return kOfxStatReplyDefault;
  OfxPropertySetHandle properties = interactProperties(interact);
  if (Is(action, kOfxActionDescribe)) return kOfxStatOK;
  if (!properties) return kOfxStatFailed;
  void* effectPointer = nullptr;
  hostContext->propertySuite->propGetPointer(properties, kOfxPropEffectInstance, 0, &effectPointer);
  auto effect = static_cast<OfxImageEffectHandle>(effectPointer);
  if (Is(action, kOfxActionCreateInstance)) return createInstance(effect, interact);
  if (Is(action, kOfxActionDestroyInstance)) return destroyInstance(effect, interact);
  if (Is(action, kOfxInteractActionDraw)) return draw(effect, interact, inArgs);
  if (Is(action, kOfxInteractActionPenMotion)) return penMotion(effect, interact, inArgs);
  if (Is(action, kOfxInteractActionPenDown)) return penDown(effect, interact, inArgs);
  if (Is(action, kOfxInteractActionPenUp)) return penUp(effect, interact, inArgs);
  return kOfxStatReplyDefault;
}

OfxStatus overlayMainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle) {
  if (!gColourOverlay) return kOfxStatErrUnknown;
  auto interact = static_cast<OfxInteractHandle>(const_cast<void*>(handle));
  try {
    return gColourOverlay->mainEntry(action, interact, inArgs);
  } catch (PLErr code) {
    return code == kPLErrMemory ? kOfxStatErrMemory : kOfxStatFailed;
  } catch (...) {
    return kOfxStatFailed;
  }
}

void drawCircle(float radius) {
  const GLFunctions& gl = OpenGL();
  gl.glBegin(GL_LINE_LOOP);
  for (int i = 0; i < kCircleVertices; ++i) {
    const float angle = static_cast<float>(i) * kCircleStep;
    gl.glVertex2f(std::cos(angle) * radius, std::sin(angle) * radius);
  }
  gl.glEnd();
}

void drawHandle(double size) {
  const float s = static_cast<float>(size);
  const GLFunctions& gl = OpenGL();
  gl.glBegin(GL_LINES);
  gl.glVertex2f(-s, 0.0f);
  gl.glVertex2f(s, 0.0f);
  gl.glVertex2f(0.0f, -s);
  gl.glVertex2f(0.0f, s);
  gl.glEnd();
  drawCircle(s);
}

} // namespace vantrel
