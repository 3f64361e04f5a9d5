#pragma once
// Choice between the CPU form and the OpenCL form of each step of the optical flow.
//
// Besides its own mode value (image/core/Dispatch.h), every flow step asks the image library's
// global OpenCL switch: the OpenCL form is reachable only while the switch is kOpenCLSwitchOn.
// Nothing writes the switch or a mode value and no device is ever bound, so the CPU forms define
// every result. A step dispatches with the library's rules on the mode that these give:
// - rule G (DispatchShort on FlowModeG): the OpenCL form with a bound device, the switch on and
//   kOCLModeOpenCL; else the CPU form. A step's own conditions (row orders that differ, options
//   the OpenCL form lacks) also send it to its CPU form.
// - rule M (Dispatch on FlowModeM): the CPU form without a device; with one, kOCLModeCPU the CPU
//   form, kOCLModeOpenCL the OpenCL form (the CPU form while the switch is off), any other mode
//   no work.
#include <cstdint>

#include "image/core/Dispatch.h"

inline int32_t FlowModeG(int32_t mode, bool openCLAllowed = true) {
  return gOpenCLSwitch == kOpenCLSwitchOn && openCLAllowed ? mode : kOCLModeCPU;
}

inline int32_t FlowModeM(int32_t mode) {
  return mode == kOCLModeOpenCL && gOpenCLSwitch != kOpenCLSwitchOn ? kOCLModeCPU : mode;
}
