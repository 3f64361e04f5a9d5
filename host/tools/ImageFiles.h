#pragma once
// Image files for vantrel-render: PNG (8 and 16 bits per channel) and OpenEXR (float) both ways;
// JPEG (8-bit grey or colour, as photographs mostly come) read only.
//
// Files are read into, and written from, the stand-in host's RGBA images, whose row y1 is the
// bottom row: the top row of a file lands at the top of the image. Values keep their numbers:
// 8-bit PNG as "OfxBitDepthByte", 16-bit PNG as "OfxBitDepthShort", OpenEXR as
// "OfxBitDepthFloat", JPEG as "OfxBitDepthByte". Nothing about colour spaces is interpreted, and a
// JPEG's EXIF orientation is not applied: pixels come as stored.
#include <cstdint>
#include <memory>
#include <string>

#include "host/ImageEffect.h"

namespace vantrel_render {

// The largest width or height a file may have, and the most pixels an image may have: 2^28,
// 4 GiB as float RGBA, so that one file or render cannot take a machine's memory.
inline constexpr int kMaxImageSide = 32768;
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 28;

enum class FileFormat { kUnknown, kPng, kExr, kJpeg };

// By extension (".png", ".exr", ".jpg", ".jpeg", any case).
FileFormat FormatOfPath(const std::string& path);

// Reads a PNG, OpenEXR or JPEG file as an RGBA image at the origin: grey becomes RGB, a missing
// alpha is full, palettes are expanded; an OpenEXR file needs R, G, B or A channels (Y stands in
// for a missing RGB) and is read over its data window. PNG and JPEG images come straight
// (kOfxImageUnPreMultiplied), OpenEXR premultiplied. A file is refused before its image is made
// when it is above the size limits or when its data is too small to hold the size its header
// declares; a JPEG is refused where its data shows damage, and when its scans end before every
// component is coded to its last bit. Null with a reason in error.
std::shared_ptr<standin::ImageBuffer> ReadImageFile(const std::string& path, std::string* error);

// Writes an RGBA image. PNG takes pngBits 8 or 16; OpenEXR is written as 32-bit float. Values
// are converted from the image's depth by the ratio of the maximum values: to integers
// clamped to [0, max] and rounded, from integers exactly. The values are written as they are:
// ColourAsStoredIn gives the colour a format stores. False with a reason in error.
bool WriteImageFile(const std::string& path, const standin::ImageBuffer& image, int pngBits,
                    std::string* error);

// As WriteImageFile, with the colour stored as the format holds it (as ColourAsStoredIn gives
// it), converted row by row as the file is written rather than in a copy of the image.
bool WriteImageFileAsStored(const std::string& path, const standin::ImageBuffer& image, int pngBits,
                            std::string* error);

// PNG stores straight colour, OpenEXR premultiplied: an RGBA image as a float copy with its
// colour divided by alpha for PNG (alpha 0 leaves black) or multiplied by it for OpenEXR; null
// when the image is already as the format stores it (opaque images are).
std::shared_ptr<standin::ImageBuffer> ColourAsStoredIn(const standin::ImageBuffer& image,
                                                       FileFormat format);

// The image converted to another depth ("OfxBitDepthByte", "...Short" or "...Float") by the
// same rules; null for an unknown depth.
std::shared_ptr<standin::ImageBuffer> ConvertDepth(const standin::ImageBuffer& image,
                                                   const std::string& depth);

} // namespace vantrel_render
