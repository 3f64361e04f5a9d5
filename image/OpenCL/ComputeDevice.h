#pragma once
// One OpenCL compute device: its queue, pools, samplers, kernel cache and launch lock.
//
// The library never sets a device up; the class exists for the optional GPU back end.
#include <cstddef>
#include <cstdint>

#include "image/QVMem.h"
#include "image/ThreadPool.h"
#include "platform/opencl/cl_types.h"

class PLOCLSimpleMemoryPool;
class PLOCLImagePool;

class ComputeDevice : public QVMem {
public:
  ComputeDevice();
  virtual ~ComputeDevice();

  // Launches the kernel called name. After argCount come argCount pairs
  // (const void* value, size_t bytes). Throws PLErr 11 when the kernel is missing or fails.
  void RunKernel(const char* name, int dimensions, const size_t* globalOffset,
                 const size_t* globalSize, const size_t* localSize, int argCount, ...);

  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  PLOCLSimpleMemoryPool* memoryPool = nullptr;
  PLOCLImagePool* imagePool = nullptr;
  cl_sampler samplers[3] = {};
  uint8_t ready = 0;
  SpinLock lock;
};

cl_command_queue OCLCurrentQueue();
cl_context OCLCurrentContext();
PLOCLSimpleMemoryPool* OCLCurrentMemoryPool();
PLOCLImagePool* OCLCurrentImagePool();
void OCLFinishCurrentQueue();
