#pragma once
// What the benchmarks of whole effect renders share: an effect bundle started in the stand-in
// host as a host starts it, opaque textured frames for its clips, and the heap setting that keeps
// large blocks from being mapped anew for every render.
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench_util.h"
#include "host/StandInHost.h"

namespace benchutil {

// An opaque smooth textured RGBA frame of 8-bit or float (premultiplied and straight agree).
inline std::shared_ptr<standin::ImageBuffer> OpaqueFrame(const Frame& size, const char* depth,
                                                         uint32_t seed) {
  auto image =
      standin::ImageBuffer::Create(static_cast<int>(size.width), static_cast<int>(size.height),
                                   depth, kOfxImageComponentRGBA);
  const bool bytes = std::string(depth) == kOfxBitDepthByte;
  PLImage wrap(image->data, size.width, size.height, image->rowBytes, 4,
               bytes ? kPLPixel8 : kPLPixelFloat, 0);
  FillTexture(wrap, seed);
  for (int64_t y = 0; y < size.height; ++y) {
    uint8_t* row = wrap.RawPixelAddress(0, y);
    for (int64_t x = 0; x < size.width; ++x) {
      if (bytes) row[4 * x + 3] = 255;
      else reinterpret_cast<float*>(row)[4 * x + 3] = 1.0f;
    }
  }
  return image;
}

// Hosts keep their image memory in pools of their own; the stand-in host takes it from the C
// library, which would map and unmap every large block anew. Large blocks come from the heap and
// stay there (for OpenCV's side alike).
inline void KeepLargeBlocksOnHeap() {
  static const bool done = mallopt(M_MMAP_MAX, 0) == 1 && mallopt(M_TRIM_THRESHOLD, -1) == 1;
  (void)done;
}

// An effect bundle loaded, described and instantiated in one context; unloaded with the rig.
struct EffectRig {
  std::unique_ptr<standin::Host> host;
  std::unique_ptr<standin::Plugin> plugin;
  std::unique_ptr<standin::Instance> instance;

  EffectRig() = default;
  EffectRig(const EffectRig&) = delete;
  EffectRig& operator=(const EffectRig&) = delete;
  ~EffectRig() {
    instance.reset();
    if (plugin && plugin->loaded()) plugin->unload();
    plugin.reset();
    host.reset();
  }
  // False when any step fails.
  bool start(standin::HostProfile profile, const std::string& bundle,
             const char* context = kOfxImageEffectContextGeneral) {
    host = std::make_unique<standin::Host>(std::move(profile));
    plugin = host->loadPlugin(bundle);
    if (!plugin || plugin->load() != kOfxStatOK || plugin->describe() != kOfxStatOK ||
        plugin->describeInContext(context) != kOfxStatOK) {
      return false;
    }
    instance = plugin->createInstance(context);
    return instance != nullptr;
  }
  // A value as a project holds it (no parameter-changed action).
  void set(const char* name, double value) {
    instance->param(name)->setValue(standin::ParamValue{{value}, {}});
  }
};

} // namespace benchutil
