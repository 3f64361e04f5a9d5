#pragma once
// The process-wide compute-device manager and the binding of devices to threads.
//
// No device is ever set up by the library, so every lookup answers "no device" and every
// dispatcher runs its CPU variant; the binding exists so that a GPU back end can be switched on
// without touching the operations.
#include <cstdint>

#include "image/QVMem.h"
#include "image/ThreadPool.h"

class ComputeDevice;

inline constexpr int kDeviceThreadSlots = 256;

class DeviceManager : public QVMem {
public:
  DeviceManager();
  virtual ~DeviceManager();

  // The device bound to the calling thread (per-thread mode), else the default device; or null.
  static ComputeDevice* CurrentDevice();
  // The bound device's index among the secondary devices, or -1.
  static int32_t CurrentDeviceIndex();

  // Releases every device and clears the tables and the default device.
  void Reset();

  // Binding fields, guarded by lock.
  ComputeDevice* defaultDevice = nullptr;
  uint8_t perThreadMode = 0;
  int32_t threadIds[kDeviceThreadSlots] = {};
  uint8_t threadUsed[kDeviceThreadSlots] = {};
  int32_t threadDeviceIndex[kDeviceThreadSlots];
  ComputeDevice* threadDevice[kDeviceThreadSlots] = {};
  // Devices the manager holds; a bound device's index is its position here.
  ComputeDevice** devices = nullptr;
  int32_t deviceCount = 0;
  SpinLock lock;

private:
  void ClearBinding();
};

// The one manager of the loaded library; users test it for null before use.
extern DeviceManager* gDeviceManager;

// A small non-zero 32-bit id of the calling thread (0 marks a free table slot).
int32_t CurrentThreadId();

// Binds device (null: none) to the calling thread; an unknown device keeps the entry's index.
void SetThreadDevice(DeviceManager* manager, ComputeDevice* device);

// True when the calling thread has a device and that device is ready.
bool OCLDeviceReady();
