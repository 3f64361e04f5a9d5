#pragma once
// Choice between an operation's CPU variant and its OpenCL variant.
//
// Every operation with an OpenCL variant owns one process-wide mode value, an int32_t named
// gOpenCLMode<Operation> (for example gOpenCLModeBlur), defined in the operation's own source
// file, 0 at load. 0 selects the CPU variant, 2 the OpenCL variant; nothing in the plug-ins writes
// a mode value and no device is ever bound, so the CPU variants define every result. Tests that
// exercise the back end through a fake device set a mode value and restore it.
#include <cstdint>

#include "image/OpenCL/DeviceManager.h"

enum class OCLPath { CPU, OpenCL, None };

// The library's global OpenCL switch, 0 at load: 2 allows the OpenCL forms of the operations
// that also ask it (the optical flow's steps), anything else keeps them on the CPU.
extern int32_t gOpenCLSwitch;

// The full rule: no device, or mode 0: CPU; a device and mode 2: OpenCL; a device and any other
// mode: no work (a dispatcher that returns a value then returns the mode value itself).
inline OCLPath OCLDispatch(int32_t mode) {
  if (!gDeviceManager || !DeviceManager::CurrentDevice() || mode == 0) return OCLPath::CPU;
  return mode == 2 ? OCLPath::OpenCL : OCLPath::None;
}

// The short rule: OpenCL with a device and mode 2, the CPU variant in every other case.
inline bool OCLDispatchShort(int32_t mode) {
  return mode == 2 && gDeviceManager && DeviceManager::CurrentDevice();
}
