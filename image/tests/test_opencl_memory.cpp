// OpenCL image memory on the fake runtime: the pools, the format choice, the image records and
// the OpenCL side of PLImage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/OpenCL/ComputeDevice.h"
#include "image/OpenCL/OCLMemoryPools.h"
#include "image/OpenCL/PLCLImage.h"
#include "image/OpenCL/qvBuffer.h"
#include "image/core/PLImage.h"
#include "testsupport/opencl_fakes.h"

namespace {

namespace fake = vtest::fake;

bool Released(cl_mem m) {
  const auto& r = fake::State().releasedMems;
  return std::find(r.begin(), r.end(), m) != r.end();
}

TEST(MemoryPool, ZeroBytesUnknownReturnsAndReuseByExactSize) {
  fake::InstallCL();
  {
    PLOCLSimpleMemoryPool pool(fake::Queue(), fake::Context(), 1000);
    EXPECT_EQ(pool.GetBuffer(0, nullptr), nullptr);
    cl_mem a = pool.GetBuffer(100, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pool.held, 100);
    pool.ReturnBuffer(a, true);
    EXPECT_EQ(pool.freeList.count, 1);
    EXPECT_EQ(pool.GetBuffer(100, nullptr), a); // the same size comes back from the free list
    EXPECT_EQ(fake::State().createdBuffers, 1);
    cl_mem b = pool.GetBuffer(60, nullptr);
    EXPECT_NE(b, a);
    // A buffer the pool does not hold changes nothing.
    cl_mem stranger = fake::NewBufferObject(100);
    pool.ReturnBuffer(stranger, true);
    EXPECT_EQ(pool.usedList.count, 2);
    EXPECT_EQ(pool.freeList.count, 0);
    EXPECT_EQ(pool.releasedCount, 1);
    // Initial contents are written through a blocking map.
    const char text[8] = "pixels!";
    cl_mem c = pool.GetBuffer(8, text);
    EXPECT_EQ(std::memcmp(fake::State().mems[c].data.data(), text, 8), 0);
    // Read back and hand back in one step.
    char out[8] = {};
    pool.ReadBackAndReturn(c, 8, out);
    EXPECT_STREQ(out, "pixels!");
    EXPECT_EQ(pool.freeList.count, 1);
    EXPECT_EQ(pool.lock.lockWord.load(), 0u);
    fake::State().failMap = 1;
    testing::internal::CaptureStdout();
    EXPECT_THROW(pool.ReadBackAndReturn(a, 8, out), PLErr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: clEnqueueMapBuffer In OCL_GetFlowRow!\n");
    fake::State().failUnmap = 1;
    testing::internal::CaptureStdout();
    EXPECT_THROW(pool.ReadBackAndReturn(a, 8, out), PLErr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: clEnqueueUnmapMemObject In OCL_GetFlowRow!\n");
    EXPECT_EQ(pool.lock.lockWord.load(), 0u);
    fake::State().mems.erase(stranger);
  } // the pool's destruction releases what it holds
  EXPECT_TRUE(fake::State().mems.empty());
  SetOpenCLFunctions(nullptr);
}

TEST(MemoryPool, BudgetReleasesFreeBuffersAndCreationIsRetriedOnce) {
  fake::InstallCL();
  PLOCLSimpleMemoryPool pool(fake::Queue(), fake::Context(), 150);
  cl_mem a = pool.GetBuffer(100, nullptr);
  pool.ReturnBuffer(a, true);
  cl_mem b = pool.GetBuffer(80, nullptr); // 100 held + 80 is over the budget: a goes
  EXPECT_TRUE(Released(a));
  EXPECT_EQ(pool.held, 80);
  pool.ReturnBuffer(b, true);
  // One failed creation: the free buffers are released and the creation is tried again.
  fake::State().failCreateBuffer = 1;
  testing::internal::CaptureStdout();
  cl_mem c = pool.GetBuffer(10, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "PLOCLDefaultSystemHandler Error: clCreateBuffer failed!\n");
  EXPECT_NE(c, nullptr);
  EXPECT_TRUE(Released(b));
  EXPECT_EQ(pool.held, 10);
  // Two failures: PLErr 9, and the pool stays usable.
  fake::State().failCreateBuffer = 2;
  testing::internal::CaptureStdout();
  try {
    pool.GetBuffer(20, nullptr);
    ADD_FAILURE() << "no buffer, yet no failure";
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrGPUMemory);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(pool.lock.lockWord.load(), 0u);
  EXPECT_NE(pool.GetBuffer(20, nullptr), nullptr);
  EXPECT_EQ(pool.createdCount, 4);
  SetOpenCLFunctions(nullptr);
}

TEST(ImagePool, ReusesGeometryTrimsByModeAndRetriesCreation) {
  fake::Device device(false);
  {
    PLOCLImagePool pool(1, 1.0f); // 1 MiB
    cl_mem a = nullptr, b = nullptr, c = nullptr;
    ASSERT_EQ(pool.Get(&a, 256, 256, 1024, CL_RGBA, CL_UNORM_INT8), 0); // 0.25 MiB
    EXPECT_FLOAT_EQ(pool.usedMiB, 0.25f);
    pool.Return(a);
    EXPECT_FLOAT_EQ(pool.freeMiB, 0.25f);
    ASSERT_EQ(pool.Get(&b, 256, 256, 1024, CL_RGBA, CL_UNORM_INT8), 0);
    EXPECT_EQ(b, a);
    EXPECT_EQ(fake::State().createdImages, 1);
    // Another format is another image, even at the same size.
    ASSERT_EQ(pool.Get(&c, 256, 256, 1024, CL_RGBA, CL_HALF_FLOAT), 0);
    EXPECT_NE(c, a);
    EXPECT_EQ(fake::State().mems[c].format.image_channel_data_type, (cl_uint)CL_HALF_FLOAT);
    pool.Return(a);
    pool.Return(c);
    EXPECT_EQ(pool.freeList.count, 2); // within budget: kept
    EXPECT_FLOAT_EQ(pool.peakMiB, 0.5f);
    // 0.5 MiB free + 0.75 new exceeds the budget, but the free list is not larger than the
    // new image: nothing is trimmed before the creation.
    cl_mem d = nullptr;
    ASSERT_EQ(pool.Get(&d, 768, 256, 3072, CL_RGBA, CL_UNORM_INT8), 0);
    EXPECT_EQ(pool.freeList.count, 2);
    // Returning it brings the total over the budget: mode 1 releases every free image.
    pool.Return(d);
    EXPECT_EQ(pool.freeList.count, 0);
    EXPECT_FLOAT_EQ(pool.freeMiB, 0.0f);
    EXPECT_TRUE(Released(a) && Released(c) && Released(d));
    // An image the pool does not hold only runs the trim.
    cl_mem e = nullptr;
    ASSERT_EQ(pool.Get(&e, 4, 4, 16, CL_R, CL_FLOAT), 0);
    pool.Return(e);
    pool.Return(fake::NewBufferObject(4));
    EXPECT_EQ(pool.freeList.count, 1);
    EXPECT_EQ(pool.usedList.count, 0);
    // One failed creation releases the free images and tries again; two give 9.
    fake::State().failCreateImage = 1;
    cl_mem f = nullptr;
    EXPECT_EQ(pool.Get(&f, 8, 8, 32, CL_R, CL_FLOAT), 0);
    EXPECT_TRUE(Released(e));
    fake::State().failCreateImage = 2;
    cl_mem g = nullptr;
    EXPECT_EQ(pool.Get(&g, 8, 8, 32, CL_R, CL_FLOAT), kPLErrGPUMemory);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(pool.lock.lockWord.load(), 0u);
  }
  {
    // Any other mode keeps nothing.
    PLOCLImagePool pool(0, 1024.0f);
    cl_mem a = nullptr;
    ASSERT_EQ(pool.Get(&a, 2, 2, 8, CL_RGBA, CL_UNORM_INT8), 0);
    pool.Return(a);
    EXPECT_EQ(pool.freeList.count, 0);
    EXPECT_TRUE(Released(a));
  }
}

// The trim on its own, as a device's owner calls it: within the budget mode 1 keeps the free
// images and leaves the used ones alone; past it, and in any other mode, every free image goes.
TEST(ImagePool, TrimOnItsOwnByModeAndBudget) {
  fake::Device device(false);
  PLOCLImagePool pool(1, 1.0f); // 1 MiB
  cl_mem used = nullptr, kept = nullptr;
  ASSERT_EQ(pool.Get(&used, 256, 256, 1024, CL_RGBA, CL_UNORM_INT8), 0); // 0.25 MiB
  ASSERT_EQ(pool.Get(&kept, 256, 256, 1024, CL_RGBA, CL_FLOAT), 0);
  pool.Return(kept);
  pool.Trim();
  EXPECT_EQ(pool.freeList.count, 1);
  EXPECT_FALSE(Released(kept));
  pool.budgetMiB = 0.4f;
  pool.Trim();
  EXPECT_EQ(pool.freeList.count, 0);
  EXPECT_FLOAT_EQ(pool.freeMiB, 0.0f);
  EXPECT_TRUE(Released(kept));
  EXPECT_EQ(pool.usedList.count, 1);
  EXPECT_FALSE(Released(used));
  cl_mem again = nullptr;
  ASSERT_EQ(pool.Get(&again, 2, 2, 8, CL_R, CL_FLOAT), 0);
  pool.budgetMiB = 1024.0f;
  pool.mode = 0;
  pool.Return(again); // the return trims at once in this mode
  EXPECT_TRUE(Released(again));
  pool.Trim(); // nothing free: nothing to do
  EXPECT_EQ(pool.usedList.count, 1);
  EXPECT_EQ(pool.lock.lockWord.load(), 0u);
}

TEST(ImageFormatChoice, Table) {
  fake::Device device(false);
  auto onlyFormats = [&](std::initializer_list<std::pair<int, int>> typeChannels) {
    std::memset(device->imageFormats, 0, sizeof(device->imageFormats));
    for (auto [type, ch] : typeChannels) device->imageFormats[type][ch - 1] = 1;
  };
  struct Case {
    const char* what;
    std::initializer_list<std::pair<int, int>> supported;
    int64_t width, rowBytes;
    int32_t channels, type;
    cl_channel_order order;
    cl_channel_type clType;
    int32_t stagingChannels, stagingType, stagingRowBytes;
    bool direct;
  } cases[] = {
      {"own layout", {{0, 3}}, 10, 30, 3, 0, CL_RGB, CL_UNORM_INT8, 3, 0, 30, true},
      {"own layout, padded rows", {{0, 3}}, 10, 32, 3, 0, CL_RGB, CL_UNORM_INT8, 3, 0, 30, false},
      {"16-bit grey", {{1, 1}}, 10, 20, 1, 1, CL_R, CL_UNORM_INT16, 1, 1, 20, true},
      {"half pairs", {{3, 2}}, 10, 40, 2, 3, CL_RG, CL_HALF_FLOAT, 2, 3, 40, true},
      {"RGBA of the type", {{1, 4}}, 10, 20, 1, 1, CL_RGBA, CL_UNORM_INT16, 4, 1, 80, false},
      // Rows padded to the width of RGBA rows still hold one-channel pixels: no direct use.
      {"RGBA float, padded grey", {{2, 4}}, 10, 160, 1, 2, CL_RGBA, CL_FLOAT, 4, 2, 160, false},
      {"nothing of the type", {{2, 4}}, 10, 40, 4, 0, CL_RGBA, CL_FLOAT, 4, 2, 160, false},
      {"float RGBA", {{2, 4}}, 10, 160, 4, 2, CL_RGBA, CL_FLOAT, 4, 2, 160, true},
  };
  for (const Case& c : cases) {
    onlyFormats(c.supported);
    OCLImageFormatChoice r = OCLChooseImageFormat(c.width, c.rowBytes, c.channels, c.type);
    EXPECT_EQ(r.format.image_channel_order, c.order) << c.what;
    EXPECT_EQ(r.format.image_channel_data_type, c.clType) << c.what;
    EXPECT_EQ(r.stagingChannels, c.stagingChannels) << c.what;
    EXPECT_EQ(r.stagingType, c.stagingType) << c.what;
    EXPECT_EQ(r.stagingRowBytes, c.stagingRowBytes) << c.what;
    EXPECT_EQ(r.direct, c.direct) << c.what;
  }
  // A device that is not ready supports nothing.
  onlyFormats({{0, 4}});
  device->ready = 0;
  OCLImageFormatChoice r = OCLChooseImageFormat(4, 16, 4, 0);
  EXPECT_EQ(r.format.image_channel_data_type, (cl_uint)CL_FLOAT);
}

// A 4 x 3 RGBA 8-bit picture whose bytes encode their position.
std::vector<uint8_t> Picture(int64_t rowBytes) {
  std::vector<uint8_t> p(static_cast<size_t>(rowBytes * 3), 0xEE);
  for (int y = 0; y < 3; ++y)
    for (int i = 0; i < 16; ++i) p[y * rowBytes + i] = static_cast<uint8_t>(y * 16 + i);
  return p;
}

TEST(CLImageRecord, UploadReusesMatchingImagesAndRoundTrips) {
  fake::Device device;
  std::vector<uint8_t> packed = Picture(16);
  PLCLImage record;
  ASSERT_EQ(record.Upload(packed.data(), 4, 16, 3, 4, kPLPixel8, 1, 2), 0);
  cl_mem image = record.image;
  EXPECT_EQ(record.width, 4);
  EXPECT_EQ(record.height, 3);
  EXPECT_EQ(record.rowBytes, 16);
  EXPECT_EQ(record.channels, 4);
  EXPECT_EQ(record.componentType, kPLPixel8);
  EXPECT_EQ(record.mode, 2);
  EXPECT_EQ(record.staging->Data(), packed.data()); // the pixels are the staging layout
  EXPECT_EQ(fake::State().mems[image].data, packed);

  // Same layout, no upload flag: nothing is written.
  int writes = fake::State().writes;
  EXPECT_EQ(record.Upload(packed.data(), 4, 16, 3, 4, kPLPixel8, 0, 2), 0);
  EXPECT_EQ(fake::State().writes, writes);
  EXPECT_EQ(record.image, image);
  // Other row bytes only: the image is reused, the pixels converted into packed staging rows.
  std::vector<uint8_t> padded = Picture(20);
  EXPECT_EQ(record.Upload(padded.data(), 4, 20, 3, 4, kPLPixel8, 1, 2), 0);
  EXPECT_EQ(record.image, image);
  EXPECT_EQ(fake::State().createdImages, 1);
  EXPECT_EQ(fake::State().writePitches.back(), 16u);
  EXPECT_EQ(fake::State().mems[image].data, packed);
  // Download into padded memory: the padding stays.
  std::vector<uint8_t> back(60, 0xEE);
  EXPECT_EQ(record.Download(back.data(), 4, 20, 3, 4, kPLPixel8), 0);
  EXPECT_EQ(back, padded);

  // A different layout gives the old image back to the pool and takes another.
  std::vector<float> grey(12, 0.5f);
  device->imageFormats[2][0] = 0; // no one-channel float images: RGBA float staging
  ASSERT_EQ(record.Upload(grey.data(), 4, 16, 3, 1, kPLPixelFloat, 1, 2), 0);
  EXPECT_NE(record.image, image);
  EXPECT_EQ(device->imagePool->freeList.count, 1);
  EXPECT_EQ(record.channels, 4);
  EXPECT_EQ(record.rowBytes, 64);
  const float* staged =
      reinterpret_cast<const float*>(fake::State().mems[record.image].data.data());
  EXPECT_EQ(staged[0], 0.5f);
  EXPECT_EQ(staged[1], 1.0f);
  std::vector<float> greyBack(12, 0.0f);
  EXPECT_EQ(record.Download(greyBack.data(), 4, 16, 3, 1, kPLPixelFloat), 0);
  EXPECT_EQ(greyBack, grey);

  // Failures: a pair no staging buffer converts (1), no image (9), a failed write (11); each
  // leaves the layout empty. (8-bit pixels cannot be staged as float.)
  std::memset(device->imageFormats, 0, sizeof(device->imageFormats));
  EXPECT_EQ(record.Upload(packed.data(), 2, 16, 3, 4, kPLPixel8, 1, 2), 1);
  EXPECT_EQ(record.width, -1);
  std::memset(device->imageFormats, 1, sizeof(device->imageFormats));
  fake::State().failCreateImage = 2; // a new geometry: the pool has none free
  EXPECT_EQ(record.Upload(packed.data(), 2, 16, 3, 4, kPLPixel8, 1, 2), kPLErrGPUMemory);
  EXPECT_EQ(record.image, nullptr);
  EXPECT_EQ(record.staging, nullptr);
  fake::State().failWriteImage = 1;
  EXPECT_EQ(record.Upload(packed.data(), 4, 16, 3, 4, kPLPixel8, 1, 2), kPLErrNoDevice);
  EXPECT_EQ(record.mode, -1);
  fake::State().failReadImage = 1;
  EXPECT_EQ(record.Download(back.data(), 4, 20, 3, 4, kPLPixel8), kPLErrNoDevice);

  record.Release();
  EXPECT_EQ(record.image, nullptr);
  EXPECT_EQ(record.staging, nullptr);
  EXPECT_EQ(record.width, -1);
  EXPECT_EQ(device->imagePool->usedList.count, 0);
}

TEST(PLImageOpenCLSide, UploadInvalidateAndReadBack) {
  fake::Device device;
  PLImage img(4, 3, 4, kPLPixel8, 1);
  std::vector<uint8_t> packed = Picture(16);
  std::memcpy(img.pixels, packed.data(), packed.size());
  cl_mem image = img.GetCLImage(true, false);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(img.clImageCurrent, 1);
  EXPECT_EQ(img.cpuCurrent, 1);
  EXPECT_EQ(img.GetCLImage(true, true), image); // current: no second upload
  EXPECT_EQ(img.cpuCurrent, 0);
  EXPECT_EQ(fake::State().writes, 1);
  // A "kernel" writes into a fresh output image; the swap makes it current.
  cl_mem out = img.GetCLOutImage();
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out, image);
  std::vector<uint8_t>& outBytes = fake::State().mems[out].data;
  for (size_t i = 0; i < outBytes.size(); ++i) outBytes[i] = static_cast<uint8_t>(200 - i);
  img.SwapCLImages();
  EXPECT_EQ(img.clImage->image, out);
  img.ReleaseCLOutImage();
  EXPECT_EQ(img.clOutImage, nullptr);
  // A kernel that failed: its output image is discarded, the current image stays.
  ASSERT_NE(img.GetCLOutImage(), nullptr);
  img.DiscardCLOutput();
  EXPECT_EQ(img.clOutImage, nullptr);
  EXPECT_EQ(img.clImage->image, out);
  // Moving to the CPU reads the newest pixels and gives every OpenCL object back.
  img.MoveToCPU(true);
  EXPECT_EQ(img.cpuCurrent, 1);
  EXPECT_EQ(img.clImage, nullptr);
  EXPECT_EQ(img.clImageCurrent, 0);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(img.pixels[i], static_cast<uint8_t>(200 - i)) << i;
  EXPECT_EQ(device->imagePool->usedList.count, 0);
  EXPECT_EQ(device->imagePool->freeList.count, 2);
}

TEST(PLImageOpenCLSide, BufferReadBackMapsExactlyTheBufferAndSwapsBuffers) {
  fake::Device device;
  // A padded 16-bit image: the buffer holds packed rows.
  std::vector<uint16_t> memory(3 * 2 * 4 + 8, 0xABCD);
  PLImage img(memory.data(), 3, 2, 3 * 4 * 2 + 8, 4, kPLPixel16, 0);
  const int64_t packedBytes = 3 * 2 * 4 * 2;
  std::vector<uint16_t> content(24);
  for (int i = 0; i < 24; ++i) content[i] = static_cast<uint16_t>(i * 1000);
  cl_mem buffer = device->memoryPool->GetBuffer(packedBytes, content.data());
  img.clBuffer = buffer;
  img.clBufferBytes = packedBytes;
  img.clBufferCurrent = 1;
  img.cpuCurrent = 0;
  img.SyncToCPU();
  EXPECT_EQ(fake::State().mapSizes.back(), static_cast<size_t>(packedBytes));
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 12; ++i) EXPECT_EQ(memory[y * 16 + i], content[y * 12 + i]);
  EXPECT_EQ(memory[12], 0xABCD);   // padding untouched
  EXPECT_EQ(img.clBuffer, buffer); // SyncToCPU keeps the OpenCL objects

  // The pooled buffers change places when there is no current image pair.
  cl_mem second = device->memoryPool->GetBuffer(16, nullptr);
  img.clOutBuffer = second;
  img.clOutBufferBytes = 16;
  img.SwapCLImages();
  EXPECT_EQ(img.clBuffer, second);
  EXPECT_EQ(img.clBufferBytes, 16);
  EXPECT_EQ(img.clOutBuffer, buffer);
  EXPECT_EQ(img.clOutBufferBytes, packedBytes);
  // Discarding the output of a failed kernel gives its buffer back and keeps the current one.
  img.DiscardCLOutput();
  EXPECT_EQ(img.clOutBuffer, nullptr);
  EXPECT_EQ(img.clOutBufferBytes, 0);
  EXPECT_EQ(img.clBuffer, second);
  EXPECT_EQ(device->memoryPool->freeList.count, 1);
  // A buffer smaller than the pixels cannot be read back.
  img.cpuCurrent = 0;
  EXPECT_THROW(img.ReadBackFromCL(), PLErr);
  // Release returns the other buffer to the pool too.
  img.MoveToCPU(false);
  EXPECT_EQ(img.clBuffer, nullptr);
  EXPECT_EQ(img.clOutBuffer, nullptr);
  EXPECT_EQ(device->memoryPool->freeList.count, 2);
  EXPECT_EQ(device->memoryPool->usedList.count, 0);
}

TEST(GLTextureWrap, RefusalsAndTheLayoutReadFromTheTexture) {
  fake::Device device;
  fake::GL& gl = fake::GLState();
  PLCLImage zero;
  EXPECT_EQ(zero.WrapGLTexture(0, GL_TEXTURE_2D), kPLErrInvalid);
  EXPECT_EQ(gl.calls, 0);
  PLCLImage noBits;
  gl.width = 8;
  gl.height = 4;
  EXPECT_EQ(noBits.WrapGLTexture(3, GL_TEXTURE_2D), kPLErrInvalid);
  EXPECT_EQ(noBits.image, nullptr);
  EXPECT_EQ(noBits.width, -1);
  EXPECT_EQ(noBits.glTexture, -1);
  EXPECT_EQ(gl.pushes, gl.pops);
  EXPECT_EQ(gl.binds, gl.unbinds);

  struct Case {
    GLint red, alpha, luminance, redType;
    int32_t channels, type, rowBytes;
  } cases[] = {
      {8, 8, 0, GL_UNSIGNED_NORMALIZED, 4, kPLPixel8, 8 * 1 * 4},
      {16, 0, 0, GL_FLOAT, 3, kPLPixelHalf, 8 * 2 * 3},
      {32, 32, 0, GL_FLOAT, 4, kPLPixelFloat, 8 * 4 * 4},
      {16, 16, 0, GL_UNSIGNED_NORMALIZED, 4, kPLPixel16, 8 * 2 * 4},
      {0, 0, 8, GL_NONE, 1, kPLPixel8, 8},
      {0, 12, 0, GL_UNSIGNED_NORMALIZED, 1, kPLPixelFloat, 8 * 4},
  };
  for (const Case& c : cases) {
    gl.red = c.red;
    gl.alpha = c.alpha;
    gl.luminance = c.luminance;
    gl.redType = c.redType;
    PLCLImage record;
    ASSERT_EQ(record.WrapGLTexture(5, GL_TEXTURE_2D), 0) << c.red;
    EXPECT_EQ(record.width, 8);
    EXPECT_EQ(record.height, 4);
    EXPECT_EQ(record.channels, c.channels) << c.red << " " << c.alpha;
    EXPECT_EQ(record.componentType, c.type) << c.red << " " << c.alpha;
    EXPECT_EQ(record.rowBytes, c.rowBytes) << c.red << " " << c.alpha;
    EXPECT_EQ(record.glShared, 1);
    EXPECT_EQ(record.glTexture, 5);
    EXPECT_EQ(record.mode, 2);
    cl_mem shared = record.image;
    int glReleases = fake::State().glReleases;
    record.Release(); // back to OpenGL, then released
    EXPECT_EQ(fake::State().glReleases, glReleases + 1);
    EXPECT_TRUE(Released(shared));
    EXPECT_EQ(record.glShared, 0);
  }
  EXPECT_EQ(gl.pushes, gl.pops);
  EXPECT_EQ(gl.binds, gl.unbinds);
  // OpenCL cannot share the texture (9) or cannot acquire it (11).
  gl.red = 8;
  PLCLImage failing;
  fake::State().failCreateFromGL = 1;
  EXPECT_EQ(failing.WrapGLTexture(5, GL_TEXTURE_2D), kPLErrGPUMemory);
  EXPECT_EQ(failing.width, -1);
  fake::State().failAcquire = 1;
  size_t live = fake::State().mems.size();
  EXPECT_EQ(failing.WrapGLTexture(5, GL_TEXTURE_2D), kPLErrNoDevice);
  EXPECT_EQ(failing.image, nullptr);
  EXPECT_EQ(failing.glTexture, -1);
  EXPECT_EQ(fake::State().mems.size(), live);
  EXPECT_EQ(gl.pushes, gl.pops);
}

TEST(PLImageOpenCLSide, TextureImageSwapCopiesWithTheRectangleCopyKernel) {
  fake::Device device;
  fake::GL& gl = fake::GLState();
  gl.width = 6;
  gl.height = 5;
  gl.red = gl.alpha = 32;
  gl.redType = GL_FLOAT;
  PLImage tex(1, 9u, GL_TEXTURE_2D, 1);
  ASSERT_EQ(tex.status, 0);
  EXPECT_EQ(tex.width, 6);
  EXPECT_EQ(tex.channels, 4);
  EXPECT_EQ(tex.pixelType, kPLPixelFloat);
  EXPECT_EQ(tex.cpuCurrent, 0);
  EXPECT_EQ(tex.clImageCurrent, 1);
  cl_mem texture = tex.clImage->image;
  cl_mem out = tex.GetCLOutImage();
  ASSERT_NE(out, nullptr);
  tex.SwapCLImages();
  EXPECT_EQ(tex.clImage->image, texture); // the texture keeps its identity
  ASSERT_EQ(fake::State().launches.size(), 1u);
  EXPECT_EQ(fake::State().kernels[fake::State().launches[0].kernel], "OCLImageRectCopy");
  EXPECT_EQ(fake::State().launches[0].global, (std::vector<size_t>{6, 5}));
  const auto& a = fake::State().args;
  ASSERT_EQ(a.size(), 16u);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].size, i < 3 ? 8u : 4u) << i;
  EXPECT_EQ(fake::ArgValue<cl_sampler>(a[0]), device->samplers[0]);
  EXPECT_EQ(fake::ArgValue<cl_mem>(a[1]), out);
  EXPECT_EQ(fake::ArgValue<cl_mem>(a[2]), texture);
  const int32_t ints[] = {0, 0, 0, 0, 6, 5};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fake::ArgValue<int32_t>(a[3 + i]), ints[i]) << i;
  EXPECT_EQ(fake::ArgValue<float>(a[9]), 1.0f);
  const int32_t tail[] = {6, 5, 1, 6, 5, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fake::ArgValue<int32_t>(a[10 + i]), tail[i]) << i;
  tex.ReleaseCLOutImage();
  // Moving to the CPU gives the image memory of its own and reads the texture into it.
  float* shared = reinterpret_cast<float*>(fake::State().mems[texture].data.data());
  for (int i = 0; i < 6 * 5 * 4; ++i) shared[i] = 0.5f * static_cast<float>(i);
  tex.MoveToCPU(true);
  ASSERT_NE(tex.pixels, nullptr);
  EXPECT_EQ(tex.ownsPixels, 1);
  EXPECT_EQ(tex.rowBytes, 6 * 16);
  EXPECT_EQ(tex.cpuCurrent, 1);
  EXPECT_EQ(reinterpret_cast<float*>(tex.pixels)[119], 59.5f);
  EXPECT_EQ(tex.clImage, nullptr);
  EXPECT_TRUE(Released(texture));
  EXPECT_EQ(fake::State().glReleases, 1);
}

} // namespace
