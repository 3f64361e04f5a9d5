#pragma once
// Choice between the CPU form and the OpenCL form of each step of the optical flow.
//
// Besides its own mode value (Dispatch.h), every flow step asks the image library's global
// OpenCL switch: the OpenCL form is reachable only while the switch is 2. Nothing writes the
// switch or a mode value and no device is ever bound, so the CPU forms define every result.
//
// Two rules:
// - FlowRuleG: the OpenCL form with a bound device, the switch at 2 and mode 2; else the CPU form.
// - FlowRuleM: the CPU form without a device; with one, mode 0 the CPU form, mode 2 the OpenCL
//   form (the CPU form while the switch is not 2), any other mode no work.
// A step's dispatcher may add its own conditions (row orders that differ, options the OpenCL
// form lacks); they send the step to its CPU form.
#include <cstdint>

#include "image/core/Dispatch.h"

inline bool FlowRuleG(int32_t mode) { return gOpenCLSwitch == 2 && OCLDispatchShort(mode); }

inline OCLPath FlowRuleM(int32_t mode) {
  OCLPath path = OCLDispatch(mode);
  if (path == OCLPath::OpenCL && gOpenCLSwitch != 2) return OCLPath::CPU;
  return path;
}

// True when a compute device is bound to the calling thread.
inline bool FlowDeviceBound() { return gDeviceManager && DeviceManager::CurrentDevice(); }
