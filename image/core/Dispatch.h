#pragma once
// The choices at the top of an operation: its CPU variant or its OpenCL variant, and the template
// instance for its pixel type and option flags.
//
// Every operation with an OpenCL variant owns one process-wide mode value, an int32_t named
// gOpenCLMode<Operation> (for example gOpenCLModeBlur), defined in the operation's own source
// file, kOCLModeCPU at load. kOCLModeCPU selects the CPU variant, kOCLModeOpenCL the OpenCL
// variant; nothing in the plug-ins writes a mode value and no device is ever bound, so the CPU
// variants define every result. Tests that exercise the back end through a fake device set a
// mode value and restore it. An operation follows one of two rules:
// - the full rule (Dispatch): no device, or kOCLModeCPU: the CPU variant; a device and
//   kOCLModeOpenCL: the OpenCL variant; a device and any other mode: no work;
// - the short rule (DispatchShort): the OpenCL variant with a device and kOCLModeOpenCL, the CPU
//   variant in every other case.
#include <cstdint>
#include <type_traits>

#include "PLErr.h"
#include "PLImage.h"
#include "image/OpenCL/DeviceManager.h"

inline constexpr int32_t kOCLModeCPU = 0;
inline constexpr int32_t kOCLModeOpenCL = 2;

// The library's global OpenCL switch, 0 at load: kOpenCLSwitchOn allows the OpenCL forms of the
// operations that also ask it (the optical flow's steps), anything else keeps them on the CPU.
inline constexpr int32_t kOpenCLSwitchOn = 2;
extern int32_t gOpenCLSwitch;

enum class OCLPath { CPU, OpenCL, None };

// The full rule.
inline OCLPath OCLDispatch(int32_t mode) {
  if (!gDeviceManager || !DeviceManager::CurrentDevice() || mode == kOCLModeCPU)
    return OCLPath::CPU;
  return mode == kOCLModeOpenCL ? OCLPath::OpenCL : OCLPath::None;
}

// The short rule: true for the OpenCL variant.
inline bool OCLDispatchShort(int32_t mode) {
  return mode == kOCLModeOpenCL && gDeviceManager && DeviceManager::CurrentDevice();
}

namespace pldispatch {
// The OpenCL variant's result as R: R{} (0, false) when the variant gives none.
template <class R, class Ocl> R RunOCL(Ocl& ocl) {
  if constexpr (std::is_void_v<R> || std::is_void_v<std::invoke_result_t<Ocl&>>) {
    ocl();
    if constexpr (!std::is_void_v<R>) return R{};
  } else {
    return ocl();
  }
}
} // namespace pldispatch

// The full rule with a result: cpu()'s, ocl()'s (R{} when ocl gives none), or noWork.
template <class R, class Cpu, class Ocl>
R DispatchOr(int32_t mode, R noWork, Cpu&& cpu, Ocl&& ocl) {
  switch (OCLDispatch(mode)) {
  case OCLPath::CPU: return cpu();
  case OCLPath::OpenCL: return pldispatch::RunOCL<R>(ocl);
  case OCLPath::None: break;
  }
  return noWork;
}

// The full rule. A cpu() that gives nothing makes a dispatch that gives nothing; otherwise the
// result is cpu()'s, 0 after ocl(), or the mode value itself when there is no work.
template <class Cpu, class Ocl> auto Dispatch(int32_t mode, Cpu&& cpu, Ocl&& ocl) {
  if constexpr (std::is_void_v<std::invoke_result_t<Cpu&>>) {
    switch (OCLDispatch(mode)) {
    case OCLPath::CPU: cpu(); return;
    case OCLPath::OpenCL: ocl(); return;
    case OCLPath::None: return;
    }
  } else {
    return DispatchOr<int32_t>(mode, mode, cpu, ocl);
  }
}

// The short rule: the result of the variant that ran (0 after an ocl() that gives none).
template <class Cpu, class Ocl> auto DispatchShort(int32_t mode, Cpu&& cpu, Ocl&& ocl) {
  using R = std::invoke_result_t<Cpu&>;
  if (OCLDispatchShort(mode)) return pldispatch::RunOCL<R>(ocl);
  return cpu();
}

// The channel type of half-float images in the visitors that take them: 16 bits of storage.
struct PLHalfBits {
  uint16_t bits;
};

// Calls f with a value of the channel type of a pixel type (uint8_t, uint16_t, float, and with
// WithHalf PLHalfBits for half images) and gives f's result: the switch tree that picks an
// operation's template instance. Any other pixel type raises PLErr 5.
template <bool WithHalf = false, class F> decltype(auto) VisitPixelType(int32_t pixelType, F&& f) {
  switch (pixelType) {
  case kPLPixel8: return f(uint8_t{});
  case kPLPixel16: return f(uint16_t{});
  case kPLPixelFloat: return f(float{});
  case kPLPixelHalf:
    if constexpr (WithHalf)
      return f(PLHalfBits{});
    else
      PLThrow(kPLErrInvalid);
  default: PLThrow(kPLErrInvalid);
  }
}

// Calls f with std::true_type or std::false_type for a run-time flag, so that the flag becomes a
// template argument, and gives f's result.
template <class F> decltype(auto) VisitFlag(bool flag, F&& f) {
  if (flag) return f(std::true_type{});
  return f(std::false_type{});
}
