#pragma once
// The VantrelColorPlus bundle loaded in the stand-in host: the host profiles the effect treats
// apart, and one effect loaded, described in a context and instantiated.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/StandInHost.h"
#include "testsupport/bundles.h"

namespace colorplus_test {

using standin::HostProfile;

inline constexpr const char* kGeneral = kOfxImageEffectContextGeneral;
inline constexpr const char* kFilter = kOfxImageEffectContextFilter;

inline std::string BundleBinary() { return vtest::BundleBinary(VANTREL_COLORPLUS_BUNDLE); }

inline HostProfile Toxik() {
  HostProfile p = HostProfile::Named("Autodesk Toxik", {2009, 0});
  p.pageRows = 10;
  p.pageColumns = 2;
  p.maxPages = 3;
  return p;
}

inline HostProfile Assimilator() {
  HostProfile p = HostProfile::Named("Assimilator", {9, 0});
  p.maxPages = 2;
  return p;
}

// A host with pages of 10 rows and 2 columns that animates choices and whose image origin the
// effect does not know.
inline HostProfile Grid10x2() {
  HostProfile p = HostProfile::Named("org.example.GridHost");
  p.pageRows = 10;
  p.pageColumns = 2;
  p.maxPages = 3;
  p.supportsChoiceAnimation = 1;
  return p;
}

inline HostProfile Background() {
  HostProfile p = HostProfile::Unknown();
  p.isBackground = 1;
  return p;
}

// The effect through its whole start: load, describe, describe in a context, create.
struct Effect {
  standin::Host host;
  std::unique_ptr<standin::Plugin> plugin;
  std::unique_ptr<standin::Instance> instance;
  OfxStatus loadStatus = kOfxStatFailed;
  OfxStatus describeStatus = kOfxStatFailed;
  OfxStatus contextStatus = kOfxStatFailed;
  OfxStatus createStatus = kOfxStatFailed;

  explicit Effect(HostProfile profile, const std::string& context = kGeneral, bool create = true)
      : host(std::move(profile)) {
    std::string error;
    plugin = host.loadPlugin(VANTREL_COLORPLUS_BUNDLE, &error);
    EXPECT_NE(plugin, nullptr) << error;
    if (!plugin) return;
    loadStatus = plugin->load();
    if (loadStatus != kOfxStatOK) return;
    describeStatus = plugin->describe();
    if (describeStatus != kOfxStatOK) return;
    contextStatus = plugin->describeInContext(context);
    if (contextStatus != kOfxStatOK || !create) return;
    instance = plugin->createInstance(context, &createStatus);
  }
  ~Effect() {
    instance.reset();
    if (plugin && plugin->loaded()) {
      EXPECT_EQ(plugin->unload(), kOfxStatOK);
    }
  }
  bool ok() const { return instance != nullptr; }
  standin::Param* param(const std::string& name) const { return instance->param(name); }
  // A parameter's integer property on the instance.
  int prop(const std::string& name, const char* property) const {
    standin::Param* p = param(name);
    return p ? p->properties().intValue(property, 0, -1) : -1;
  }
  std::vector<double> value(const std::string& name, double time = 0.0) const {
    return param(name)->valueAt(time).numbers;
  }
  // The user sets a value (a key at time when the parameter is animated).
  OfxStatus set(const std::string& name, std::vector<double> numbers, double time = 0.0) {
    return instance->userSetParam(name, standin::ParamValue{std::move(numbers), {}}, time);
  }
};

// An RGBA 8-bit image of a size, with bounds starting at (x1, y1).
inline std::shared_ptr<standin::ImageBuffer> Image(int width, int height, int x1 = 0, int y1 = 0) {
  return standin::ImageBuffer::Create(width, height, kOfxBitDepthByte, kOfxImageComponentRGBA, 0,
                                      false, x1, y1);
}

} // namespace colorplus_test
