#pragma once
// Library codes in the colour effects' code: a call's non-zero result raised as its code, and a
// body's raised code caught at the end of a road (a render, an analysis) to be turned into the
// road's answer.
#include <cstdint>
#include <new>

#include "image/core/PLErr.h"
#include "platform/ofx/ofx.h"

namespace vantrel {

// Raises a library call's non-zero result as its code.
inline void Check(int32_t code) {
  if (code != 0) PLThrow(code);
}

// Raises a failed step's library code as bad input (PLErr 5), which the renders paint with their
// bad-input colour, except memory that could not be had: PLErr 1 stays what it is, and the render
// answers it as out of memory.
inline void RaiseFailedStep(PLErr code) {
  if (code != kPLErrNone) PLThrow(code == kPLErrMemory ? kPLErrMemory : kPLErrInvalid);
}

// Raises a failed status in the effects' values (a match's answer, or a colour transfer's, whose
// out-of-memory answer is kOfxStatErrMemory) the same way: memory that could not be had as
// PLErr 1, every other failure as bad input (PLErr 5).
inline void RaiseFailedStatus(OfxStatus status) {
  if (status != kOfxStatOK) PLThrow(status == kOfxStatErrMemory ? kPLErrMemory : kPLErrInvalid);
}
// A library code is not a status (PLErr 1 is memory, status 1 a failure): RaiseFailedStep takes it.
void RaiseFailedStatus(PLErr) = delete;

// Runs body: 0 when it returns, the PLErr code it raises, kPLErrMemory when the standard library
// runs out of memory.
template <class F> PLErr Guarded(F&& body) {
  try {
    body();
  } catch (PLErr code) {
    return code;
  } catch (const std::bad_alloc&) {
    return kPLErrMemory;
  }
  return kPLErrNone;
}

} // namespace vantrel
