#pragma once
// Plug-in bundles in the stand-in host: loading one and instantiating its effect, a private
// copy of a bundle, host images whose bytes encode their position, the table of host image
// layouts that every effect must copy exactly, the symbols a bundle exports and the description
// vantrel-render prints of it.
//
// A library keeps its state between loads in one process (the allocator it installed, the
// processor count it was told), so tests about a library's first load take a private copy of
// the bundle's binary, which the process has never loaded. Programs that include this header
// link the stand-in host (vantrel_host).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "elf_exports.h"
#include "host/StandInHost.h"

namespace vtest {

// The binary inside a bundle directory <dir>/<Effect>.ofx.bundle.
inline std::string BundleBinary(const std::string& bundle) {
  const std::filesystem::path path(bundle);
  const std::string effect = path.stem().stem().string(); // drops ".bundle", then ".ofx"
  return (path / "Contents" / "Linux-x86-64" / (effect + ".ofx")).string();
}

// A private copy of a bundle, removed with the object.
class FreshBundle {
public:
  explicit FreshBundle(const std::string& bundle) {
    char pattern[] = "/tmp/vantrel-bundle-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) return;
    dir_ = dir;
    const std::filesystem::path copy = dir_ / std::filesystem::path(bundle).filename();
    const std::filesystem::path binary = BundleBinary(copy.string());
    std::filesystem::create_directories(binary.parent_path());
    std::filesystem::copy_file(BundleBinary(bundle), binary);
    path_ = copy.string();
  }
  ~FreshBundle() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  FreshBundle(const FreshBundle&) = delete;
  FreshBundle& operator=(const FreshBundle&) = delete;
  const std::string& path() const { return path_; }

private:
  std::filesystem::path dir_;
  std::string path_;
};

// The first load in the process of each bundle a test program uses, made before any test on a
// host whose memory the library installs as its allocator. The allocator stays whatever the
// first load chose, and on DaVinciResolve that is the process heap: a program whose processes
// (the shards of its tests) may start with a test on that host would otherwise find the host's
// memory refusals unheard in the tests that run after it, depending on how the tests are split.
class FirstLoadsOnAHostWithMemory : public ::testing::Environment {
public:
  explicit FirstLoadsOnAHostWithMemory(std::vector<std::string> bundles)
      : bundles_(std::move(bundles)) {}
  // The allocator is chosen as the load starts, also where the effect then declines the host.
  void SetUp() override {
    for (const std::string& bundle : bundles_) {
      standin::Host host(standin::HostProfile::Unknown());
      std::string error;
      auto plugin = host.loadPlugin(bundle, &error);
      ASSERT_NE(plugin, nullptr) << error;
      plugin->load();
      if (plugin->loaded()) {
        EXPECT_EQ(plugin->unload(), kOfxStatOK) << bundle;
      }
    }
  }

private:
  std::vector<std::string> bundles_;
};

// Pixel bytes that encode their position, so that a misplaced row, column or channel shows.
inline std::shared_ptr<standin::ImageBuffer> Pattern(int width, int height,
                                                     const std::string& depth,
                                                     const std::string& components, int padding = 0,
                                                     bool negative = false, int x1 = 0,
                                                     int y1 = 0) {
  auto image =
      standin::ImageBuffer::Create(width, height, depth, components, padding, negative, x1, y1);
  for (int y = y1; y < y1 + height; ++y) {
    uint8_t* row = image->pixel(x1, y);
    for (int i = 0; i < width * image->bytesPerPixel(); ++i) {
      row[i] = static_cast<uint8_t>(i * 7 + (y - y1) * 31 + 1);
    }
  }
  // Float patterns: keep every value a small finite number.
  if (depth == kOfxBitDepthFloat) {
    for (int y = y1; y < y1 + height; ++y) {
      float* row = image->at<float>(x1, y);
      for (int i = 0; i < width * image->channels(); ++i) row[i] = float(i * 7 + y * 31) / 64.0f;
    }
  }
  return image;
}

// An effect bundle through its whole start: load, describe, describe in a context, create.
// Each status is kept; a step that fails ends the start there (a load answered with the default
// counts as done). beforeCreate sees the new instance before its create-instance action, as a
// host that opens a project sets its values first.
struct LoadedEffect {
  standin::Host host;
  std::unique_ptr<standin::Plugin> plugin;
  std::unique_ptr<standin::Instance> instance;
  OfxStatus loadStatus = kOfxStatFailed;
  OfxStatus describeStatus = kOfxStatFailed;
  OfxStatus contextStatus = kOfxStatFailed;
  OfxStatus createStatus = kOfxStatFailed;

  LoadedEffect(const std::string& bundle, standin::HostProfile profile, const std::string& context,
               bool create, const std::function<void(standin::Instance&)>& beforeCreate = {})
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
    if (beforeCreate) beforeCreate(*made);
    createStatus = made->create();
    if (createStatus == kOfxStatOK) instance = std::move(made);
  }
  ~LoadedEffect() {
    instance.reset();
    if (plugin && plugin->loaded()) {
      EXPECT_EQ(plugin->unload(), kOfxStatOK);
    }
  }
  LoadedEffect(const LoadedEffect&) = delete;
  LoadedEffect& operator=(const LoadedEffect&) = delete;

  bool ok() const { return instance != nullptr; }
  standin::Param* param(const std::string& name) const { return instance->param(name); }
  // A parameter's integer property on the instance (-1 when the parameter does not exist).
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

// The same start for an effect that must get through it: every step is expected to succeed.
struct Loaded : LoadedEffect {
  explicit Loaded(const std::string& bundle,
                  standin::HostProfile profile = standin::HostProfile::Unknown(),
                  const std::string& context = kOfxImageEffectContextFilter)
      : LoadedEffect(bundle, std::move(profile), context, true) {
    if (!plugin) return;
    EXPECT_EQ(loadStatus, kOfxStatOK);
    EXPECT_EQ(describeStatus, kOfxStatOK);
    EXPECT_EQ(contextStatus, kOfxStatOK);
    EXPECT_EQ(createStatus, kOfxStatOK);
  }
};

// A host can bind to nothing in the bundle's library but the two entry points.
inline void ExpectExportsOnlyTheEntryPoints(const std::string& bundle) {
  EXPECT_EQ(ExportedSymbols(BundleBinary(bundle)),
            (std::set<std::string>{"OfxGetNumberOfPlugins", "OfxGetPlugin"}));
}

// Runs vantrel-render on a bundle without an output, so that it describes the effect, and
// checks that it succeeds and prints each of the texts.
inline void ExpectRenderToolDescribes(const std::string& tool, const std::string& bundle,
                                      const std::string& arguments,
                                      const std::vector<std::string>& texts) {
  const std::string command = "\"" + tool + "\" \"" + bundle + "\" " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << command;
  std::string out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << out;
  for (const std::string& text : texts) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
}

// Host image layouts: depth, components, padding after each row, rows at decreasing addresses.
struct HostLayout {
  const char* depth;
  const char* components;
  int padding;
  bool negative;
};

inline const HostLayout kHostLayouts[] = {
    {kOfxBitDepthByte, kOfxImageComponentRGBA, 0, false},
    {kOfxBitDepthByte, kOfxImageComponentRGBA, 5, true},
    {kOfxBitDepthShort, kOfxImageComponentRGBA, 6, true},
    {kOfxBitDepthShort, kOfxImageComponentRGBA, 2, false},
    {kOfxBitDepthFloat, kOfxImageComponentRGBA, 4, false},
    {kOfxBitDepthFloat, kOfxImageComponentRGBA, 0, true},
    {kOfxBitDepthByte, kOfxImageComponentAlpha, 3, true},
    {kOfxBitDepthShort, kOfxImageComponentAlpha, 0, false},
    {kOfxBitDepthFloat, kOfxImageComponentAlpha, 0, false},
};

// Renders a copying effect's instance once per host layout, Source into an Output of another
// padding and row direction, and checks that every row arrives exactly and that the render
// releases both images it fetched.
inline void ExpectCopiesEveryHostLayout(Loaded& l) {
  ASSERT_TRUE(l.ok());
  const int64_t fetchedBefore = l.host.imagesFetched();
  for (const HostLayout& c : kHostLayouts) {
    auto source = Pattern(5, 3, c.depth, c.components, c.padding, c.negative, 3, -2);
    auto output = standin::ImageBuffer::Create(5, 3, c.depth, c.components, 2, !c.negative, 3, -2);
    l.instance->clip("Source")->connect(source);
    l.instance->setOutput(output);
    ASSERT_EQ(l.instance->render(1.0), kOfxStatOK) << c.depth << " " << c.components;
    for (int y = -2; y < 1; ++y) {
      EXPECT_EQ(std::memcmp(output->pixel(3, y), source->pixel(3, y),
                            static_cast<size_t>(5 * source->bytesPerPixel())),
                0)
          << c.depth << " " << c.components << " row " << y;
    }
  }
  EXPECT_EQ(l.host.liveImages(), 0);
  EXPECT_EQ(l.host.imagesFetched() - fetchedBefore, 2 * int64_t(std::size(kHostLayouts)));
}

} // namespace vtest
