// Fuzz target of one image file reader of vantrel-render (libFuzzer), built once per format with
// VANTREL_FUZZ_FORMAT naming it (png, exr or jpeg). Every input is written as a file of that
// format and read, since the readers take files as a user gives them. Whatever the file holds,
// the reader must stay inside it and inside the pixel budget, and give either a reason or an
// image as the format reads: RGBA of the format's depths, its colour stored as the format says.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/tools/ImageFiles.h"

#ifndef VANTREL_FUZZ_FORMAT
#error "VANTREL_FUZZ_FORMAT names the format: png, exr or jpeg"
#endif

namespace {

using standin::ImageBuffer;

void Check(bool condition) {
  if (!condition) std::abort();
}

// One file per process, so that runs of the three targets side by side never share one. It is
// removed after each input: libFuzzer ends without running exit handlers.
const std::string& InputPath() {
  static const std::string path = [] {
    const char* directory = std::getenv("TMPDIR");
    return std::string(directory && *directory ? directory : "/tmp") + "/vantrel-image-fuzz-" +
           std::to_string(getpid()) + "." VANTREL_FUZZ_FORMAT;
  }();
  return path;
}

bool DepthOfFormat(const std::string& depth) {
  const std::string format = VANTREL_FUZZ_FORMAT;
  if (format == "png") return depth == kOfxBitDepthByte || depth == kOfxBitDepthShort;
  if (format == "jpeg") return depth == kOfxBitDepthByte;
  return depth == kOfxBitDepthFloat;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = InputPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  Check(file != nullptr);
  Check(std::fwrite(data, 1, size, file) == size);
  Check(std::fclose(file) == 0);

  std::string error;
  const std::shared_ptr<ImageBuffer> image = vantrel_render::ReadImageFile(path, &error);
  std::remove(path.c_str());
  if (!image) {
    // Refused with a reason that names the file.
    Check(error.compare(0, path.size(), path) == 0 && error.size() > path.size() + 2);
    return 0;
  }
  Check(image->width >= 1 && image->height >= 1);
  Check(image->width <= vantrel_render::kMaxImageSide &&
        image->height <= vantrel_render::kMaxImageSide);
  Check(int64_t{image->width} * image->height <= vantrel_render::kMaxImagePixels);
  Check(image->channels() == 4 && DepthOfFormat(image->depth));
  Check(image->premultiplication == (std::string(VANTREL_FUZZ_FORMAT) == "exr"
                                         ? kOfxImagePreMultiplied
                                         : kOfxImageUnPreMultiplied));
  // Every row lies inside the image's storage.
  const size_t rowBytes = static_cast<size_t>(image->width) * image->bytesPerPixel();
  for (int y = image->y1; y < image->y1 + image->height; ++y) {
    const uint8_t* row = image->pixel(image->x1, y);
    Check(row >= image->storage.data() &&
          row + rowBytes <= image->storage.data() + image->storage.size());
  }
  return 0;
}
