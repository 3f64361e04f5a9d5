#pragma once
// The OpenGL shader-program holders of the GPU forward warp, and their process-wide arrays.
//
// Each array entry belongs to one compute device (indexed by DeviceManager::CurrentDeviceIndex)
// so that every device keeps its programs in its own OpenGL context. Entries are built on first
// use under gWarpShaderSemaphore; until then they hold no OpenGL object, and destroying an
// unbuilt holder makes no OpenGL call.
#include <cstdint>

#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"

class QVWarpShader : public QVMem {
public:
  QVWarpShader() = default;
  virtual ~QVWarpShader();
  QVWarpShader(const QVWarpShader&) = delete;
  QVWarpShader& operator=(const QVWarpShader&) = delete;

  // Compiles both sources and links them into the program, in the OpenGL context current on
  // the calling thread. Nothing when already built. A missing source creates nothing; a shader
  // that does not compile or a program that does not link is deleted again. True when the
  // holder is built afterwards.
  bool build(const char* vertexSource, const char* fragmentSource);
  // Detaches and deletes both shaders and the program when built; nothing otherwise.
  void release();

  uint32_t programId = 0;
  uint32_t vertexShaderId = 0;
  uint32_t fragmentShaderId = 0;
  uint8_t built = 0;
};

inline constexpr int kWarpShaderDevices = 256;
inline constexpr int kWarpMeshShaderKinds = 3; // programs that draw the mesh, by option
inline constexpr int kWarpSecondPassKinds = 2; // programs of the second drawing pass

// Built at load (image/GlobalObjects.cpp), unbuilt, the semaphore available.
extern QVWarpShader gWarpMeshShaders[kWarpMeshShaderKinds][kWarpShaderDevices];
extern QVWarpShader gWarpSecondPassShaders[kWarpSecondPassKinds][kWarpShaderDevices];
extern QVMP_BinarySemaphore gWarpShaderSemaphore;
