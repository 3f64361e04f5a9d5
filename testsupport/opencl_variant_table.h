#pragma once
// A table harness for the OpenCL variants: each row runs an operation through its public
// dispatcher on a fresh set of small images, with the fake runtime's device bound to the calling
// thread, and states the kernels it must launch with their arguments.
//
// Per row the harness checks
// - mode 2: the kernels launched, in order, with their work sizes and their arguments (kind,
//   size and value of each); the images a launch reads from an upload hold the pixels their
//   image had before the call; no image keeps a second OpenCL image afterwards; an image a
//   launch wrote is newest on the device, every other image is still current on the CPU;
// - mode 2 with every launch failing: PLErr 11 reaches the caller (thrown or returned) and no
//   image keeps a second OpenCL image;
// - mode 2 with every OpenCL image creation, or every upload, failing: a failure reaches the
//   caller unless the row needs none of them, and when nothing was launched no image is newest
//   in an OpenCL image (which would hold nothing);
// - after every run, each image's newest pixels are somewhere: on the CPU, in its current
//   OpenCL image or in its current OpenCL buffer;
// - mode 0: no launch and the CPU result (the images and the returned value) of a run without
//   any device; mode 5: by the dispatcher's rule, no launch and the CPU result or no work, or
//   the launches of mode 2;
// - every run: once the images are gone, the device's pools hold no image or buffer in use.
//
// Argument tokens, separated by spaces:
//   S0, S1      the device's first or second sampler
//   O:name      the named image's current OpenCL image after the call (an output made current,
//               or an image written in place)
//   I:name      an OpenCL image of the named image's width, height and channel count
//   U:name      the same, holding the named image's pixels as they were before the call (an
//               upload of its CPU memory, or of its OpenCL buffer when that was newer)
//   I<w>x<h>    an OpenCL image of that size (weights, tables, intermediates)
//   B<n>        an OpenCL buffer of n bytes
//   i<v> f<v>   a 4-byte integer or float of that exact value
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "image/OpenCL/OCLMemoryPools.h"
#include "image/OpenCL/PLCLImage.h"
#include "image/core/Dispatch.h"
#include "image/core/PLImage.h"
#include "testsupport/opencl_fakes.h"
#include "testsupport/random.h"

namespace vtest::cltable {

using Images = std::map<std::string, std::unique_ptr<PLImage>>;

// The fixture image called name.
inline PLImage* P(Images& im, const char* name) { return im.at(name).get(); }

struct Launch {
  std::string kernel;
  std::string size; // "WxH", or "N" for one dimension
  std::string args;
};

// What mode 5 does with a device bound: no work, the CPU variant, or the OpenCL variant.
enum class Rule { Full, Short, AnyNonZero };

struct Row {
  std::string name;
  int32_t* mode;
  Rule rule;
  std::function<Images()> make;
  // Runs the public dispatcher; returns its result as an integer (0 when it has none).
  std::function<int32_t(Images&)> run;
  std::vector<Launch> launches;
};

// A float token that round-trips exactly.
inline std::string F(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "f%.9g", static_cast<double>(v));
  return text;
}

inline std::unique_ptr<PLImage> Image(int64_t w, int64_t h, int32_t channels, int32_t type,
                                      int32_t bottomUp, uint32_t seed) {
  std::unique_ptr<PLImage> im(new PLImage(w, h, channels, type, bottomUp));
  Rand15 random(Spread(seed));
  for (int64_t y = 0; y < h; ++y) {
    uint8_t* row = im->RawPixelAddress(0, y);
    for (int64_t x = 0; x < w * channels; ++x) {
      const uint32_t r = static_cast<uint32_t>(random.Next());
      if (type == kPLPixel8)
        row[x] = static_cast<uint8_t>(r);
      else if (type == kPLPixel16)
        reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(r * 2);
      else
        reinterpret_cast<float*>(row)[x] = static_cast<float>(r) / 20000.0f - 0.2f;
    }
  }
  return im;
}

inline std::string Snapshot(const Images& images) {
  std::string bytes;
  for (const auto& [name, im] : images) {
    const size_t n = static_cast<size_t>(im->width * im->bytesPerPixel);
    for (int64_t y = 0; y < im->height; ++y)
      bytes.append(reinterpret_cast<const char*>(im->RawPixelAddress(0, y)), n);
  }
  return bytes;
}

// The pixel bytes of each image in memory order, as an upload stages them.
inline std::map<std::string, std::vector<uint8_t>> MemoryBytes(const Images& images) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& [name, im] : images) {
    std::vector<uint8_t>& bytes = out[name];
    const size_t n = static_cast<size_t>(im->width * im->bytesPerPixel);
    for (int64_t m = 0; m < im->height; ++m)
      bytes.insert(bytes.end(), im->pixels + m * im->rowBytes, im->pixels + m * im->rowBytes + n);
  }
  return out;
}

// Every image's newest pixels are somewhere: on the CPU, in its current OpenCL image or buffer.
inline void CheckPixelsSomewhere(const Images& images) {
  for (const auto& [name, im] : images) {
    const bool cpu = im->cpuCurrent == 1;
    const bool image = im->clImageCurrent == 1 && im->clImage && im->clImage->image;
    const bool buffer = im->clBufferCurrent == 1 && im->clBuffer;
    EXPECT_TRUE(cpu || image || buffer) << name << ": its pixels are nowhere";
  }
}

// The image's newest pixels are not in an OpenCL image: on the CPU, or in the OpenCL buffer a
// buffer variant copied them into.
inline bool CurrentOffDevice(const PLImage& im) {
  return im.cpuCurrent == 1 || (im.clBufferCurrent == 1 && im.clBuffer);
}

inline int32_t Run(const Row& row, Images& images) {
  try {
    return row.run(images);
  } catch (PLErr e) {
    return 1000 + e; // a thrown code, told apart from a returned one
  }
}

struct Recorded {
  std::string kernel;
  std::vector<size_t> global;
  std::vector<fake::SetArg> args;
  const std::map<cl_mem, std::vector<uint8_t>>* contents;
};

// The launches of the fake runtime with the arguments set for each.
inline std::vector<Recorded> Launches() {
  fake::CL& s = fake::State();
  std::vector<Recorded> out;
  size_t next = 0;
  for (const fake::Launch& l : s.launches) {
    Recorded r{s.kernels[l.kernel], l.global, {}, &l.contents};
    // The arguments of one launch are set from index 0 just before it.
    while (next < s.args.size() && s.args[next].kernel != l.kernel) ++next;
    while (next < s.args.size() && s.args[next].kernel == l.kernel &&
           (r.args.empty() || s.args[next].index != 0))
      r.args.push_back(s.args[next++]);
    out.push_back(r);
  }
  return out;
}

inline std::string SizeText(const std::vector<size_t>& g) {
  std::string t;
  for (size_t i = 0; i < g.size(); ++i) t += (i ? "x" : "") + std::to_string(g[i]);
  return t;
}

inline void CheckArgument(const std::string& token, const fake::SetArg& a, const Images& images,
                          const ComputeDevice& device, const Recorded& launch,
                          const std::map<std::string, std::vector<uint8_t>>& before) {
  SCOPED_TRACE(token);
  fake::CL& s = fake::State();
  const char kind = token[0];
  if (kind == 'i' || kind == 'f') {
    ASSERT_EQ(a.size, 4u);
    if (kind == 'i')
      EXPECT_EQ(fake::ArgValue<int32_t>(a), std::atoi(token.c_str() + 1));
    else
      EXPECT_EQ(fake::ArgValue<float>(a), std::strtof(token.c_str() + 1, nullptr));
    return;
  }
  ASSERT_EQ(a.size, 8u);
  const void* handle = fake::ArgValue<const void*>(a);
  if (kind == 'S') {
    EXPECT_EQ(handle, device.samplers[token[1] - '0']);
    return;
  }
  auto mem = s.mems.find(static_cast<cl_mem>(const_cast<void*>(handle)));
  ASSERT_NE(mem, s.mems.end()) << "not a live memory object";
  const fake::MemObject& o = mem->second;
  if (kind == 'B') {
    EXPECT_FALSE(o.image);
    EXPECT_EQ(o.bytes, std::strtoul(token.c_str() + 1, nullptr, 10));
    return;
  }
  ASSERT_TRUE(o.image);
  if (token.size() > 2 && token[1] == ':') {
    const PLImage& im = *images.at(token.substr(2));
    EXPECT_EQ(o.width, static_cast<size_t>(im.width));
    EXPECT_EQ(o.height, static_cast<size_t>(im.height));
    EXPECT_EQ(o.pixelBytes / (o.format.image_channel_data_type == CL_FLOAT        ? 4
                              : o.format.image_channel_data_type == CL_UNORM_INT8 ? 1
                                                                                  : 2),
              static_cast<size_t>(im.channels));
    if (kind == 'O') {
      ASSERT_NE(im.clImage, nullptr);
      EXPECT_EQ(handle, im.clImage->image) << "not the image's current OpenCL image";
    }
    if (kind == 'U') {
      auto at = launch.contents->find(static_cast<cl_mem>(const_cast<void*>(handle)));
      ASSERT_NE(at, launch.contents->end());
      EXPECT_TRUE(at->second == before.at(token.substr(2)))
          << "the launch does not read the image's pixels";
    }
    return;
  }
  size_t w = 0, h = 0;
  ASSERT_EQ(std::sscanf(token.c_str() + 1, "%zux%zu", &w, &h), 2);
  EXPECT_EQ(o.width, w);
  EXPECT_EQ(o.height, h);
}

inline void CheckNoSecondImages(const Images& images) {
  for (const auto& [name, im] : images) {
    EXPECT_EQ(im->clOutImage, nullptr) << name;
    EXPECT_EQ(im->clOutBuffer, nullptr) << name;
  }
}

inline void CheckPoolsEmpty(const ComputeDevice& device) {
  EXPECT_EQ(device.imagePool->usedList.count, 0) << "an OpenCL image was not handed back";
  EXPECT_EQ(device.memoryPool->usedList.count, 0) << "an OpenCL buffer was not handed back";
}

// Runs every check of the harness on one row. before/after run around each call with the
// device bound (the flow rows turn the library's OpenCL switch on there).
inline void CheckRow(
    const Row& row, const std::function<void()>& before = [] {},
    const std::function<void()>& after = [] {}) {
  SCOPED_TRACE(row.name);
  const int32_t saved = *row.mode;
  std::string initial, cpu;
  int32_t cpuResult;
  {
    Images images = row.make();
    initial = Snapshot(images);
    *row.mode = 0;
    cpuResult = Run(row, images);
    cpu = Snapshot(images);
  }
  for (int32_t mode : {0, 5}) {
    if (mode == 5 && row.rule == Rule::AnyNonZero) continue; // checked with mode 2 below
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    fake::Device device;
    before();
    *row.mode = mode;
    Images images = row.make();
    const int32_t result = Run(row, images);
    EXPECT_TRUE(fake::State().launches.empty());
    if (mode == 0 || row.rule == Rule::Short) {
      EXPECT_EQ(result, cpuResult);
      EXPECT_TRUE(Snapshot(images) == cpu) << "not the CPU result";
    } else {
      EXPECT_TRUE(Snapshot(images) == initial) << "work was done";
    }
    images.clear();
    CheckPoolsEmpty(*device.device);
    after();
  }
  for (int32_t mode : {2, 5}) {
    if (mode == 5 && row.rule != Rule::AnyNonZero) continue;
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    fake::Device device;
    before();
    *row.mode = mode;
    Images images = row.make();
    const std::map<std::string, std::vector<uint8_t>> bytesBefore = MemoryBytes(images);
    const int32_t result = Run(row, images);
    EXPECT_LT(result, 1000) << "failed with PLErr " << result - 1000;
    const std::vector<Recorded> launched = Launches();
    ASSERT_EQ(launched.size(), row.launches.size());
    for (size_t k = 0; k < launched.size(); ++k) {
      SCOPED_TRACE(row.launches[k].kernel);
      EXPECT_EQ(launched[k].kernel, row.launches[k].kernel);
      EXPECT_EQ(SizeText(launched[k].global), row.launches[k].size);
      std::istringstream tokens(row.launches[k].args);
      std::vector<std::string> expected;
      for (std::string t; tokens >> t;) expected.push_back(t);
      ASSERT_EQ(launched[k].args.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(launched[k].args[i].index, i);
        CheckArgument(expected[i], launched[k].args[i], images, *device.device, launched[k],
                      bytesBefore);
      }
    }
    CheckNoSecondImages(images);
    CheckPixelsSomewhere(images);
    // Images a launch wrote are newest in their OpenCL image; the others are still current on
    // the CPU (or in the buffer a buffer variant gave them).
    for (const auto& [name, im] : images) {
      bool written = false;
      for (const Launch& l : row.launches) written |= l.args.find("O:" + name) != std::string::npos;
      if (written) {
        EXPECT_TRUE(im->clImageCurrent == 1 && im->cpuCurrent == 0) << name << " not current";
      } else {
        EXPECT_TRUE(CurrentOffDevice(*im)) << name << " made stale";
      }
    }
    images.clear();
    CheckPoolsEmpty(*device.device);
    after();
  }
  // Images or uploads the device cannot give: the call fails (unless it needs none) and no image
  // loses its pixels.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "every image creation fails" : "every upload fails");
    fake::Device device;
    before();
    (which == 0 ? fake::State().failCreateImage : fake::State().failWriteImage) = 1 << 20;
    *row.mode = 2;
    Images images = row.make();
    const int32_t result = Run(row, images);
    const bool launched = !fake::State().launches.empty();
    if (!launched) {
      EXPECT_NE(result, 0) << "a failure reported as success";
    } else {
      EXPECT_LT(result, 1000) << "failed with PLErr " << result - 1000;
      EXPECT_EQ(fake::State().launches.size(), row.launches.size());
    }
    CheckNoSecondImages(images);
    CheckPixelsSomewhere(images);
    // Nothing was written on the device, so every image's CPU pixels are still its newest: a
    // read-back would otherwise replace them with an OpenCL image that holds nothing.
    if (!launched) {
      for (const auto& [name, im] : images) {
        EXPECT_TRUE(CurrentOffDevice(*im)) << name << " made stale";
      }
    }
    images.clear();
    CheckPoolsEmpty(*device.device);
    after();
  }
  {
    SCOPED_TRACE("every launch fails");
    fake::Device device;
    before();
    fake::State().failEnqueue = 1 << 20;
    *row.mode = 2;
    Images images = row.make();
    const int32_t result = Run(row, images);
    EXPECT_TRUE(result == kPLErrNoDevice || result == 1000 + kPLErrNoDevice) << result;
    CheckNoSecondImages(images);
    CheckPixelsSomewhere(images);
    images.clear();
    CheckPoolsEmpty(*device.device);
    after();
  }
  *row.mode = saved;
}

} // namespace vtest::cltable
