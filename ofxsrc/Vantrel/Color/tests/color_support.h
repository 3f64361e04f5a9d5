#pragma once
// The VantrelColor bundle loaded in the stand-in host. The effect loads only on Vegas and
// Fusion; its answers on every other host are reached through the test build of the same
// sources that loads everywhere (EveryHost).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/StandInHost.h"

namespace color_test {

using standin::HostProfile;

inline constexpr const char* kGeneral = kOfxImageEffectContextGeneral;
inline constexpr const char* kFilter = kOfxImageEffectContextFilter;

enum class Build { kShipped, kEveryHost };

inline std::string BundlePath(Build build) {
  return build == Build::kShipped ? VANTREL_COLOR_BUNDLE : VANTREL_COLOR_EVERY_HOST_BUNDLE;
}

inline std::string BundleBinary() {
  return std::string(VANTREL_COLOR_BUNDLE) + "/Contents/Linux-x86-64/VantrelColor.ofx";
}

inline HostProfile Vegas(std::vector<int> version = {19, 0}) {
  HostProfile p = HostProfile::Vegas();
  p.version = std::move(version);
  return p;
}

inline HostProfile MovieStudio() {
  HostProfile p = HostProfile::Vegas();
  p.name = "com.sonycreativesoftware.vegas.moviestudio.pe";
  return p;
}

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

inline HostProfile Background(HostProfile p = HostProfile::Unknown()) {
  p.isBackground = 1;
  return p;
}

// The effect through its whole start: load, describe, describe in a context and, unless asked
// otherwise, create an instance whose stored text is storedText beforehand (as in a project
// being opened).
struct Effect {
  standin::Host host;
  std::unique_ptr<standin::Plugin> plugin;
  std::unique_ptr<standin::Instance> instance;
  OfxStatus loadStatus = kOfxStatFailed;
  OfxStatus describeStatus = kOfxStatFailed;
  OfxStatus contextStatus = kOfxStatFailed;
  OfxStatus createStatus = kOfxStatFailed;

  explicit Effect(HostProfile profile, Build build = Build::kEveryHost,
                  const std::string& context = kGeneral, bool create = true,
                  const std::string& storedText = "")
      : host(std::move(profile)) {
    std::string error;
    plugin = host.loadPlugin(BundlePath(build), &error);
    EXPECT_NE(plugin, nullptr) << error;
    if (!plugin) return;
    loadStatus = plugin->load();
    if (!plugin->loaded()) return;
    describeStatus = plugin->describe();
    if (describeStatus != kOfxStatOK) return;
    contextStatus = plugin->describeInContext(context);
    if (contextStatus != kOfxStatOK || !create) return;
    auto made = std::make_unique<standin::Instance>(*plugin, *plugin->contextDescriptor(context),
                                                    context);
    made->param("storedTransferData")->setValue(standin::ParamValue{{}, storedText});
    createStatus = made->create();
    if (createStatus == kOfxStatOK) instance = std::move(made);
  }
  ~Effect() {
    instance.reset();
    if (plugin && plugin->loaded()) {
      EXPECT_EQ(plugin->unload(), kOfxStatOK);
    }
  }
  bool ok() const { return instance != nullptr; }
  standin::Param* param(const std::string& name) const { return instance->param(name); }
  // A parameter's integer property on the instance (-1 when missing).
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
  // The host connects a clip and tells the effect.
  OfxStatus connect(const std::string& clip, std::shared_ptr<standin::ImageBuffer> image,
                    double time = 0.0) {
    instance->clip(clip)->connect(std::move(image));
    return instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeClip, clip.c_str(), time);
  }
  // The stored text as the host keeps it after a private-data sync.
  std::string storedText() {
    EXPECT_EQ(instance->syncPrivateData(), kOfxStatOK);
    return param("storedTransferData")->valueAt(0).text;
  }
};

// An RGBA 8-bit image of a size.
inline std::shared_ptr<standin::ImageBuffer> Image(int width, int height) {
  return standin::ImageBuffer::Create(width, height, kOfxBitDepthByte, kOfxImageComponentRGBA, 0,
                                      false, 0, 0);
}

// "%.6f" as the C library prints it.
inline std::string Fixed(double v) {
  char text[400];
  std::snprintf(text, sizeof text, "%.6f", v);
  return text;
}

} // namespace color_test
