#pragma once
// The OpenCL entry points the GPU back end calls, reached through one function table.
//
// No OpenCL runtime is loaded by the plug-ins: the table is empty at run time, so every "is a
// device bound?" answer is no and the CPU paths run. Tests install a fake table that records the
// calls and answers as a device would. Signatures follow the OpenCL 1.2 C API.
#include <cstddef>

#include "cl_types.h"

typedef cl_uint cl_mem_flags_t;
typedef cl_bitfield cl_mem_flags;
typedef cl_bitfield cl_map_flags;
typedef cl_uint cl_channel_order;
typedef cl_uint cl_channel_type;
typedef cl_uint cl_kernel_info;
typedef cl_uint cl_program_info;
typedef cl_uint cl_context_info;
typedef cl_uint cl_gl_texture_target_t;

struct cl_image_format {
  cl_channel_order image_channel_order;
  cl_channel_type image_channel_data_type;
};

#define CL_MEM_READ_WRITE (1 << 0)
#define CL_MEM_WRITE_ONLY (1 << 1)
#define CL_MEM_READ_ONLY (1 << 2)
#define CL_MEM_USE_HOST_PTR (1 << 3)
#define CL_MEM_ALLOC_HOST_PTR (1 << 4)
#define CL_MEM_COPY_HOST_PTR (1 << 5)
#define CL_MAP_READ (1 << 0)
#define CL_MAP_WRITE (1 << 1)
#define CL_TRUE 1
#define CL_FALSE 0

#define CL_R 0x10B0
#define CL_RG 0x10B2
#define CL_RGB 0x10B4
#define CL_RGBA 0x10B5
#define CL_UNORM_INT8 0x10D2
#define CL_UNORM_INT16 0x10D3
#define CL_HALF_FLOAT 0x10DD
#define CL_FLOAT 0x10DE

#define CL_PROGRAM_REFERENCE_COUNT 0x1160
#define CL_CONTEXT_REFERENCE_COUNT 0x1080

#define CL_MEM_OBJECT_ALLOCATION_FAILURE -4
#define CL_OUT_OF_RESOURCES -5
#define CL_IMAGE_FORMAT_NOT_SUPPORTED -10
#define CL_INVALID_VALUE -30
#define CL_INVALID_CONTEXT -34
#define CL_INVALID_COMMAND_QUEUE -36
#define CL_INVALID_MEM_OBJECT -38
#define CL_INVALID_PROGRAM -44
#define CL_INVALID_KERNEL_NAME -46
#define CL_INVALID_KERNEL -48
#define CL_INVALID_ARG_INDEX -49
#define CL_INVALID_ARG_VALUE -50
#define CL_INVALID_ARG_SIZE -51
#define CL_INVALID_OPERATION -59

struct OpenCLFunctions {
  cl_int (*clFinish)(cl_command_queue) = nullptr;
  cl_kernel (*clCreateKernel)(cl_program, const char*, cl_int*) = nullptr;
  cl_int (*clReleaseKernel)(cl_kernel) = nullptr;
  cl_int (*clReleaseProgram)(cl_program) = nullptr;
  cl_int (*clGetProgramInfo)(cl_program, cl_program_info, size_t, void*, size_t*) = nullptr;
  cl_int (*clGetContextInfo)(cl_context, cl_context_info, size_t, void*, size_t*) = nullptr;
  cl_int (*clSetKernelArg)(cl_kernel, cl_uint, size_t, const void*) = nullptr;
  cl_int (*clEnqueueNDRangeKernel)(cl_command_queue, cl_kernel, cl_uint, const size_t*,
                                   const size_t*, const size_t*, cl_uint, const cl_event*,
                                   cl_event*) = nullptr;
  cl_mem (*clCreateBuffer)(cl_context, cl_mem_flags, size_t, void*, cl_int*) = nullptr;
  cl_int (*clReleaseMemObject)(cl_mem) = nullptr;
  void* (*clEnqueueMapBuffer)(cl_command_queue, cl_mem, cl_bool, cl_map_flags, size_t, size_t,
                              cl_uint, const cl_event*, cl_event*, cl_int*) = nullptr;
  cl_int (*clEnqueueUnmapMemObject)(cl_command_queue, cl_mem, void*, cl_uint, const cl_event*,
                                    cl_event*) = nullptr;
  cl_int (*clEnqueueReadBuffer)(cl_command_queue, cl_mem, cl_bool, size_t, size_t, void*, cl_uint,
                                const cl_event*, cl_event*) = nullptr;
  cl_int (*clEnqueueWriteBuffer)(cl_command_queue, cl_mem, cl_bool, size_t, size_t, const void*,
                                 cl_uint, const cl_event*, cl_event*) = nullptr;
  cl_mem (*clCreateImage2D)(cl_context, cl_mem_flags, const cl_image_format*, size_t, size_t,
                            size_t, void*, cl_int*) = nullptr;
  cl_int (*clEnqueueReadImage)(cl_command_queue, cl_mem, cl_bool, const size_t*, const size_t*,
                               size_t, size_t, void*, cl_uint, const cl_event*,
                               cl_event*) = nullptr;
  cl_int (*clEnqueueWriteImage)(cl_command_queue, cl_mem, cl_bool, const size_t*, const size_t*,
                                size_t, size_t, const void*, cl_uint, const cl_event*,
                                cl_event*) = nullptr;
  cl_mem (*clCreateFromGLTexture2D)(cl_context, cl_mem_flags, cl_uint, int, cl_uint,
                                    cl_int*) = nullptr;
  cl_int (*clEnqueueAcquireGLObjects)(cl_command_queue, cl_uint, const cl_mem*, cl_uint,
                                      const cl_event*, cl_event*) = nullptr;
  cl_int (*clEnqueueReleaseGLObjects)(cl_command_queue, cl_uint, const cl_mem*, cl_uint,
                                      const cl_event*, cl_event*) = nullptr;
  cl_int (*clReleaseSampler)(cl_sampler) = nullptr;
  cl_int (*clReleaseCommandQueue)(cl_command_queue) = nullptr;
  cl_int (*clReleaseContext)(cl_context) = nullptr;
};

// The process-wide table; empty (every pointer null) unless a test installs one. Callers treat a
// missing entry as a failed call.
const OpenCLFunctions& OpenCL();
// Installs a table (a test's fake) or, with null, empties it again. Not for production code.
void SetOpenCLFunctions(const OpenCLFunctions* table);
