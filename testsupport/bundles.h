#pragma once
// Plug-in bundles in the stand-in host: loading one and instantiating its effect, a private
// copy of a bundle, host images whose bytes encode their position, and the table of host image
// layouts that every effect must copy exactly.
//
// A library keeps its state between loads in one process (the allocator it installed, the
// processor count it was told), so tests about a library's first load take a private copy of
// the bundle's binary, which the process has never loaded. Programs that include this header
// link the stand-in host (vantrel_host).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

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

// Pixel bytes that encode their position, so that a misplaced row, column or channel shows.
inline std::shared_ptr<standin::ImageBuffer> Pattern(int width, int height,
                                                     const std::string& depth,
                                                     const std::string& components,
                                                     int padding = 0, bool negative = false,
                                                     int x1 = 0, int y1 = 0) {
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

// A bundle's effect loaded, described in a context and instantiated.
struct Loaded {
  standin::Host host;
  std::unique_ptr<standin::Plugin> plugin;
  std::unique_ptr<standin::Instance> instance;

  explicit Loaded(const std::string& bundle,
                  standin::HostProfile profile = standin::HostProfile::Unknown(),
                  const std::string& context = kOfxImageEffectContextFilter)
      : host(std::move(profile)) {
    std::string error;
    plugin = host.loadPlugin(bundle, &error);
    EXPECT_NE(plugin, nullptr) << error;
    if (!plugin) return;
    EXPECT_EQ(plugin->load(), kOfxStatOK);
    EXPECT_EQ(plugin->describe(), kOfxStatOK);
    EXPECT_EQ(plugin->describeInContext(context), kOfxStatOK);
    OfxStatus status = kOfxStatFailed;
    instance = plugin->createInstance(context, &status);
    EXPECT_EQ(status, kOfxStatOK);
  }
  ~Loaded() {
    instance.reset();
    if (plugin && plugin->loaded()) {
      EXPECT_EQ(plugin->unload(), kOfxStatOK);
    }
  }
  bool ok() const { return plugin && instance; }
};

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
