#pragma once
// The process-wide compute-device manager: the device slots, the OpenGL contexts made for
// sharing, and the binding of devices to threads.
//
// The library never sets a device up, so every lookup answers "no device" and every dispatcher
// runs its CPU variant; the manager exists so that a GPU back end can be switched on without
// touching the operations. Reset gives everything back and leaves the manager empty and usable.
#include <cstdint>

#include "ComputeDevice.h"
#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "platform/winsys/gl_window.h"

inline constexpr int kDeviceThreadSlots = 256;
inline constexpr int kPrimaryDevices = 4;
inline constexpr int kSecondaryDevices = 256;
inline constexpr int kManagerContexts = 256;

class DeviceManager : public QVMem {
public:
  DeviceManager();
  virtual ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // The device bound to the calling thread (per-thread mode), else the default device; or null.
  static ComputeDevice* CurrentDevice();
  // The bound device's index among the secondary devices, or -1.
  static int32_t CurrentDeviceIndex();

  // Releases every device in use, the hidden window, the window and shared contexts, clears the
  // counts, the default device and the per-thread table, and unregisters the hidden windows'
  // class. Harmless on an empty manager.
  void Reset();

  // Fields, in the order of the data model; all guarded by lock.
  ComputeDevice primary[kPrimaryDevices];
  ComputeDevice secondary[kSecondaryDevices];
  int32_t windowContextCount = 0;
  WinGLContext windowGLContexts[kManagerContexts] = {};
  WinDC windowDCs[kManagerContexts] = {};
  WinWindow windowWindows[kManagerContexts] = {};
  int32_t sharedContextCount = 0;
  WinGLContext sharedGLContexts[kManagerContexts] = {};
  void* sharedHandles[kManagerContexts] = {};
  WinGLContext hiddenGLContext = nullptr;
  WinWindow hiddenWindow = nullptr;
  WinDC hiddenDC = nullptr;
  ComputeDevice* defaultDevice = nullptr;
  int32_t primaryCount = 0;
  int32_t secondaryCount = 0;
  uint8_t perThreadMode = 0;
  int32_t threadIds[kDeviceThreadSlots] = {};
  uint8_t threadUsed[kDeviceThreadSlots] = {};
  int32_t threadDeviceIndex[kDeviceThreadSlots];
  ComputeDevice* threadDevice[kDeviceThreadSlots] = {};
  SpinLock lock;

private:
  void ClearBinding();
};

// The one manager of the loaded library; users test it for null before use.
extern DeviceManager* gDeviceManager;

// A small non-zero 32-bit id of the calling thread (0 marks a free table slot).
int32_t CurrentThreadId();

// Binds device (null: none) to the calling thread in manager's per-thread table and turns
// per-thread mode on; the entry's device index is the device's position among the secondary
// devices, or -1. A 257th thread finds no free entry and stores nothing. For a device set-up.
void SetThreadDevice(DeviceManager* manager, ComputeDevice* device);

// True when the calling thread has a device and that device is ready.
bool OCLDeviceReady();
