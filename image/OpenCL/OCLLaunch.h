#pragma once
// What every OpenCL variant of an image operation shares: the calling thread's device, the
// images a kernel reads and writes, the argument list and the launch.
//
// Shared rules of the variants
// - The device is the one bound to the calling thread; none raises PLErr 11 before anything else.
// - Kernel arguments follow one order: a sampler of the device, the output image, the input
//   images, then scalars (images, buffers and samplers as 8-byte handles, integers and floats as
//   4-byte values). Launches are two-dimensional over width x height unless a variant says
//   otherwise, with no offset and no work-group size. The variants that make one image from
//   another of its size (OCLRunFromSource) give each image's orientation after it instead.
// - An input is the image's current OpenCL image, uploaded from CPU memory when that is newer;
//   an in-place target is taken without upload, since the kernel writes every pixel of it. An
//   input written in place marks the CPU memory stale at once (its OpenCL image holds the same
//   pixels); a new target only once a launch that takes it has succeeded, so that a variant
//   failing before that loses no pixels. An image the device cannot give raises PLErr 9.
// - A kernel that writes into the image's second OpenCL image makes it current afterwards; the
//   second image is released on success and failure alike, and a failure is thrown again.
// - A kernel that cannot be found or launched raises PLErr 11 (ComputeDevice::RunKernel).
#include <cstddef>
#include <cstdint>

#include "ComputeDevice.h"
#include "image/core/PLImage.h"

// The calling thread's compute device; PLErr 11 when none is bound.
ComputeDevice& OCLRequireDevice();

// The device's sampler of that index (0 first, 1 second).
inline cl_sampler OCLSampler(const ComputeDevice& device, int32_t index) {
  return device.samplers[index];
}

// The image's current OpenCL image, uploaded when its CPU memory is newer; the CPU memory is
// marked stale when the kernel will write the image. PLErr 9 when none can be had.
cl_mem OCLInputImage(PLImage& image, bool invalidateCPU);
// The current OpenCL image of an image a kernel overwrites in place: not uploaded; the CPU
// memory is marked stale by the first successful launch that takes it (at once when the image
// was already current on the device). PLErr 9 when none can be had.
cl_mem OCLTargetImage(PLImage& image);
// The image's second OpenCL image, for a kernel's output. PLErr 9 when none can be had.
cl_mem OCLOutputImage(PLImage& image);

// True when the image has no pixels: the variants then launch nothing.
inline bool OCLNoPixels(const PLImage& image) { return image.width <= 0 || image.height <= 0; }

// A kernel's argument list in launch order; the values are kept in the list.
class OCLKernelArgs {
public:
  static constexpr int32_t kCapacity = 32;

  OCLKernelArgs& Handle(const void* handle);
  OCLKernelArgs& Sampler(const ComputeDevice& device, int32_t index) {
    return Handle(OCLSampler(device, index));
  }
  OCLKernelArgs& Image(cl_mem image) { return Handle(image); }
  OCLKernelArgs& Int(int32_t value);
  OCLKernelArgs& Int(int64_t value) { return Int(static_cast<int32_t>(value)); }
  OCLKernelArgs& Float(float value);

  int32_t Count() const { return count_; }
  const KernelArg* Data() const { return args_; }

  // Launches kernel over width x height (two dimensions) or over n (one dimension).
  void Run(ComputeDevice& device, const char* kernel, int64_t width, int64_t height) const;
  void Run1D(ComputeDevice& device, const char* kernel, int64_t n) const;

private:
  OCLKernelArgs& Add(const void* value, size_t bytes);

  alignas(8) uint8_t values_[kCapacity][8] = {};
  KernelArg args_[kCapacity] = {};
  int32_t count_ = 0;
};

// Runs launch, which writes into image's second OpenCL image (or second buffer), then makes it
// current. The second copy is released on every path; a failure is thrown again after the
// release.
template <class Launch> void OCLRunIntoOutput(PLImage& image, Launch&& launch) {
  int32_t code = 0;
  try {
    launch();
    image.SwapCLImages();
  } catch (PLErr e) {
    code = e;
  }
  try {
    image.ReleaseCLSecondary();
  } catch (PLErr e) {
    if (code == 0) code = e;
  }
  if (code != 0) PLThrow(code);
}

// Launches kernel over an image's width x height with the arguments (sampler 0, the image's
// second OpenCL image as output, the image itself as input, then what addArgs appends), and makes
// the output current: the shape of every per-pixel variant that rewrites its image. Nothing for an
// image without pixels; PLErr 11 without a device.
template <class AddArgs>
void OCLRunOverImage(PLImage& image, const char* kernel, AddArgs&& addArgs) {
  ComputeDevice& device = OCLRequireDevice();
  if (OCLNoPixels(image)) return;
  OCLRunIntoOutput(image, [&] {
    cl_mem output = OCLOutputImage(image);
    cl_mem input = OCLInputImage(image, true);
    OCLKernelArgs args;
    args.Sampler(device, 0).Image(output).Image(input);
    addArgs(args);
    args.Run(device, kernel, image.width, image.height);
  });
}

// Launches kernel over the destination's width x height with the arguments (sampler 0, the
// destination, its orientation, the source, its orientation, the destination's width and height,
// then what addArgs appends), the destination written in place: the shape of the variants that
// make one image from another of the same size. Nothing for a destination without pixels; PLErr 11
// without a device.
template <class AddArgs>
void OCLRunFromSource(PLImage& destination, PLImage& source, const char* kernel,
                      AddArgs&& addArgs) {
  ComputeDevice& device = OCLRequireDevice();
  if (OCLNoPixels(destination)) return;
  cl_mem target = OCLTargetImage(destination);
  cl_mem input = OCLInputImage(source, false);
  OCLKernelArgs args;
  args.Sampler(device, 0)
      .Image(target)
      .Int(destination.bottomUp)
      .Image(input)
      .Int(source.bottomUp)
      .Int(destination.width)
      .Int(destination.height);
  addArgs(args);
  args.Run(device, kernel, destination.width, destination.height);
}

// Launches kernel over the target's width x height with the arguments (the device's sampler of
// that index, the target written in place, then what addArgs appends): the shape of the variants
// that write one image from others, its inputs and sizes after it in their own order. Nothing for
// a target without pixels; PLErr 11 without a device.
template <class AddArgs>
void OCLRunIntoTarget(PLImage& target, int32_t sampler, const char* kernel, AddArgs&& addArgs) {
  ComputeDevice& device = OCLRequireDevice();
  if (OCLNoPixels(target)) return;
  cl_mem image = OCLTargetImage(target);
  OCLKernelArgs args;
  args.Sampler(device, sampler).Image(image);
  addArgs(args);
  args.Run(device, kernel, target.width, target.height);
}

// Runs body; on every path the second OpenCL images of the listed images are released, and a
// failure is thrown again after the release.
template <class Body>
void OCLReleasingOutputs(std::initializer_list<PLImage*> images, Body&& body) {
  int32_t code = 0;
  try {
    body();
  } catch (PLErr e) {
    code = e;
  }
  for (PLImage* image : images) {
    if (!image) continue;
    try {
      image->ReleaseCLSecondary();
    } catch (PLErr e) {
      if (code == 0) code = e;
    }
  }
  if (code != 0) PLThrow(code);
}

// Some kernels take one-channel images as buffers of the device's buffer pool: packed rows in
// memory order, (width x height + 4) values long, as PLImage reads such a buffer back.
//
// A read-only image's pixels in a buffer of its own, handed back to the pool by the destructor.
// The CPU memory is brought up to date first. PLErr 9 when the device has no buffer pool.
class OCLPixelBuffer {
public:
  OCLPixelBuffer(ComputeDevice& device, PLImage& image);
  ~OCLPixelBuffer();
  OCLPixelBuffer(const OCLPixelBuffer&) = delete;
  OCLPixelBuffer& operator=(const OCLPixelBuffer&) = delete;

  cl_mem Buffer() const { return buffer_; }

private:
  ComputeDevice& device_;
  cl_mem buffer_ = nullptr;
};

// Makes a pooled buffer holding the image's pixels its current OpenCL copy (its OpenCL images
// are given up and its CPU memory marked stale), and gives it a second buffer for a kernel's
// output, which PLImage::SwapCLImages then makes current. Returns the two buffers.
struct OCLBufferPair {
  cl_mem current;
  cl_mem output;
};
OCLBufferPair OCLImageBuffers(ComputeDevice& device, PLImage& image);

// A 4-byte flag in a buffer of the device's buffer pool, for kernels that answer a yes/no
// question: made with the start value, read back and handed back to the pool by Read. The
// destructor hands back a buffer that was not read.
class OCLFlagBuffer {
public:
  OCLFlagBuffer(ComputeDevice& device, int32_t start);
  ~OCLFlagBuffer();
  OCLFlagBuffer(const OCLFlagBuffer&) = delete;
  OCLFlagBuffer& operator=(const OCLFlagBuffer&) = delete;

  cl_mem Buffer() const { return buffer_; }
  int32_t Read();

private:
  ComputeDevice& device_;
  cl_mem buffer_ = nullptr;
};
