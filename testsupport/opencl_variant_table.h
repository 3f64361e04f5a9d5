#pragma once
// A table harness for the OpenCL variants: each row runs an operation through its public
// dispatcher on a fresh set of small images, with the fake runtime's device bound to the calling
// thread, and states the kernels it must launch with their arguments.
//
// Per row the harness checks
// - mode 2: the kernels launched, in order, with their work sizes and their arguments (kind,
//   size and value of each); no image keeps a second OpenCL image afterwards;
// - mode 2 with every launch failing: PLErr 11 reaches the caller (thrown or returned) and no
//   image keeps a second OpenCL image;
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

#include "image/core/Dispatch.h"
#include "image/OpenCL/OCLMemoryPools.h"
#include "image/OpenCL/PLCLImage.h"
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
      if (type == kPLPixel8) row[x] = static_cast<uint8_t>(r);
      else if (type == kPLPixel16)
        reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(r * 2);
      else reinterpret_cast<float*>(row)[x] = static_cast<float>(r) / 20000.0f - 0.2f;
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
};

// The launches of the fake runtime with the arguments set for each.
inline std::vector<Recorded> Launches() {
  fake::CL& s = fake::State();
  std::vector<Recorded> out;
  size_t next = 0;
  for (const fake::Launch& l : s.launches) {
    Recorded r{s.kernels[l.kernel], l.global, {}};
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
                          const ComputeDevice& device) {
  SCOPED_TRACE(token);
  fake::CL& s = fake::State();
  const char kind = token[0];
  if (kind == 'i' || kind == 'f') {
    ASSERT_EQ(a.size, 4u);
    if (kind == 'i') EXPECT_EQ(fake::ArgValue<int32_t>(a), std::atoi(token.c_str() + 1));
    else EXPECT_EQ(fake::ArgValue<float>(a), std::strtof(token.c_str() + 1, nullptr));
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
    EXPECT_EQ(o.pixelBytes / (o.format.image_channel_data_type == CL_FLOAT   ? 4
                              : o.format.image_channel_data_type == CL_UNORM_INT8 ? 1
                                                                              : 2),
              static_cast<size_t>(im.channels));
    if (kind == 'O') {
      ASSERT_NE(im.clImage, nullptr);
      EXPECT_EQ(handle, im.clImage->image) << "not the image's current OpenCL image";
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
inline void CheckRow(const Row& row, const std::function<void()>& before = [] {},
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
        CheckArgument(expected[i], launched[k].args[i], images, *device.device);
      }
    }
    CheckNoSecondImages(images);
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
    images.clear();
    CheckPoolsEmpty(*device.device);
    after();
  }
  *row.mode = saved;
}

} // namespace vtest::cltable
