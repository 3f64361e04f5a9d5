#pragma once
// An overlay interact of an instance in the stand-in host (StandInHost.h).
#include "PropertySet.h"
#include "platform/ofx/ofx.h"

namespace standin {

class Instance;

// An overlay interact of an instance.
class Overlay {
public:
  Overlay(Instance& instance, OfxPluginEntryPoint* entry);
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // The overlay behind an interact handle (descriptor or instance), or null.
  static Overlay* FromHandle(OfxInteractHandle handle);
  // The property set behind an interact handle, or null.
  static PropertySet* PropertiesFromHandle(OfxInteractHandle handle);
  OfxInteractHandle handle() const {
    return reinterpret_cast<OfxInteractHandle>(const_cast<Side*>(&instanceSide_));
  }
  OfxInteractHandle descriptorHandle() const {
    return reinterpret_cast<OfxInteractHandle>(const_cast<Side*>(&descriptorSide_));
  }
  PropertySet& properties() { return props_; }
  PropertySet& descriptorProperties() { return descriptorProps_; }
  Instance& instance() { return instance_; }

  // What the handles point at: the overlay and one of its two property sets.
  struct Side {
    Overlay* owner;
    PropertySet* props;
  };

  OfxStatus describe();
  OfxStatus create();
  OfxStatus destroy();
  OfxStatus draw(double time, double scale = 1.0);
  OfxStatus penDown(double x, double y, double time = 0.0, double pressure = 1.0);
  OfxStatus penMotion(double x, double y, double time = 0.0, double pressure = 1.0);
  OfxStatus penUp(double x, double y, double time = 0.0, double pressure = 0.0);
  OfxStatus keyDown(int symbol, const char* text, double time = 0.0);
  OfxStatus gainFocus(double time = 0.0);

private:
  OfxStatus send(const char* action, PropertySet* inArgs);
  PropertySet commonArgs(double time, double scale);
  OfxStatus pen(const char* action, double x, double y, double time, double pressure);
  OfxStatus key(const char* action, int symbol, const char* text, double time);

  Instance& instance_;
  OfxPluginEntryPoint* entry_;
  PropertySet descriptorProps_;
  PropertySet props_;
  Side descriptorSide_;
  Side instanceSide_;
  bool created_ = false;
};

} // namespace standin
