#pragma once
// Effects, clips and images of the stand-in host, and the image effect suite.
//
// An ImageEffect is a plug-in's descriptor (the general one of the describe action and one per
// context) or an instance. Instances own clips; a clip serves images from memory: an image for
// every time, or one image per frame. Every image a plug-in fetches is counted until it is
// released, so that tests can check that no host image leaks.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Params.h"
#include "PropertySet.h"
#include "platform/ofx/ofx.h"

namespace standin {

class Host;

// Pixels in memory, laid out the way the standard describes: the data pointer addresses pixel
// (x1, y1), the bottom-left one, and row y starts rowBytes x (y - y1) bytes from it; rowBytes
// may be negative (rows stored top-down) and may include padding.
struct ImageBuffer {
  int x1 = 0;
  int y1 = 0;
  int width = 0;
  int height = 0;
  std::string depth = kOfxBitDepthByte;
  std::string components = kOfxImageComponentRGBA;
  std::string premultiplication = kOfxImagePreMultiplied;
  std::string field = kOfxImageFieldNone;
  double pixelAspectRatio = 1.0;
  int rowBytes = 0;
  std::vector<uint8_t> storage;
  uint8_t* data = nullptr;

  // A zero-filled image; padding adds bytes at the end of every row, negativeRowBytes stores
  // the rows top-down. An empty size (zero width or height) gives an image with null data. Null
  // for an unknown depth or components, or a negative size.
  static std::shared_ptr<ImageBuffer> Create(int width, int height, const std::string& depth,
                                             const std::string& components, int padding = 0,
                                             bool negativeRowBytes = false, int x1 = 0, int y1 = 0);
  int channels() const;
  int bytesPerChannel() const;
  int bytesPerPixel() const { return channels() * bytesPerChannel(); }
  OfxRectI bounds() const { return {x1, y1, x1 + width, y1 + height}; }
  // Address of pixel (x, y) in image coordinates (x1 <= x < x1 + width).
  uint8_t* pixel(int x, int y) const {
    return data + static_cast<int64_t>(rowBytes) * (y - y1) +
           static_cast<int64_t>(x - x1) * bytesPerPixel();
  }
  template <class T> T* at(int x, int y, int channel = 0) const {
    return reinterpret_cast<T*>(pixel(x, y)) + channel;
  }
};

// Bytes per channel of an "OfxBitDepth..." name, 0 when unknown; channels of a component name.
int BytesPerChannel(const std::string& depth);
int ChannelCount(const std::string& components);

class ImageEffect;

class Clip {
public:
  Clip(ImageEffect* effect, std::string name);
  ~Clip();
  Clip(const Clip&) = delete;
  Clip& operator=(const Clip&) = delete;

  OfxImageClipHandle handle() const {
    return reinterpret_cast<OfxImageClipHandle>(const_cast<Clip*>(this));
  }
  static Clip* FromHandle(OfxImageClipHandle handle);

  const std::string& name() const { return name_; }
  ImageEffect* effect() const { return effect_; }
  PropertySet& properties() { return props_; }
  bool isOutput() const { return name_ == kOfxImageEffectOutputClipName; }

  // Serves image at every time (null disconnects the clip).
  void connect(std::shared_ptr<ImageBuffer> image);
  // Serves one image per frame; a time between frames gets none.
  void connectFrames(std::map<double, std::shared_ptr<ImageBuffer>> frames);
  void disconnect();
  bool connected() const;
  // The image at a time, or null.
  std::shared_ptr<ImageBuffer> imageAt(double time) const;
  // A status that every image fetch answers instead of an image (0: serve images).
  OfxStatus fetchStatus = kOfxStatOK;
  // The times of the image fetches so far, served or not, in order; cleared on demand, so that
  // a test can compare what a render fetches with what the effect asked for.
  std::vector<double> fetchedTimes() const;
  void clearFetchedTimes();
  void recordFetch(double time);

private:
  void updateImageProperties(const ImageBuffer* sample);

  ImageEffect* effect_;
  std::string name_;
  PropertySet props_;
  std::shared_ptr<ImageBuffer> image_;
  std::map<double, std::shared_ptr<ImageBuffer>> frames_;
  mutable std::mutex fetchedMutex_;
  std::vector<double> fetched_;
};

class ImageEffect {
public:
  ImageEffect(Host* host, bool instance);
  ~ImageEffect();
  ImageEffect(const ImageEffect&) = delete;
  ImageEffect& operator=(const ImageEffect&) = delete;

  OfxImageEffectHandle handle() const {
    return reinterpret_cast<OfxImageEffectHandle>(const_cast<ImageEffect*>(this));
  }
  static ImageEffect* FromHandle(const void* handle);

  Host* host() const { return host_; }
  bool isInstance() const { return instance_; }
  PropertySet& properties() { return props_; }
  ParamSet& params() { return params_; }
  Clip* clip(const std::string& name) const;
  Clip* defineClip(const std::string& name);
  const std::vector<std::unique_ptr<Clip>>& clips() const { return clips_; }

  // Copies the properties, clips and parameters of a descriptor into this effect.
  void copyDescriptor(const ImageEffect& descriptor);

  // The render scale that fetched images report.
  double renderScale[2] = {1.0, 1.0};

private:
  Host* host_;
  bool instance_;
  PropertySet props_;
  ParamSet params_;
  std::vector<std::unique_ptr<Clip>> clips_;
};

// The image effect suite (version 1).
const OfxImageEffectSuiteV1* ImageEffectSuite();

} // namespace standin
