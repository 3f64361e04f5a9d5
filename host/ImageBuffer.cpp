// Pixels in memory, apart from the clips and effects that serve them, so that what only reads
// and writes image files needs nothing else of the host.
#include "ImageEffect.h"

#include <string_view>

namespace standin {

// Every pixel address asks these (the tests walk whole frames pixel by pixel): views compare
// the lengths before any character.
int BytesPerChannel(const std::string& name) {
  const std::string_view depth = name;
  if (depth == kOfxBitDepthByte) return 1;
  if (depth == kOfxBitDepthShort || depth == kOfxBitDepthHalf) return 2;
  if (depth == kOfxBitDepthFloat) return 4;
  return 0;
}

int ChannelCount(const std::string& name) {
  const std::string_view components = name;
  if (components == kOfxImageComponentRGBA || components == kOfxImageComponentYUVA) return 4;
  if (components == kOfxImageComponentRGB) return 3;
  if (components == kOfxImageComponentAlpha) return 1;
  return 0;
}

int ImageBuffer::channels() const { return ChannelCount(components); }
int ImageBuffer::bytesPerChannel() const { return BytesPerChannel(depth); }

std::shared_ptr<ImageBuffer> ImageBuffer::Create(int width, int height, const std::string& depth,
                                                 const std::string& components, int padding,
                                                 bool negativeRowBytes, int x1, int y1) {
  const int bpc = BytesPerChannel(depth);
  const int channels = ChannelCount(components);
  if (width < 0 || height < 0 || bpc == 0 || channels == 0 || padding < 0) return nullptr;
  auto image = std::make_shared<ImageBuffer>();
  image->x1 = x1;
  image->y1 = y1;
  image->width = width;
  image->height = height;
  image->depth = depth;
  image->components = components;
  const int stride = width * channels * bpc + padding;
  image->storage.assign(static_cast<size_t>(stride) * static_cast<size_t>(height), 0);
  if (width == 0 || height == 0) {
    // An empty image (an empty render window): no pixels, no address.
    image->rowBytes = stride;
    image->data = nullptr;
  } else if (negativeRowBytes) {
    image->rowBytes = -stride;
    image->data = image->storage.data() + static_cast<size_t>(stride) * (height - 1);
  } else {
    image->rowBytes = stride;
    image->data = image->storage.data();
  }
  return image;
}

} // namespace standin
