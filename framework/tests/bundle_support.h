#pragma once
// Loading the framework's test effect in the stand-in host.
//
// A library keeps its state between loads in one process (the allocator it installed, the
// processor count it was told), so tests about a library's first load take a private copy of
// the bundle's binary, which the process has never loaded.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "host/StandInHost.h"

namespace bundle_test {

inline std::string CopyTestBinary() {
  return std::string(VANTREL_COPY_TEST_BUNDLE) + "/Contents/Linux-x86-64/CopyTest.ofx";
}

// A private copy of the test effect's bundle, removed with the object.
class FreshBundle {
public:
  FreshBundle() {
    char pattern[] = "/tmp/vantrel-bundle-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) return;
    dir_ = dir;
    const std::filesystem::path binary =
        dir_ / "CopyTest.ofx.bundle" / "Contents" / "Linux-x86-64" / "CopyTest.ofx";
    std::filesystem::create_directories(binary.parent_path());
    std::filesystem::copy_file(CopyTestBinary(), binary);
    path_ = (dir_ / "CopyTest.ofx.bundle").string();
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

// The test effect loaded, described in a context and instantiated.
struct Loaded {
  standin::Host host;
  std::unique_ptr<standin::Plugin> plugin;
  std::unique_ptr<standin::Instance> instance;

  explicit Loaded(standin::HostProfile profile = standin::HostProfile::Unknown(),
                  const std::string& bundle = VANTREL_COPY_TEST_BUNDLE,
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

} // namespace bundle_test
