// An overlay interact of the stand-in host: its handles and the drawing, pen, key and focus
// actions a host sends it.
#include "Overlay.h"

#include "Handles.h"
#include "Instance.h"
#include "StandInHost.h"

namespace standin {

// Each Side pairs this overlay with one of its property sets, and its address serves as the
// handle, so the effect can be given a descriptor and an instance handle for one object. Since the
// sides point into the object, it can't be copied or moved.
Overlay::Overlay(Instance& instance, OfxPluginEntryPoint* entry)
    : instance_(instance), entry_(entry), descriptorProps_("interact descriptor"),
      props_("interact"), descriptorSide_{this, &descriptorProps_}, instanceSide_{this, &props_} {
  descriptorProps_.declareInt(kOfxInteractPropHasAlpha, {0});
  descriptorProps_.declareInt(kOfxInteractPropBitDepth, {8});
  props_.declarePointer(kOfxPropEffectInstance, {instance.handle()}, true);
  props_.declarePointer(kOfxPropInstanceData, {nullptr});
  props_.declareDouble(kOfxInteractPropPixelScale, {1.0, 1.0});
  props_.declareDouble(kOfxInteractPropBackgroundColour, {0.0, 0.0, 0.0});
  props_.declareDouble(kOfxInteractPropSuggestedColour, {1.0, 1.0, 1.0});
  props_.declareString(kOfxInteractPropSlaveToParam, {});
  props_.declareInt(kOfxInteractPropHasAlpha, {0});
  props_.declareInt(kOfxInteractPropBitDepth, {8});
  // Registered last, when both property sets are filled. From here on FromHandle and
  // PropertiesFromHandle can resolve the handles.
  Registry<Side>().add(&descriptorSide_);
  Registry<Side>().add(&instanceSide_);
}

// The destroy action goes first, while both handles are still registered, so the effect can look
// up its properties while it cleans up.
Overlay::~Overlay() {
  if (created_) destroy();
  Registry<Side>().remove(&descriptorSide_);
  Registry<Side>().remove(&instanceSide_);
}

// The handle is looked up in the registry before anything is read through it, so a null or
// unregistered handle gives null and is never dereferenced.
Overlay* Overlay::FromHandle(OfxInteractHandle handle) {
  Side* side = handle ? Registry<Side>().find(handle) : nullptr;
  return side ? side->owner : nullptr;
}

PropertySet* Overlay::PropertiesFromHandle(OfxInteractHandle handle) {
  Side* side = handle ? Registry<Side>().find(handle) : nullptr;
  return side ? side->props : nullptr;
}

// Uses the descriptor handle, so what the effect sets here lands in descriptorProps_. The later
// actions use the instance handle and props_.
OfxStatus Overlay::describe() {
  return entry_(kOfxActionDescribe, descriptorHandle(), nullptr, nullptr);
}

// To be called after describe, as Instance::createOverlay does. A default reply counts as success,
// and only success makes a later destroy send its action.
OfxStatus Overlay::create() {
  const OfxStatus status = entry_(kOfxActionCreateInstance, handle(), nullptr, nullptr);
  if (status == kOfxStatOK || status == kOfxStatReplyDefault) created_ = true;
  return status;
}

OfxStatus Overlay::destroy() {
  if (!created_) return kOfxStatOK;
  // Cleared before the call, so the destructor doesn't repeat an explicit destroy.
  created_ = false;
  return entry_(kOfxActionDestroyInstance, handle(), nullptr, nullptr);
}

OfxStatus Overlay::send(const char* action, PropertySet* inArgs) {
  return entry_(action, handle(), inArgs ? inArgs->handle() : nullptr, nullptr);
}

// Builds the arguments that drawing, pen, key and focus actions have in common. The pixel scale is
// the inverse of the render scale: at scale 0.5 a screen pixel spans 2.0 units. Scale must not be
// zero.
PropertySet Overlay::commonArgs(double time, double scale) {
  PropertySet in("interact arguments");
  in.declarePointer(kOfxPropEffectInstance, {instance_.handle()});
  in.declareDouble(kOfxPropTime, {time});
  in.declareDouble(kOfxImageEffectPropRenderScale, {scale, scale});
  in.declareDouble(kOfxInteractPropBackgroundColour, {0.0, 0.0, 0.0});
  in.declareDouble(kOfxInteractPropPixelScale, {1.0 / scale, 1.0 / scale});
  // Also written to the interact's own properties, so an effect that reads the pixel scale from
  // there gets the same number as from the arguments.
  props_.declareDouble(kOfxInteractPropPixelScale, {1.0 / scale, 1.0 / scale});
  return in;
}

OfxStatus Overlay::draw(double time, double scale) {
  PropertySet in = commonArgs(time, scale);
  return send(kOfxInteractActionDraw, &in);
}

// The three pen actions share this and differ only in name. The scale is fixed at 1.0, so one unit
// is one pixel and the viewport position is the pen position cut toward zero: x = 10.7 gives 10.
OfxStatus Overlay::pen(const char* action, double x, double y, double time, double pressure) {
  PropertySet in = commonArgs(time, 1.0);
  in.declareDouble(kOfxInteractPropPenPosition, {x, y});
  in.declareInt(kOfxInteractPropPenViewportPosition, {int(x), int(y)});
  in.declareDouble(kOfxInteractPropPenPressure, {pressure});
  return send(action, &in);
}

OfxStatus Overlay::penDown(double x, double y, double time, double pressure) {
  return pen(kOfxInteractActionPenDown, x, y, time, pressure);
}
OfxStatus Overlay::penMotion(double x, double y, double time, double pressure) {
  return pen(kOfxInteractActionPenMotion, x, y, time, pressure);
}
OfxStatus Overlay::penUp(double x, double y, double time, double pressure) {
  return pen(kOfxInteractActionPenUp, x, y, time, pressure);
}

// A null text is replaced, as the property holds a std::string. The symbol is passed on as given
// and isn't checked against the text.
OfxStatus Overlay::key(const char* action, int symbol, const char* text, double time) {
  PropertySet in = commonArgs(time, 1.0);
  in.declareInt(kOfxPropKeySym, {symbol});
  in.declareString(kOfxPropKeyString, {text ? text : ""});
  return send(action, &in);
}

OfxStatus Overlay::keyDown(int symbol, const char* text, double time) {
  return key(kOfxInteractActionKeyDown, symbol, text, time);
}
// Needs no arguments beyond the common ones, so it goes straight to send.
OfxStatus Overlay::gainFocus(double time) {
  PropertySet in = commonArgs(time, 1.0);
  return send(kOfxInteractActionGainFocus, &in);
}

} // namespace standin
