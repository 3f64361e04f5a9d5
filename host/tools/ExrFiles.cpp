// OpenEXR files of float pixels, read and written through OpenEXR.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfVersion.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ImageFileFormats.h"

namespace vantrel_render::files {

namespace {

// The largest ratio of decoded to stored bytes of an OpenEXR compression. The others end in
// deflate or are weaker (run lengths, PIZ's Huffman runs, B44's 4x4 blocks); PXR24 deflates
// floats cut to 24 bits; DWA's lossy DCT keeps one deflated DC value for an 8x8 block of halves
// at the least.
double ExrCompressionRatio(Imf::Compression compression) {
  switch (compression) {
  case Imf::NO_COMPRESSION: return 1.0;
  case Imf::PXR24_COMPRESSION: return double(kDeflateRatio) * 4.0 / 3.0;
  case Imf::DWAA_COMPRESSION:
  case Imf::DWAB_COMPRESSION: return double(kDeflateRatio) * 64.0;
  default: return double(kDeflateRatio);
  }
}

// Bytes the file's channels decode to over the data window, as the file stores them.
double ExrStoredBytes(const Imf::Header& header, int64_t width, int64_t height) {
  double bytes = 0.0;
  for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
    const Imf::Channel& channel = c.channel();
    const double size = channel.type == Imf::HALF ? 2.0 : 4.0;
    bytes += size * std::ceil(double(width) / std::max(1, channel.xSampling)) *
             std::ceil(double(height) / std::max(1, channel.ySampling));
  }
  return bytes;
}

// Reads the headers of an OpenEXR file from their raw bytes before the library does. The library
// reads a string, or a value of a type it does not know, into memory of the size the attribute
// declares before it reads the bytes; any other value it reads as its type says, whatever size
// the attribute declares, so that a value of another length shifts the rest of the header and
// its bytes are read as further attributes. A file of a few bytes could so make it take
// gigabytes. Here every attribute must lie in the file and be exactly as long as its value.
class ExrHeaderScan {
public:
  ExrHeaderScan(FILE* file, int64_t fileBytes) : file_(file), fileBytes_(fileBytes) {}

  // The headers that start at the file's position: one, or a multi-part file's list closed by
  // an empty header. Their number when every one is sound, else 0.
  int soundHeaders(bool multiPart) {
    int headers = 0;
    do {
      if (!headerSound()) return 0;
      ++headers;
    } while (multiPart && !endOfList());
    return headers;
  }

private:
  int64_t position() const { return int64_t{ftello(file_)}; }

  bool readText(std::string* text) {
    text->clear();
    for (int c; (c = std::fgetc(file_)) != 0;) {
      if (c == EOF || text->size() >= 255) return false;
      text->push_back(static_cast<char>(c));
    }
    return true;
  }

  bool readInt(int64_t* value) {
    unsigned char b[4];
    if (std::fread(b, 1, 4, file_) != 4) return false;
    *value =
        int32_t(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24);
    return true;
  }

  bool skip(int64_t bytes) { return fseeko(file_, bytes, SEEK_CUR) == 0; }

  bool headerSound() {
    std::string name, type;
    while (true) {
      if (!readText(&name)) return false;
      if (name.empty()) return true;
      int64_t size = 0;
      if (!readText(&type) || !readInt(&size) || size < 0 || size > fileBytes_ - position()) {
        return false;
      }
      const int64_t start = position();
      if (!valueSound(type, size) || position() != start + size) return false;
    }
  }

  // Reads a value of the type as far as the library would; false when it is not sound.
  bool valueSound(const std::string& type, int64_t size) {
    // clang-format off
    static const std::pair<const char*, int> kFixed[] = {
        {"box2i", 16}, {"box2f", 16}, {"chromaticities", 32}, {"compression", 1},
        {"deepImageState", 1}, {"double", 8}, {"envmap", 1}, {"float", 4}, {"int", 4},
        {"keycode", 28}, {"lineOrder", 1}, {"m33f", 36}, {"m33d", 72}, {"m44f", 64},
        {"m44d", 128}, {"rational", 8}, {"tiledesc", 9}, {"timecode", 8}, {"v2i", 8},
        {"v2f", 8}, {"v2d", 16}, {"v3i", 12}, {"v3f", 12}, {"v3d", 24}};
    // clang-format on
    for (const auto& [fixedType, bytes] : kFixed) {
      if (type == fixedType) return size == bytes && skip(bytes);
    }
    if (type == "chlist") {
      // Channels until an empty name: type, linearity and three reserved bytes, sampling.
      std::string channel;
      while (readText(&channel)) {
        if (channel.empty()) return true;
        if (!skip(16)) return false;
      }
      return false;
    }
    if (type == "floatvector") return size % 4 == 0 && skip(size);
    // The rest the library reads by the declared size.
    return skip(size);
  }

  bool endOfList() {
    const int c = std::fgetc(file_);
    if (c == 0 || c == EOF) return true;
    std::ungetc(c, file_);
    return false;
  }

  FILE* file_;
  int64_t fileBytes_;
};

// The size and data checks on one part's header, as the library would read the part.
bool ExrPartAllowed(const std::string& path, const Imf::Header& header, int64_t fileBytes,
                    std::string* error) {
  const Imath::Box2i window = header.dataWindow();
  const int64_t width = int64_t{window.max.x} - window.min.x + 1;
  const int64_t height = int64_t{window.max.y} - window.min.y + 1;
  if (!SizeAllowed(width, height)) {
    *error = SizeError(path, width, height);
    return false;
  }
  const double ratio = ExrCompressionRatio(header.compression());
  if (!DataCanHold(fileBytes, ExrStoredBytes(header, width, height), ratio)) {
    *error = DataError(path, width, height, fileBytes);
    return false;
  }
  // The library keeps buffers of a whole tile for each of its threads, however small the data
  // window: a tile larger than the image must be one the file's data could fill.
  if (header.hasTileDescription()) {
    const Imf::TileDescription& tile = header.tileDescription();
    if (!DataCanHold(fileBytes, ExrStoredBytes(header, tile.xSize, tile.ySize), ratio)) {
      *error = DataError(path, tile.xSize, tile.ySize, fileBytes, "the file", "tiles");
      return false;
    }
  }
  return true;
}

// The checks on a file's headers alone, every part's of a multi-part file, before the library
// reads its chunk tables or sets up anything the headers size; true to go on reading. The file
// is at its start. A file of unknown size is left to the library.
bool ExrHeadersAllowed(const std::string& path, FILE* file, int64_t fileBytes, std::string* error) {
  unsigned char start[8] = {};
  if (fileBytes < 0 || std::fread(start, 1, sizeof start, file) != sizeof start) return true;
  int version = int(uint32_t{start[4]} | uint32_t{start[5]} << 8 | uint32_t{start[6]} << 16 |
                    uint32_t{start[7]} << 24);
  const int parts = ExrHeaderScan(file, fileBytes).soundHeaders(Imf::isMultiPart(version));
  if (parts == 0) {
    *error = path + ": a header attribute is not as long as its value, or not in the file";
    return false;
  }
  Imf::StdIFStream stream(path.c_str());
  stream.seekg(8);
  for (int part = 0; part < parts; ++part) {
    Imf::Header header;
    header.readFrom(stream, version);
    if (!ExrPartAllowed(path, header, fileBytes, error)) return false;
  }
  return true;
}

// Chunks compress and decompress on the library's worker threads, each with one chunk's buffers.
void StartExrThreads() {
  static std::once_flag threads;
  std::call_once(threads, [] {
    Imf::setGlobalThreadCount(
        static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)));
  });
}

} // namespace

std::shared_ptr<ImageBuffer> ReadExrFile(const std::string& path, std::string* error) {
  try {
    int64_t fileBytes = -1;
    {
      const File probe = OpenImageFile(path, "v/1\x01", "an OpenEXR", error);
      if (!probe) return nullptr;
      fileBytes = FileBytes(probe.get());
      if (!ExrHeadersAllowed(path, probe.get(), fileBytes, error)) return nullptr;
    }
    StartExrThreads();
    Imf::InputFile file(path.c_str(), Imf::globalThreadCount());
    const Imath::Box2i window = file.header().dataWindow();
    const int64_t width = int64_t{window.max.x} - window.min.x + 1;
    const int64_t height = int64_t{window.max.y} - window.min.y + 1;
    if (!SizeAllowed(width, height)) {
      *error = SizeError(path, width, height);
      return nullptr;
    }
    // Refused before the image is made: a header whose pixel data is missing or could not fit.
    if (!DataCanHold(fileBytes, ExrStoredBytes(file.header(), width, height),
                     ExrCompressionRatio(file.header().compression())) ||
        !file.isComplete()) {
      *error = DataError(path, width, height, fileBytes);
      return nullptr;
    }
    const Imf::ChannelList& channels = file.header().channels();
    const bool hasR = channels.findChannel("R"), hasG = channels.findChannel("G"),
               hasB = channels.findChannel("B"), hasA = channels.findChannel("A"),
               hasY = channels.findChannel("Y");
    if (!hasR && !hasG && !hasB && !hasA && !hasY) {
      *error = path + ": no R, G, B, A or Y channel";
      return nullptr;
    }
    auto image = MakeImage(static_cast<int>(width), static_cast<int>(height), kOfxBitDepthFloat);
    if (!image || image->rowBytes != width * 4 * int64_t{sizeof(float)}) {
      *error = path + ": cannot hold the image";
      return nullptr;
    }
    // Read straight into the image, top row first, then flipped in place: the image is the
    // only copy of the pixels.
    float* pixels = reinterpret_cast<float*>(image->pixel(0, 0));
    const size_t xStride = 4 * sizeof(float);
    const size_t yStride = xStride * static_cast<size_t>(width);
    // A grey file (Y alone) reads into red and is copied to green and blue.
    const bool grey = !hasR && !hasG && !hasB && hasY;
    Imf::FrameBuffer frame;
    const char* names[4] = {grey ? "Y" : "R", "G", "B", "A"};
    for (int c = 0; c < 4; ++c) {
      if (grey && (c == 1 || c == 2)) continue;
      frame.insert(names[c], Imf::Slice::Make(Imf::FLOAT, pixels + c, window, xStride, yStride, 1,
                                              1, c == 3 ? 1.0 : 0.0));
    }
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    const size_t samples = static_cast<size_t>(width) * 4;
    if (grey) {
      for (size_t i = 0; i < samples * static_cast<size_t>(height); i += 4) {
        pixels[i + 1] = pixels[i + 2] = pixels[i];
      }
    }
    std::vector<float> row(samples);
    for (int64_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
      float* a = pixels + static_cast<size_t>(top) * samples;
      float* b = pixels + static_cast<size_t>(bottom) * samples;
      std::memcpy(row.data(), a, samples * sizeof(float));
      std::memcpy(a, b, samples * sizeof(float));
      std::memcpy(b, row.data(), samples * sizeof(float));
    }
    image->premultiplication = kOfxImagePreMultiplied;
    return image;
  } catch (const std::exception& e) {
    *error = path + ": " + e.what();
    return nullptr;
  }
}

// Written from the image in strips of rows, converted to float one strip at a time: no whole
// copy of the image is made. A strip holds several of the library's chunks (16 rows for its
// default compression) for its threads to compress side by side.
bool WriteExrFile(const std::string& path, const ImageBuffer& image, ColourStep step,
                  std::string* error) {
  if (!KnownDepth(image.depth)) {
    *error = path + ": cannot convert the image";
    return false;
  }
  const int width = image.width, height = image.height;
  const size_t xStride = 4 * sizeof(float);
  const size_t yStride = xStride * static_cast<size_t>(width);
  const int strip =
      static_cast<int>(std::clamp<int64_t>((int64_t{16} << 20) / int64_t(yStride + 1), 16, 256));
  try {
    std::vector<float> pixels(static_cast<size_t>(width) * 4 * static_cast<size_t>(strip));
    std::vector<float> scratch(static_cast<size_t>(width) * 4);
    Imf::Header header(width, height);
    const char* names[4] = {"R", "G", "B", "A"};
    for (const char* name : names) header.channels().insert(name, Imf::Channel(Imf::FLOAT));
    StartExrThreads();
    Imf::OutputFile file(path.c_str(), header, Imf::globalThreadCount());
    for (int top = 0; top < height; top += strip) {
      const int rows = std::min(strip, height - top);
      for (int row = 0; row < rows; ++row) {
        FileRow(image, top + row, step, scratch.data(),
                pixels.data() + static_cast<size_t>(row) * static_cast<size_t>(width) * 4);
      }
      Imf::FrameBuffer frame;
      for (int c = 0; c < 4; ++c) {
        frame.insert(names[c], Imf::Slice::Make(Imf::FLOAT, pixels.data() + c, Imath::V2i(0, top),
                                                width, rows, xStride, yStride));
      }
      file.setFrameBuffer(frame);
      file.writePixels(rows);
    }
  } catch (const std::exception& e) {
    *error = path + ": " + e.what();
    return false;
  }
  return true;
}

} // namespace vantrel_render::files
