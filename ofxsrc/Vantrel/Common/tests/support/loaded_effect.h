#pragma once
// An effect bundle loaded in the stand-in host and taken through its start (load, describe,
// describe in a context and, when asked, create an instance), with the parameter reads and user
// edits the effects' tests make; and what vantrel-render prints describing a bundle.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/StandInHost.h"

namespace effect_test {

struct LoadedEffect {
  standin::Host host;
  std::unique_ptr<standin::Plugin> plugin;
  std::unique_ptr<standin::Instance> instance;
  OfxStatus loadStatus = kOfxStatFailed;
  OfxStatus describeStatus = kOfxStatFailed;
  OfxStatus contextStatus = kOfxStatFailed;
  OfxStatus createStatus = kOfxStatFailed;

  // beforeCreate sees the new instance before its create-instance action (as a host that opens a
  // project sets its values first).
  LoadedEffect(standin::HostProfile profile, const std::string& bundle, const std::string& context,
               bool create, const std::function<void(standin::Instance&)>& beforeCreate = {});
  // Unloads the plug-in when it is loaded.
  ~LoadedEffect();
  LoadedEffect(const LoadedEffect&) = delete;
  LoadedEffect& operator=(const LoadedEffect&) = delete;

  bool ok() const { return instance != nullptr; }
  standin::Param* param(const std::string& name) const { return instance->param(name); }
  // A parameter's integer property on the instance (-1 when missing).
  int prop(const std::string& name, const char* property) const;
  std::vector<double> value(const std::string& name, double time = 0.0) const;
  // The user sets a value (a key at time when the parameter is animated).
  OfxStatus set(const std::string& name, std::vector<double> numbers, double time = 0.0);
};

// Checks what a colour effect describes of itself after its name (label, identifier, grouping,
// version, describe flags) and of its instance's input clips (temporal access, both fields), and
// returns those clips in order, an optional one marked "?".
std::vector<std::string> CheckColourEffectDescription(const LoadedEffect& e,
                                                      const std::string& name);

// Host profiles the colour effects treat apart.
standin::HostProfile ToxikProfile();
standin::HostProfile AssimilatorProfile();

// An RGBA 8-bit image of a size, with bounds starting at (x1, y1).
std::shared_ptr<standin::ImageBuffer> Image(int width, int height, int x1 = 0, int y1 = 0);

// What vantrel-render prints describing a bundle on a host, and its exit status.
std::string DescribeWithRenderTool(const std::string& tool, const std::string& bundle,
                                   const std::string& host, int* exitStatus);

} // namespace effect_test
