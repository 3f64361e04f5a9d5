#include "loaded_effect.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace effect_test {

LoadedEffect::LoadedEffect(standin::HostProfile profile, const std::string& bundle,
                           const std::string& context, bool create,
                           const std::function<void(standin::Instance&)>& beforeCreate)
    : host(std::move(profile)) {
  std::string error;
  plugin = host.loadPlugin(bundle, &error);
  EXPECT_NE(plugin, nullptr) << error;
  if (!plugin) return;
  loadStatus = plugin->load();
  if (!plugin->loaded()) return;
  describeStatus = plugin->describe();
  if (describeStatus != kOfxStatOK) return;
  contextStatus = plugin->describeInContext(context);
  if (contextStatus != kOfxStatOK || !create) return;
  auto made =
      std::make_unique<standin::Instance>(*plugin, *plugin->contextDescriptor(context), context);
  // The hook sees the instance after it is built but before its create action, so a test can
  // prepare state that the action will read.
  if (beforeCreate) beforeCreate(*made);
  createStatus = made->create();
  // Only a successful create is kept; otherwise instance stays null, the built object is destroyed
  // on return, and createStatus tells why.
  if (createStatus == kOfxStatOK) instance = std::move(made);
}

LoadedEffect::~LoadedEffect() {
  // The instance was built from the plugin, so it must be gone before the plugin is unloaded.
  instance.reset();
  if (plugin && plugin->loaded()) {
    EXPECT_EQ(plugin->unload(), kOfxStatOK);
  }
}

int LoadedEffect::prop(const std::string& name, const char* property) const {
  standin::Param* p = param(name);
  // A missing parameter gives -1 rather than a null access, so a test expecting 0 or 1 fails
  // cleanly.
  return p ? p->properties().intValue(property, 0, -1) : -1;
}

std::vector<double> LoadedEffect::value(const std::string& name, double time) const {
  return param(name)->valueAt(time).numbers;
}

OfxStatus LoadedEffect::set(const std::string& name, std::vector<double> numbers, double time) {
  return instance->userSetParam(name, standin::ParamValue{std::move(numbers), {}}, time);
}

// Returns the input clips in the instance's order, with "?" after the optional ones: a required A
// and an optional B give "A", "B?". Without an instance the descriptor is still checked, but the
// list is empty.
std::vector<std::string> CheckColourEffectDescription(const LoadedEffect& e,
                                                      const std::string& name) {
  const standin::PropertySet& d = e.plugin->descriptor()->properties();
  EXPECT_EQ(d.stringValue(kOfxPropLabel), name);
  EXPECT_EQ(d.stringValue(kOfxImageEffectPluginPropGrouping), "Talvix Effects");
  EXPECT_EQ(d.intValue(kOfxImageEffectPropTemporalClipAccess), 1);
  EXPECT_EQ(d.intValue(kOfxImageEffectPropSupportsMultipleClipDepths), 1);
  EXPECT_EQ(d.intValue(kOfxImageEffectPropSupportsMultiResolution), 1);
  EXPECT_EQ(d.intValue(kOfxImageEffectPropSupportsTiles), 0);
  EXPECT_EQ(d.intValue(kOfxImageEffectPluginPropHostFrameThreading), 0);
  EXPECT_EQ(d.intValue(kOfxImageEffectPluginPropFieldRenderTwiceAlways), 0);
  EXPECT_EQ(e.plugin->record().pluginVersionMajor, 2u);
  EXPECT_EQ(e.plugin->record().pluginVersionMinor, 20100u);
  EXPECT_EQ(std::string(e.plugin->record().pluginIdentifier), "org.vantrel." + name);
  std::vector<std::string> clips;
  if (!e.instance) return clips;
  for (const auto& clip : e.instance->effect().clips()) {
    if (clip->isOutput()) continue;
    const standin::PropertySet& p = clip->properties();
    EXPECT_EQ(p.intValue(kOfxImageEffectPropTemporalClipAccess), 1) << clip->name();
    EXPECT_EQ(p.stringValue(kOfxImageClipPropFieldExtraction), kOfxImageFieldBoth);
    clips.push_back(clip->name() + (p.intValue(kOfxImageClipPropOptional) ? "?" : ""));
  }
  return clips;
}

standin::HostProfile ToxikProfile() {
  standin::HostProfile p = standin::HostProfile::Named("Autodesk Toxik", {2009, 0});
  // Ten rows by two columns make 20 cells a page, so three pages hold 60.
  p.pageRows = 10;
  p.pageColumns = 2;
  p.maxPages = 3;
  return p;
}

standin::HostProfile AssimilatorProfile() {
  standin::HostProfile p = standin::HostProfile::Named("Assimilator", {9, 0});
  p.maxPages = 2;
  return p;
}

std::shared_ptr<standin::ImageBuffer> Image(int width, int height, int x1, int y1) {
  return standin::ImageBuffer::Create(width, height, kOfxBitDepthByte, kOfxImageComponentRGBA, 0,
                                      false, x1, y1);
}

// Returns the tool's whole output. *exitStatus receives what pclose returns, a wait status rather
// than the bare exit code, or -1 when the pipe cannot be opened.
std::string DescribeWithRenderTool(const std::string& tool, const std::string& bundle,
                                   const std::string& host, int* exitStatus) {
  // The quotes keep paths with blanks in one piece, and 2>&1 puts error messages into the returned
  // text too.
  const std::string command = "\"" + tool + "\" \"" + bundle + "\" --host " + host + " 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *exitStatus = -1;
    return out;
  }
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  *exitStatus = pclose(pipe);
  return out;
}

} // namespace effect_test
